// Provider packages: any bytes as a package file. Expansion writes nothing outside its
// target directory, leaves only directories and regular files (with no set-id,
// sticky or group- and world-readable bits on a file) inside it, and the names it
// returns are clean relative paths of files it wrote. Inspection, which expands into
// a temporary directory of its own, leaves none behind.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "plugins/archive.h"
#include "plugins/manifest.h"

using namespace tavix;
using namespace tavix::plugins;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Inspection expands below TMPDIR: keep it in the scratch directory, where the
  // target can see that it is cleaned up.
  setenv("TMPDIR", (tavix::fuzz::ScratchDir() + "/tmp").c_str(), 1);
  fs::create_directories(tavix::fuzz::ScratchDir() + "/tmp");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string root = tavix::fuzz::ScratchDir() + "/root";
  const std::string dest = root + "/dest";
  const std::string tmp = tavix::fuzz::ScratchDir() + "/tmp";
  const std::string pkg = tavix::fuzz::ScratchDir() + "/pkg.tgz";
  {
    std::ofstream f(pkg, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(dest);

  Result<std::vector<std::string>> files = Extract(pkg, dest);

  for (const std::string& p : entriesOf(root)) {
    FUZZ_CHECK(p == "dest" || p.rfind("dest/", 0) == 0, "expansion wrote outside its target: " + p);
    struct stat st {};
    FUZZ_CHECK(::lstat((root + "/" + p).c_str(), &st) == 0, "an entry went away: " + p);
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "expansion left a link or special file: " + p);
    if (S_ISREG(st.st_mode)) {
      FUZZ_CHECK((st.st_mode & 07066) == 0, "a file kept bits beyond the owner's and execute: " + p);
    }
  }
  if (files) {
    for (const std::string& name : *files) {
      FUZZ_CHECK(SafePath(name), "expansion returned an unclean name: " + name);
      struct stat st {};
      FUZZ_CHECK(::lstat((dest + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode),
                 "a returned name is no file written: " + name);
    }
  }

  Result<Package> inspected = Inspect(pkg);
  if (inspected) FUZZ_CHECK(!inspected->Manifest.Validate(true), "inspection passed an invalid manifest");
  FUZZ_CHECK(entriesOf(tmp).empty(), "inspection left its directory behind");
  return 0;
}
