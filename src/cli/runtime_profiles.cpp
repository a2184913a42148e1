// `runtime profile ...`: the workspace's custom runtime profiles on the server, and
// the per-machine executable pins in the CLI configuration of the command's profile.
#include <algorithm>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "cli/runtime_commands.h"

namespace tavix::cli {
namespace {

// Takes each table cell through TerminalSafe, since the values come from the server. JSON output
// does not pass through here.
std::string cell(const Json& object, std::string_view key) {
  return TerminalSafe(fieldText(object, key, NumberText::FloatDefault));
}

// The cell order in a row, the header list and the sort index below belong together: moving a
// column means changing all three.
void printRuntimeProfileTable(std::ostream& out, const std::vector<Json>& profiles) {
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : profiles) {
    rows.push_back({cell(p, "id"), cell(p, "display_name"), cell(p, "protocol_family"), cell(p, "command_name"),
                    cell(p, "enabled")});
  }
  // Index 1 is the display name. The comparison is by bytes, so "Zeta" sorts before "alpha", and
  // the stable sort leaves profiles of equal name in the order the server gave.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  PrintTable(out, {"ID", "DISPLAY_NAME", "PROTOCOL_FAMILY", "COMMAND_NAME", "ENABLED"}, rows);
}

// Create and update both end here with the single profile the server answered; the table form is
// the list's table with one row.
Error outputRuntimeProfile(const CommandEnv& env, const std::string& output, const Json& profile) {
  if (outputIs(output, "json")) return PrintJSON(env.Out(), profile);
  printRuntimeProfileTable(env.Out(), {profile});
  return {};
}

// What a request of these commands needs: the scope gives the client and the context, so it has to
// stay alive until the request is over.
struct workspaceScope {
  RequestScope scope;
  std::string base;  // "/api/workspaces/<id>/runtime-profiles"
};

// The session is opened first because finding the workspace ID takes its client. Either failure is
// passed on as it is, without a prefix.
Result<workspaceScope> openWorkspace(const CommandEnv& env) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  auto ws = env.RequireWorkspaceID(scope->client());
  if (!ws) return Fail(ws.error());
  std::string base = "/api/workspaces/" + *ws + "/runtime-profiles";
  return workspaceScope{std::move(*scope), std::move(base)};
}

// Printed only after the pins really changed: by every successful set, but not by an unset that
// found nothing to remove.
constexpr const char* kRestart = "Restart the daemon for the change to take effect.\n";

}  // namespace

// The match is exact, in case and in spaces. The caller's blank check trims, so a supported name
// with a space after it passes there and is refused here. An empty `supported` list refuses every
// family.
Error validateProtocolFamily(const std::string& family, const std::vector<std::string>& supported) {
  if (std::find(supported.begin(), supported.end(), family) != supported.end()) return {};
  return NewError("invalid --protocol-family " + Quote(family) + ": must be one of " + JoinStrings(supported, ", "));
}

Error runRuntimeProfileList(const CommandEnv& env, const RuntimeProfileListOptions& opts) {
  auto ws = openWorkspace(env);
  if (!ws) return ws.error();
  Json answer;
  if (Error err = ws->scope.client().GetJSON(ws->scope.ctx(), ws->base, &answer)) {
    return Wrap(err, "list runtime profiles");
  }
  const Json* list = arrayField(answer, "runtime_profiles");
  // JSON output is the bare array without the object around it, or null when the answer has no
  // such array. The table treats that case as zero rows.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), list ? *list : Json(nullptr));
  std::vector<Json> profiles;
  if (list) profiles.assign(list->begin(), list->end());
  printRuntimeProfileTable(env.Out(), profiles);
  return {};
}

// All flags are checked before the session is opened, so a wrong command line fails without
// needing a server or a workspace. Trimming serves the blank checks only: the values are sent as
// they were typed.
Error runRuntimeProfileCreate(const CommandEnv& env, const RuntimeProfileCreateOptions& opts) {
  if (TrimSpace(opts.ProtocolFamily).empty()) return NewError("--protocol-family is required");
  if (TrimSpace(opts.CommandName).empty()) return NewError("--command-name is required");
  if (TrimSpace(opts.DisplayName).empty()) return NewError("--display-name is required");
  if (Error err = validateProtocolFamily(opts.ProtocolFamily, opts.SupportedFamilies)) return err;
  auto ws = openWorkspace(env);
  if (!ws) return ws.error();
  OrderedJson body{{"display_name", opts.DisplayName},
                   {"protocol_family", opts.ProtocolFamily},
                   {"command_name", opts.CommandName}};
  // An empty description is left out of the body instead of being sent as "".
  if (!opts.Description.empty()) body["description"] = opts.Description;
  Json answer;
  if (Error err = ws->scope.client().PostJSON(ws->scope.ctx(), ws->base, body, &answer)) {
    return Wrap(err, "create runtime profile");
  }
  return outputRuntimeProfile(env, opts.Output, answer);
}

