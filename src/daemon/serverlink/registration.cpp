/*
 * Turns the registration request into JSON and decodes the server's registration, workspace,
 * repository, profile, issue and token answers into plain structs. Each decoder first lets
 * CheckRecordJSON accept or refuse the value as a whole and returns that error before touching a
 * member. The member reads then sit in one braced list, so they have all run, left to right, by
 * the time FirstError looks at their results. A bad member therefore does not stop the later ones
 * from being read, and a caller that gets an error must not count on `out` being unchanged.
 */
#include "daemon/serverlink/registration.h"

namespace tavix::daemon {

using wire::CheckRecordJSON;
using wire::FirstError;
using wire::ReadRaw;
using wire::ReadRecordList;

// Empty lists go out as [], which a server reads the same as a missing list.
void to_json(OrderedJson& j, const RegisterRequest& v) {
  // Starting from a fresh object drops whatever `j` held. Every key is then written without a
  // condition, so unset values travel too: a request without a port sends "health_port":0, and an
  // empty name goes out as "".
  j = OrderedJson::object();
  j["workspace_id"] = v.WorkspaceID;
  j["daemon_id"] = v.DaemonID;
  j["legacy_daemon_ids"] = v.LegacyDaemonIDs;
  j["device_name"] = v.DeviceName;
  j["cli_version"] = v.CLIVersion;
  j["launched_by"] = v.LaunchedBy;
  j["timezone"] = v.Timezone;
  j["health_port"] = v.HealthPort;
  j["runtimes"] = v.Runtimes;
  j["failed_profiles"] = v.FailedProfiles;
}

Error FromJSON(const Json& j, Runtime& out) {
  if (Error err = CheckRecordJSON(j, "Runtime")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "name", out.Name),
                     ReadField(j, "provider", out.Provider), ReadField(j, "status", out.Status),
                     ReadField(j, "profile_id", out.ProfileID)});
}

// Settings is taken from the parsed value with ReadRaw and stays in that form, whereas the raw
// members of a claimed task are later overwritten with the server's own text by KeepServerBytes.
Error FromJSON(const Json& j, RegisterResponse& out) {
  if (Error err = CheckRecordJSON(j, "RegisterResponse")) return err;
  return FirstError({ReadRecordList(j, "runtimes", out.Runtimes), ReadRecordList(j, "repos", out.Repos),
                     ReadField(j, "repos_version", out.ReposVersion), ReadRaw(j, "settings", out.Settings)});
}

Error FromJSON(const Json& j, WorkspaceInfo& out) {
  if (Error err = CheckRecordJSON(j, "WorkspaceInfo")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "name", out.Name)});
}

// Carries the same "repos", "repos_version" and "settings" members as RegisterResponse, so a
// change to how one of them is read belongs in both decoders.
Error FromJSON(const Json& j, WorkspaceReposResponse& out) {
  if (Error err = CheckRecordJSON(j, "WorkspaceReposResponse")) return err;
  return FirstError({ReadField(j, "workspace_id", out.WorkspaceID), ReadRecordList(j, "repos", out.Repos),
                     ReadField(j, "repos_version", out.ReposVersion), ReadRaw(j, "settings", out.Settings)});
}

Error FromJSON(const Json& j, RuntimeProfile& out) {
  if (Error err = CheckRecordJSON(j, "RuntimeProfile")) return err;
  std::string description;
  // The description goes into a local string first because out.Description is optional and
  // ReadField alone would not tell null from an empty text.
  Error err = FirstError({ReadField(j, "id", out.ID), ReadField(j, "workspace_id", out.WorkspaceID),
                          ReadField(j, "display_name", out.DisplayName),
                          ReadField(j, "protocol_family", out.ProtocolFamily),
                          ReadField(j, "command_name", out.CommandName),
                          ReadField(j, "description", description), ReadField(j, "fixed_args", out.FixedArgs),
                          ReadField(j, "visibility", out.Visibility), ReadField(j, "enabled", out.Enabled)});
  // Only a JSON string sets the optional: "description":"" gives a present, empty text, while null
  // or an absent key leaves out.Description as it came in. This also runs when `err` is set, so
  // that error still has to be returned afterwards.
  if (const Json* d = FindKey(j, "description"); d != nullptr && d->is_string()) out.Description = description;
  return err;
}

Error FromJSON(const Json& j, RuntimeProfilesResponse& out) {
  if (Error err = CheckRecordJSON(j, "RuntimeProfilesResponse")) return err;
  return FirstError({ReadField(j, "workspace_id", out.WorkspaceID),
                     ReadRecordList(j, "runtime_profiles", out.RuntimeProfiles)});
}

Error FromJSON(const Json& j, IssueSummary& out) {
  if (Error err = CheckRecordJSON(j, "IssueSummary")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "identifier", out.Identifier),
                     ReadField(j, "title", out.Title)});
}

Error FromJSON(const Json& j, RenewTokenResponse& out) {
  if (Error err = CheckRecordJSON(j, "RenewTokenResponse")) return err;
  return FirstError({ReadField(j, "expires_at", out.ExpiresAt), ReadField(j, "renewed", out.Renewed)});
}

}  // namespace tavix::daemon
