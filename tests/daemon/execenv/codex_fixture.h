// A user's shared Codex home and home directory for the Codex home tests: HOME and
// CODEX_HOME point into a temporary directory while the fixture lives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <toml++/toml.h>

#include "base/env.h"
#include "base/fs.h"
#include "support/captured_log.h"
#include "support/temp_home.h"
#include "tree.h"

namespace tavix::execenv::testing {

// Sets a process variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is looked up through name_, not name, which has been moved from by then. This
  // relies on name_ being declared before old_, and the lookup must come before the variable is
  // changed.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(LookupEnv(name_)) {
    if (value) {
      Setenv(name_, *value);
    } else {
      // An absent value removes the variable, which is not the same as setting it to an empty
      // string.
      Unsetenv(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      Setenv(name_, *old_);
    } else {
      Unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was not set before, in which case the destructor unsets it.
  std::optional<std::string> old_;
};

// Member order matters: tmp comes first because the paths are built from it, and the variables are
// restored before it is destroyed.
class CodexFixture : public ::testing::Test {
 protected:
  testsupport::TempHome tmp;
  const std::string user = tmp.Join("user");
  const std::string shared = tmp.Join("user/.codex");
  const std::string root = tmp.Join("env");
  const std::string home = tmp.Join("env/codex-home");
  ScopedEnv homeVar{"HOME", user};
  ScopedEnv codexVar{"CODEX_HOME", shared};
  ScopedEnv multiAgent{"TAVIX_CODEX_MULTI_AGENT", std::nullopt};
  ScopedEnv memory{"TAVIX_CODEX_MEMORY", std::nullopt};
  testsupport::CapturedLog log;

  // Creates user and user/.codex only; root and home remain mere paths.
  void SetUp() override { ASSERT_FALSE(MkdirAll(shared, 0755)); }

  std::string sharedPath(const std::string& rel) const { return JoinPath(shared, rel); }
  std::string homePath(const std::string& rel) const { return JoinPath(home, rel); }

  // Searches everything captured since the test began, not just the latest call.
  bool logged(std::string_view text) const {
    for (const std::string& l : log.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Looks at a link itself, not its target, and gives 0 when the path cannot be read.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  // With the error code, a missing path or a non-link yields an empty string instead of an
  // exception.
  return std::filesystem::read_symlink(path, ec).string();
}

// The file parsed as TOML; a parse failure fails the test.
inline toml::table ParseTOMLFile(const std::string& path) {
  try {
    return toml::parse(Text(path));
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << path << " does not parse: " << e.description() << "\n" << Text(path);
    // ADD_FAILURE does not stop the test, so the caller goes on with an empty table.
    return {};
  }
}

inline toml::table ParseTOMLText(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "does not parse: " << e.description() << "\n" << text;
    return {};
  }
}

}  // namespace tavix::execenv::testing
