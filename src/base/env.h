// The process environment, and Env, the snapshot that commands read instead of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

// The process environment. A name that is empty or contains "=" or a NUL byte is
// never present.
std::optional<std::string> LookupEnv(std::string_view name);
// The value, or "" when the variable is not set.
std::string Getenv(std::string_view name);
// Every entry as NAME=value, in the order the operating system keeps them.
std::vector<std::string> Environ();

// Change the process environment. setenv is not thread-safe against readers of the
// environment, so these are for start-up only, before any thread exists. An invalid
// name is ignored.
void Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);

// An environment list with each name once, as a child process should get it: when a
// name appears more than once the later entry wins (at the later position). Entries
// without "=" are kept as they are, empty entries and entries with a NUL byte are
// dropped. Names are compared byte for byte; a leading "=" belongs to the name.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// An environment as a value: built from the process or from a list, read and changed
// without touching the process. Each name appears once (see DedupEnv).
class Env {
 public:
  Env() = default;
  static Env FromProcess();
  static Env FromList(std::vector<std::string> entries);

  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, or "" when absent.
  std::string Get(std::string_view name) const;
  // Replaces the entry in place, or appends a new one.
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  // The entries as NAME=value.
  const std::vector<std::string>& List() const { return entries_; }

 private:
  // The index of the entry for name, or -1.
  long Find(std::string_view name) const;

  std::vector<std::string> entries_;
};

}  // namespace tavix
