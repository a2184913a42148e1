/*
 * Builds plugin directories and package files for tests. WritePluginDir lays out a directory
 * through WriteFile, PackDir streams it into a package, PackageOf wraps raw bytes instead, and
 * TreeOf lists what a directory holds. Problems show up as test failures, not return values.
 */
#include "plugin_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "platform/sysinfo.h"

namespace tavix::plugins::testing {

Json BaseManifest(const std::string& name, const std::string& version) {
  return Json{{"schema_version", 1},
              {"name", name},
              {"version", version},
              {"command", "./adapter"},
              {"protocol", "tavix-localrun-provider.v1"},
              {"distribution",
               {{"summary", "A test plugin"},
                {"platforms", Json::array({{{"os", platform::OSName()}, {"arch", "any"}}})}}}};
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(PathDir(path));
  {
    // The inner block closes the stream, so the content is on file before the mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good()) << path;
  }
  // An explicit chmod gives the exact mode whatever the umask is. A failed ASSERT leaves only this
  // function; the caller continues.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void WritePluginDir(const std::string& dir, const Json& manifest) {
  WriteFile(JoinPath(dir, "provider.json"), manifest.dump());
  WriteFile(JoinPath(dir, "adapter"), "#!/bin/sh\nexit 0\n", 0755);
  WriteFile(JoinPath(dir, "README.md"), "# Test plugin\n");
}

PackageFile PackDir(const std::string& dir) {
  auto pkg = PackageFile::Create();
  EXPECT_TRUE(pkg) << pkg.error().Message();
  Error err = Pack(dir, pkg->Sink());
  EXPECT_FALSE(err) << err.Message();
  // Must follow the last write, since it completes the digest.
  EXPECT_FALSE(pkg->Finish());
  return std::move(*pkg);
}

PackageFile PackageOf(const std::string& bytes) {
  auto pkg = PackageFile::Create();
  EXPECT_TRUE(pkg) << pkg.error().Message();
  EXPECT_FALSE(pkg->Write(bytes));
  EXPECT_FALSE(pkg->Finish());
  return std::move(*pkg);
}

std::set<std::string> TreeOf(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code instead of exceptions, a missing directory gives an empty set.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), dir).generic_string());
  }
  return out;
}

}  // namespace tavix::plugins::testing
