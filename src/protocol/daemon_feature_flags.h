// The server's feature flags as the heartbeat acknowledgement carries them under
// "feature_flags".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tavix::protocol {

struct DaemonFeatureFlagSnapshot {
  std::uint64_t Version = 0;                 // "version": stored, never compared
  std::map<std::string, std::string> Flags;  // "flags": flag key to value text

  friend bool operator==(const DaemonFeatureFlagSnapshot&, const DaemonFeatureFlagSnapshot&) = default;
};

// {"version":N,"flags":{...}}; no flags is written as null, as a nil map is.
void to_json(OrderedJson& j, const DaemonFeatureFlagSnapshot& s);
// Null leaves the record unchanged; a negative or fractional version, or a flag value
// that is no text, is an error. A null flag value reads as "".
Error FromJSON(const Json& j, DaemonFeatureFlagSnapshot& out);

}  // namespace tavix::protocol
