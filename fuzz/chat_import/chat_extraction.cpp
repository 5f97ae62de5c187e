// Extraction of any bytes as a chat archive: whatever it accepts or refuses,
// nothing may appear outside the destination folder and nothing inside it may be
// a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chat_import/archive_intake.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

QUARNEL_FUZZ_TARGET(chat_extraction) {
  using namespace quarnel::chat_import;
  using quarnel::fuzz::Broken;
  const fs::path root = quarnel::fuzz::FreshDir("extraction");
  const fs::path archive = root / "in.zip";
  std::ofstream(archive, std::ios::binary).write(input.data(), std::streamsize(input.size()));

  WeChatIntakeOptions options;
  options.availableBytes = [](const std::string&) -> quarnel::Result<uint64_t> { return uint64_t(1) << 40; };
  options.limits.maxEntryBytes = 1 << 20;
  options.limits.maxTotalBytes = 4 << 20;
  quarnel::CancelToken never;
  (void)extractWeChatArchiveContext(never, archive.string(), (root / "out").string(), options);

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const auto name = e.path().filename().string();
    if (name != "in.zip" && name != "out") Broken("written outside the destination: " + name);
  }
  if (fs::exists(root / "out")) {
    for (auto it = fs::recursive_directory_iterator(root / "out", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) Broken("link extracted: " + it->path().string());
    }
  }
}
