#include "brandcompat/legacy_env.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace tavix::brandcompat {

namespace {

constexpr std::string_view kLegacy = "PELLUMO";
constexpr std::string_view kCurrent = "TAVIX";

// The copy over any environment: `entries` in their order, `present` and `set` on the
// live environment, so a name set by an earlier entry counts as present for a later one.
void copyLegacy(const std::vector<std::string>& entries,
                const std::function<bool(const std::string&)>& present,
                const std::function<void(const std::string&, const std::string&)>& set) {
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (!Contains(name, kLegacy)) continue;
    std::string target = ReplaceAll(name, kLegacy, kCurrent);
    if (present(target)) continue;
    set(target, entry.substr(eq + 1));
  }
}

}  // namespace

void ApplyLegacyEnv() {
  copyLegacy(
      Environ(), [](const std::string& name) { return LookupEnv(name).has_value(); },
      [](const std::string& name, const std::string& value) { Setenv(name, value); });
}

void applyLegacyEnv(Env& env) {
  std::vector<std::string> entries = env.List();  // Set may append to the live list
  copyLegacy(
      entries, [&env](const std::string& name) { return env.Lookup(name).has_value(); },
      [&env](const std::string& name, const std::string& value) { env.Set(name, value); });
}

}  // namespace tavix::brandcompat
