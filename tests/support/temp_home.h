// A temporary home directory for one test: created empty, named as HOME in an
// injected environment, removed with everything in it when the test ends. Code under
// test reads `env` instead of the process environment, so the real HOME is never
// touched.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace tavix::testsupport {

class TempHome {
 public:
  // A fresh directory under $TMPDIR (or /tmp); a failure fails the test.
  TempHome();
  // The same under `base` (created when missing), for programs that refuse to keep
  // their state under the system's temporary directory.
  explicit TempHome(const std::string& base);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }
  // `relative` inside the home directory ("a/b" gives "<home>/a/b").
  std::string Join(std::string_view relative) const;

  // HOME, plus PATH and TMPDIR from the process when set; nothing else, so no
  // variable of the developer's own setup leaks into a test. Tests add what they need.
  tavix::Env env;

 private:
  std::string path_;
};

}  // namespace tavix::testsupport
