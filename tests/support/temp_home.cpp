/*
 * Creates a uniquely named home directory and an environment pointing at it, and deletes the tree
 * on destruction. An empty path_ marks a directory that could not be made, and then nothing is
 * deleted.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tavix::testsupport {

TempHome::TempHome() : TempHome(std::string()) {}

TempHome::TempHome(const std::string& under) {
  std::string base = under;
  if (base.empty()) base = Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::error_code made;
  // The error is not looked at here: if the base is missing, mkdtemp fails and reports it.
  std::filesystem::create_directories(base, made);
  std::string tmpl = base + "/tavix-home-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
  std::vector<std::string> entries{"HOME=" + path_};
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (auto v = LookupEnv(name)) entries.push_back(std::string(name) + "=" + *v);
  }
  env = tavix::Env::FromList(std::move(entries));
}

TempHome::~TempHome() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failures without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempHome::Join(std::string_view relative) const {
  std::string out = path_;
  if (!relative.empty() && relative.front() != '/') out += '/';
  out += relative;
  return out;
}

}  // namespace tavix::testsupport
