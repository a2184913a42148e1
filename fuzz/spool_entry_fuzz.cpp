// Spool entries of undelivered local-run messages: any file content decodes or fails
// cleanly; what decodes writes back to a text that decodes to the same entry; and a
// spool listing that meets the file lists it or sets it aside (".bad"), never both and
// never neither.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "localrun/spool.h"

using namespace tavix;
using namespace tavix::localrun;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (Result<localRunSpoolEntry> e = decodeLocalRunSpoolEntry(input)) {
    std::string written = encodeLocalRunSpoolEntry(*e);
    Result<localRunSpoolEntry> back = decodeLocalRunSpoolEntry(written);
    FUZZ_CHECK(back.has_value(), "an entry's own text does not decode: " + written);
    FUZZ_CHECK(encodeLocalRunSpoolEntry(*back) == written, "an entry changed on the way back: " + written);
  }

  // The file as a listing meets it, in the run directory of its own run id.
  static const std::string dir = tavix::fuzz::ScratchDir() + "/spool";
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::string runDir = dir + "/" + safeSpoolName("run-1");
  fs::create_directories(runDir);
  std::string file = runDir + "/" + safeSpoolName("key") + ".json";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  localRunMessageSpool spool(dir);
  spool.SetWarningHandler([](std::string_view) {});
  Result<std::vector<localRunSpoolFile>> listed = spool.entries("");
  FUZZ_CHECK(listed.has_value(), "a spool with one file could not be listed");
  bool kept = fs::exists(file);
  bool aside = fs::exists(file + ".bad");
  FUZZ_CHECK(!(kept && aside), "the file was both kept and set aside");
  if (!listed->empty()) {
    FUZZ_CHECK(listed->size() == 1 && kept, "a listed entry is not the file");
  } else {
    // Not listed: set aside, or expired and removed.
    FUZZ_CHECK(!kept, "an entry was neither listed nor set aside nor expired");
  }
  FUZZ_CHECK(aside == !decodeLocalRunSpoolEntry(input).has_value(), "set aside is not the same as undecodable");
  (void)spool.finalRecords("");
  return 0;
}