// What counts is whether an option was given, not its value: Enabled holding false still sends
// "enabled": false, and a description given as "" is sent as "". Options that were not given stay
// out of the body.
Error runRuntimeProfileUpdate(const CommandEnv& env, const RuntimeProfileUpdateOptions& opts) {
  OrderedJson body = OrderedJson::object();
  if (opts.DisplayName) body["display_name"] = *opts.DisplayName;
  if (opts.CommandName) body["command_name"] = *opts.CommandName;
  if (opts.Description) body["description"] = *opts.Description;
  if (opts.Enabled) body["enabled"] = *opts.Enabled;
  // Checked before the session is opened, so an update that would change nothing sends no request.
  if (body.empty()) {
    return NewError(
        "no fields to update: pass at least one of --display-name, --command-name, --description, --enabled");
  }
  auto ws = openWorkspace(env);
  if (!ws) return ws.error();
  Json answer;
  if (Error err = ws->scope.client().PatchJSON(ws->scope.ctx(), ws->base + "/" + opts.ID, body, &answer)) {
    return Wrap(err, "update runtime profile");
  }
  return outputRuntimeProfile(env, opts.Output, answer);
}

Error runRuntimeProfileDelete(const CommandEnv& env, const RuntimeProfileRefOptions& opts) {
  auto ws = openWorkspace(env);
  if (!ws) return ws.error();
  if (Error err = ws->scope.client().DeleteJSONResponse(ws->scope.ctx(), ws->base + "/" + opts.ID)) {
    // A 409 is the one refusal with a text of its own: the server's answer body becomes the
    // reason. The result is a new error that no longer carries the HTTPError, while all other
    // failures are wrapped and keep it.
    if (const HTTPError* http = As<HTTPError>(err); http && http->StatusCode == 409) {
      std::string why = TrimSpace(http->Body);
      if (why.empty()) why = "profile still has active agents bound to it";
      return NewError("cannot delete runtime profile " + opts.ID + ": " + why);
    }
    return Wrap(err, "delete runtime profile");
  }
  env.Out() << "Deleted runtime profile " << TerminalSafe(opts.ID) << "\n";
  return {};
}

// Works on the local configuration only: neither the profile ID nor the existence of the
// executable is checked. The trimmed path is what gets stored, so " /opt/x " is saved as "/opt/x".
Error runRuntimeProfileSetPath(const CommandEnv& env, const RuntimeProfilePathOptions& opts) {
  const std::string path = TrimSpace(opts.Path);
  if (path.empty()) return NewError("--path is required");
  if (!HasPrefix(path, "/")) return NewError("--path must be an absolute path, got " + Quote(path));
  // Changed under the file's lock, in the file the global flags name.
  auto saved = UpdateCLIConfigForInstance(
      env.env, opts.Profile, opts.ConfigPath,
      [&](CLIConfig& cfg) -> Error {
        // An earlier pin for the same ID is replaced.
        cfg.ProfileCommandOverrides[opts.ID] = path;
        return {};
      },
      env.ctx);
  if (!saved) return Wrap(saved.error(), "save CLI config");
  env.Out() << "Pinned runtime profile " << TerminalSafe(opts.ID) << " to " << TerminalSafe(path)
            << " on this machine.\n"
            << kRestart;
  return {};
}

Error runRuntimeProfileUnsetPath(const CommandEnv& env, const RuntimeProfilePathOptions& opts) {
  // Set inside the update callback and read after it, to tell a removed pin from one that was
  // never there.
  bool removed = false;
  auto saved = UpdateCLIConfigForInstance(
      env.env, opts.Profile, opts.ConfigPath,
      [&](CLIConfig& cfg) -> Error {
        removed = cfg.ProfileCommandOverrides.erase(opts.ID) > 0;
        // The sentinel says that nothing was changed. The code below counts on the update
        // returning it as a success, or the message for a missing pin could not be reached.
        return removed ? Error() : ErrCLIConfigUnchanged;
      },
      env.ctx);
  if (!saved) return Wrap(saved.error(), "save CLI config");
  // A missing pin is no failure: the command says so and succeeds, so it can be repeated.
  if (!removed) {
    env.Out() << "No per-machine path override set for runtime profile " << TerminalSafe(opts.ID) << ".\n";
    return {};
  }
  env.Out() << "Removed per-machine path override for runtime profile " << TerminalSafe(opts.ID) << ".\n"
            << kRestart;
  return {};
}

}  // namespace tavix::cli
