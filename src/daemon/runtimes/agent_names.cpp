/*
 * Builds the names under which runtimes are registered: the key becomes a display name, by a table
 * or by capitalising it, and a configured device name is then added in brackets.
 */
#include "daemon/runtimes/agent_names.h"

#include <fmt/format.h>

#include <map>

#include "base/strings.h"

namespace tavix::daemon {

std::string providerDisplayName(std::string_view provider) {
  static const std::map<std::string, std::string, std::less<>> fixed = {
      {"traecli", "Trae"}, {"grok", "Grok"}, {"zcode", "ZCode"}, {"vazazodiv", "VazazOdiv"}, {"ziverer", "ZiverER"},
  };
  if (provider.empty()) return "Runtime";
  if (auto it = fixed.find(provider); it != fixed.end()) return it->second;
  // The cut falls after the first rune, not the first byte, so a multi-byte letter stays whole;
  // the rest keeps its case.
  const size_t first = DecodeRuneInString(provider).width;
  return ToUpper(provider.substr(0, first)) + std::string(provider.substr(first));
}

std::string runtimeNameWithDevice(std::string_view name, std::string_view deviceName) {
  if (deviceName.empty()) return std::string(name);
  return fmt::format("{} ({})", name, deviceName);
}

std::string builtinRuntimeName(std::string_view provider, std::string_view deviceName) {
  return runtimeNameWithDevice(providerDisplayName(provider), deviceName);
}

}  // namespace tavix::daemon
