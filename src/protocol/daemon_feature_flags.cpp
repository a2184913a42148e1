/*
 * Converts the feature flag snapshot to and from JSON.
 */
#include "protocol/daemon_feature_flags.h"

#include "protocol/record_json.h"

namespace tavix::protocol {

void to_json(OrderedJson& j, const DaemonFeatureFlagSnapshot& s) {
  j = OrderedJson::object();
  j["version"] = s.Version;
  j["flags"] = s.Flags.empty() ? OrderedJson(nullptr) : OrderedJson(s.Flags);
}

Error FromJSON(const Json& j, DaemonFeatureFlagSnapshot& out) {
  if (Error err = CheckRecordJSON(j, "DaemonFeatureFlagSnapshot")) return err;
  // Both reads run before FirstError picks an error, so a bad version does not stop the flags from
  // being read.
  return FirstError({ReadField(j, "version", out.Version), ReadField(j, "flags", out.Flags)});
}

}  // namespace tavix::protocol
