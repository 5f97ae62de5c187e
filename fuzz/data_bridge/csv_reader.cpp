// Any bytes as a CSV file a dataset is read from, through the program's record reader over a
// file descriptor. Whatever the bytes: each read gives a record, the end, or a failure with a
// message; every record has as many fields as the first; an input that gave no record ends in
// the empty-file failure; and the reader stops (a failure or the end) within as many reads as
// the input has bytes.
#include <fcntl.h>

#include "base/files.h"
#include "data_bridge/csv_reader.h"
#include "fuzz_input.h"

QUARNEL_FUZZ_TARGET(csv_reader) {
  using quarnel::fuzz::Broken;
  namespace db = quarnel::data_bridge;
  const std::string path = quarnel::fuzz::WriteScratchFile("in.csv", input);
  quarnel::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) Broken("cannot open the input");
  db::CsvReader reader(fd.get());
  size_t fields = 0;
  size_t records = 0;
  for (size_t reads = 0;; ++reads) {
    if (reads > input.size() + 1) Broken("reader does not stop");
    auto r = reader.Read();
    if (!r) {
      if (r.error().text().empty()) Broken("failure without a message");
      if (records > 0 && r.error().text() == db::kCSVEmpty) Broken("empty-file failure after a record");
      return;
    }
    if (!r->has_value()) {
      if (records == 0) Broken("end without a record and without the empty-file failure");
      return;
    }
    if (records == 0) {
      fields = (*r)->size();
      if (fields == 0) Broken("record without fields");
    } else if ((*r)->size() != fields) {
      Broken("record of " + std::to_string((*r)->size()) + " fields after records of " + std::to_string(fields));
    }
    ++records;
  }
}
