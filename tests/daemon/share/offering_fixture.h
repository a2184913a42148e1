// The supplier's part of the server's answer of "/api/daemon/share/config", as the
// supplier's tests in-process and through the built executable script it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tavix::testsupport {

// An offering of `workspace` at `version` whose one upstream "up-1" ("main", an API
// key at `upstreamURL`) serves the one enabled model "claude-x", without limits, to
// every member.
inline Json SupplierOfferingAnswer(const std::string& upstreamURL, std::int64_t version, bool enabled = true,
                                   const std::string& workspace = "ws-1") {
  return {{"offering",
           {{"enabled", enabled},
            {"workspace_id", workspace},
            {"config_version", version},
            {"default_daily_token_limit", 0},
            {"default_rpm", 0},
            {"whitelist_mode", "all"},
            {"whitelist_user_ids", Json::array()},
            {"reachability", {{"explicit_address", ""}}}}},
          {"offering_models", Json::array({Json{{"model", "claude-x"},
                                                {"enabled", true},
                                                {"daily_token_limit_override", nullptr},
                                                {"rpm_override", nullptr}}})},
          {"upstreams", Json::array({Json{{"id", "up-1"}, {"name", "main"}, {"base_url", upstreamURL},
                                          {"kind", "api_key"}}})}};
}

}  // namespace tavix::testsupport
