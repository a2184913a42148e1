// Runtime registration and the listings that drive workspace sync: what the daemon
// sends to register its runtimes and what the server answers, the workspace,
// repository and runtime-profile listings, the issue summary and token renewal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon {

// The body of a registration; runtime registration fills it.
struct RegisterRequest {
  std::string WorkspaceID;
  std::string DaemonID;
  std::vector<std::string> LegacyDaemonIDs;
  std::string DeviceName;
  std::string CLIVersion;
  std::string LaunchedBy;
  std::string Timezone;
  int HealthPort = 0;
  std::vector<std::map<std::string, std::string>> Runtimes;
  std::vector<std::map<std::string, std::string>> FailedProfiles;
};

struct Runtime {
  std::string ID;
  std::string Name;
  std::string Provider;  // the agent kind
  std::string Status;
  std::string ProfileID;  // optional: the custom runtime profile it came from
};

struct RegisterResponse {
  std::vector<Runtime> Runtimes;
  std::vector<RepoData> Repos;
  std::string ReposVersion;
  RawJSON Settings;  // optional: "github_enabled", "co_authored_by_enabled", ...
};

struct WorkspaceInfo {
  std::string ID;
  std::string Name;

  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

struct WorkspaceReposResponse {
  std::string WorkspaceID;
  std::vector<RepoData> Repos;
  std::string ReposVersion;
  RawJSON Settings;  // optional
};

// A custom runtime defined in the workspace.
struct RuntimeProfile {
  std::string ID;
  std::string WorkspaceID;
  std::string DisplayName;
  std::string ProtocolFamily;  // which backend family drives it
  std::string CommandName;     // the program to run
  std::optional<std::string> Description;  // none for null
  std::vector<std::string> FixedArgs;
  std::string Visibility;
  bool Enabled = false;
};

struct RuntimeProfilesResponse {
  std::string WorkspaceID;
  std::vector<RuntimeProfile> RuntimeProfiles;
};

struct IssueSummary {
  std::string ID;
  std::string Identifier;  // the issue's human key
  std::string Title;
};

struct RenewTokenResponse {
  std::string ExpiresAt;
  bool Renewed = false;  // false: not yet eligible for renewal
};

void to_json(OrderedJson& j, const RegisterRequest& v);

Error FromJSON(const Json& j, Runtime& out);
Error FromJSON(const Json& j, RegisterResponse& out);
Error FromJSON(const Json& j, WorkspaceInfo& out);
Error FromJSON(const Json& j, WorkspaceReposResponse& out);
Error FromJSON(const Json& j, RuntimeProfile& out);
Error FromJSON(const Json& j, RuntimeProfilesResponse& out);
Error FromJSON(const Json& j, IssueSummary& out);
Error FromJSON(const Json& j, RenewTokenResponse& out);

}  // namespace tavix::daemon
