// Zip archives held in memory: the direct member reader, then the safe unzip.
#include <filesystem>

#include "core/safe_unzip.h"
#include "core/zip_member_reader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string bytes = fuzz::Text(data, size);
  std::string target = fuzz::ScratchFolder() + "/unzip";
  int rc = fuzz::Guarded([&] {
    TZipMemberReader reader("", &bytes);
    std::vector<TZipEntryLocation> entries;
    if (reader.ReadDirectory(entries))
      for (auto& e : entries) {
        std::string why;
        // Counted per member: the sink answers false as soon as this member's output reaches 16
        // MiB.
        size_t total = 0;
        if (TZipMemberReader::CanStream(e) && reader.CheckLocalHeader(e, why))
          reader.Stream(e, [&](const char*, size_t n) { return (total += n) < (size_t{16} << 20); }, why);
      }
    TSafeUnzipOptions options;
    options.bytes = &bytes;
    options.threads = 1;
    SafeUnzip("fuzz.zip", target, options);
  });
  // Every input unpacks into the same folder, so it is emptied here to keep one input's files out
  // of the next run. The error code overload reports a failure instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  return rc;
}
