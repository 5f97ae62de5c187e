// A large CSV file read in parts by several threads, with the records, the values and the
// failures of the reader of the whole file.
//
// The parts are cut at line feeds outside quoted fields (an even count of double quotes
// since the first data record). A part is read from its start as the reader of the whole
// file would read it from there; when every part before a cut reads to its end without a
// failure, the cut was a record boundary, so a part that fails (the cut fell inside a
// quoted field of a malformed file, or the file itself is at fault) is read again by one
// reader that starts at the last boundary proven and runs to the end of the file: its
// records and failures are those of the serial reader, line numbers included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/csv_reader.h"
#include "data_bridge/source_columns.h"

namespace quarnel::data_bridge {

struct CsvPartsOptions {
  // Files of fewer data bytes are read by one reader.
  int64_t minBytes = int64_t{4} << 20;
  // The size a part is cut near.
  int64_t partBytes = int64_t{256} << 10;
  // Threads reading parts; 0: the machine's cores, at most 8.
  unsigned workers = 0;
};

// The parts of a file's data: each starts at a record boundary once the typing pass has
// read them all (linesBefore filled in by it); the last runs to the end of the file.
struct CsvParts {
  std::vector<CsvReader::Part> parts;
};

// Cuts the data from `dataStart` (just after the header, `headerLines` lines, records of
// `fields` fields) up to `fileSize`. Fewer than two parts: none (the caller reads alone).
Result<CsvParts> cutCsvParts(int fd, int64_t dataStart, int64_t fileSize, int64_t headerLines, size_t fields,
                             const CsvPartsOptions& options);

// The typing pass over the parts, in parallel: every record observed into `observers`.
// False when a part failed (the observers are then untouched and the caller runs the serial
// pass); the job's cancellation is returned as its error. On true every part's linesBefore
// is set, for the stream.
Result<bool> observeCsvParts(const CancelToken& ctx, int fd, CsvParts& parts,
                             std::vector<dataBridgeStringType>& observers, const CsvPartsOptions& options);

// The stream over the parts: records converted in parallel by the columns' kinds and handed
// to `row` in file order on the calling thread, the token checked before each. A part that
// fails is read again from its start to the end of the file by one reader.
Status streamCsvParts(const CancelToken& ctx, int fd, const CsvParts& parts, const std::vector<ColumnKind>& kinds,
                      bool timeAsValue, const DataBridgeRowCallback& row, const CsvPartsOptions& options);

// One record converted by the columns' kinds: the i-th value trimmed (blank when missing).
void convertCsvRecord(const std::vector<std::string>& record, const std::vector<ColumnKind>& kinds, bool timeAsValue,
                      ValueList& out);

}  // namespace quarnel::data_bridge
