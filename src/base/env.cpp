/*
 * Wraps the process environment and offers Env, a separate list of NAME=value entries. FromProcess
 * copies the process entries once; later changes on either side do not reach the other. Lists
 * enter Env through DedupEnv, which leaves one entry per name, so Find can stop at its first match
 * and Set or Unset need touch only that entry.
 */
#include "base/env.h"

#include <cstdlib>
#include <string>
#include <unordered_set>

extern char** environ;

namespace tavix {

namespace {

bool ValidName(std::string_view name) {
  // An "=" would blur where the name ends, and a NUL would cut the C string short, turning a
  // lookup of "A\0B" into one of "A".
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The name part of an entry: the text before the first "=" that is not its first
// byte; npos when there is none.
size_t NameEnd(std::string_view entry) {
  size_t i = entry.find('=');
  // For "=C:=x" the search resumes after the first byte and returns 3, making the name "=C:".
  if (i == 0) i = entry.find('=', 1);
  return i;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void Setenv(std::string_view name, std::string_view value) {
  // A value with a NUL is ignored as well, since setenv would store only the part before it.
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) return;
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void Unsetenv(std::string_view name) {
  if (!ValidName(name)) return;
  ::unsetenv(std::string(name).c_str());
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // Walk backwards so the last entry of each name is the one kept, then restore the
  // order.
  std::vector<std::string> out;
  out.reserve(env.size());
  // The views point into the strings of `env`, which stay unchanged for the whole loop.
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.empty() || kv.find('\0') != std::string::npos) continue;
    size_t end = NameEnd(kv);
    if (end == std::string::npos) {
      out.push_back(kv);
      continue;
    }
    // With A=1, B=2, A=3 the walk keeps A=3 and B=2 and skips A=1; reversing gives B=2, A=3.
    if (!seen.insert(std::string_view(kv).substr(0, end)).second) continue;
    out.push_back(kv);
  }
  return {out.rbegin(), out.rend()};
}

Env Env::FromProcess() { return FromList(Environ()); }

Env Env::FromList(std::vector<std::string> entries) {
  Env env;
  env.entries_ = DedupEnv(entries);
  return env;
}

long Env::Find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::string_view e = entries_[i];
    size_t end = NameEnd(e);
    if (end != std::string_view::npos && e.substr(0, end) == name) return static_cast<long>(i);
  }
  return -1;
}

std::optional<std::string> Env::Lookup(std::string_view name) const {
  if (!ValidName(name)) return std::nullopt;
  long i = Find(name);
  if (i < 0) return std::nullopt;
  const std::string& e = entries_[static_cast<size_t>(i)];
  // Skips the name and its "=". For "A=" this yields an empty string, which stays distinct from an
  // absent variable.
  return e.substr(name.size() + 1);
}

std::string Env::Get(std::string_view name) const { return Lookup(name).value_or(std::string()); }

void Env::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return;
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  long i = Find(name);
  if (i < 0) {
    entries_.push_back(std::move(entry));
  } else {
    entries_[static_cast<size_t>(i)] = std::move(entry);
  }
}

void Env::Unset(std::string_view name) {
  if (!ValidName(name)) return;
  long i = Find(name);
  if (i >= 0) entries_.erase(entries_.begin() + i);
}

}  // namespace tavix
