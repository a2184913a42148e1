/*
 * Builds the files, scripts and links that discovery tests look up. Failures are reported with
 * ADD_FAILURE, which marks the test failed but lets it run on, so the path comes back even when
 * the step did not succeed.
 */
#include "support/fake_agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tavix::testsupport {

namespace {
void makeParent(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) ADD_FAILURE() << "mkdir for " << path << ": " << ec.message();
}
}  // namespace

std::string WriteTestFile(const std::string& path, std::string_view content, unsigned mode) {
  makeParent(path);
  {
    // The inner scope closes the stream before the mode changes and before a caller can execute
    // the script; Linux refuses to run a file still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "write " << path;
  }
  // Set explicitly because the umask limits a new file's mode and truncation keeps an existing
  // one's.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
  }
  return path;
}

std::string InstallFakeAgent(const std::string& dir, std::string_view name, std::string_view body) {
  std::string script = "#!/bin/sh\n";
  if (body.empty()) {
    script += "echo '" + std::string(name) + " 1.0.0'\n";
  } else {
    script += std::string(body) + "\n";
  }
  return WriteTestFile(dir + "/" + std::string(name), script, 0755);
}

std::string MakeSymlink(const std::string& target, const std::string& link) {
  makeParent(link);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << link << " -> " << target << ": " << std::strerror(errno);
  }
  return link;
}

std::string InstalledShell(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = dir + std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace tavix::testsupport
