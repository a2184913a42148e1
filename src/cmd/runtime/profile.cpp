/*
 * Runs the `runtime profile` verbs and builds their commands. List, create, update and delete open
 * a request scope, resolve the workspace and call its runtime-profiles endpoint; set-path and
 * unset-path never contact the server and edit the CLI configuration file of this machine instead.
 * The builders at the end bind flags to a shared options object, which the action completes with
 * the profile id and configuration location before calling the run function or a test's runF.
 * Values from the server and ids are made terminal-safe before they are printed as plain text.
 */
#include "cmd/runtime/profile.h"

#include <algorithm>
#include <ostream>

#include "agent/agent.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/bootstrap.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

std::string cell(const Json& object, std::string_view key) {
  return TerminalSafe(fieldText(object, key, NumberText::FloatDefault));
}

// Cells are made into text before sorting, so a profile lacking a field still gets a row of five
// columns.
void printRuntimeProfileTable(std::ostream& out, const std::vector<Json>& profiles) {
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : profiles) {
    rows.push_back({cell(p, "id"), cell(p, "display_name"), cell(p, "protocol_family"), cell(p, "command_name"),
                    cell(p, "enabled")});
  }
  // Orders by display name, column 1, comparing bytes: "Zed" comes before "alpha". Profiles with
  // equal names keep the order in which they arrived.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  PrintTable(out, {"ID", "DISPLAY_NAME", "PROTOCOL_FAMILY", "COMMAND_NAME", "ENABLED"}, rows);
}

// Create and update share this for the single record the server answers with; the table form is
// the list table with one row.
Error outputRuntimeProfile(const CommandEnv& env, const std::string& output, const Json& profile) {
  if (outputIs(output, "json")) return PrintJSON(env.Out(), profile);
  printRuntimeProfileTable(env.Out(), {profile});
  return {};
}

// Keeps the request scope alive together with the path built for it: callers take both client and
// context from the scope, so it must last until their request is done.
struct workspaceScope {
  RequestScope scope;
  std::string base;  // "/api/workspaces/<id>/runtime-profiles"
};

// Fails when the scope cannot be opened or no workspace id can be settled. The client is needed
// for the id, hence the order. For workspace "w1" the base is
// "/api/workspaces/w1/runtime-profiles", and update and delete append "/" and the profile id.
Result<workspaceScope> openWorkspace(const CommandEnv& env) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  auto ws = env.RequireWorkspaceID(scope->client());
  if (!ws) return Fail(ws.error());
  std::string base = "/api/workspaces/" + *ws + "/runtime-profiles";
  return workspaceScope{std::move(*scope), std::move(base)};
}

// Printed only after an override was really changed.
constexpr const char* kRestart = "Restart the daemon for the change to take effect.\n";

}  // namespace

// Compares exactly, so a different letter case or a surrounding space is refused, and an empty
// supported list refuses everything. The error lists the accepted names.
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
  // JSON output is the array alone, without the enclosing object and in the server's order; an
  // answer without the array prints null. The table shows just its header in that case.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), list ? *list : Json(nullptr));
  std::vector<Json> profiles;
  if (list) profiles.assign(list->begin(), list->end());
  printRuntimeProfileTable(env.Out(), profiles);
  return {};
}

// All checks on the options come before openWorkspace, so a bad command line fails without a
// request.
Error runRuntimeProfileCreate(const CommandEnv& env, const RuntimeProfileCreateOptions& opts) {
  // Trimming serves only to detect blank values. What is sent keeps its spaces: a display name of
  // " dev " passes and goes out unchanged.
  if (TrimSpace(opts.ProtocolFamily).empty()) return NewError("--protocol-family is required");
  if (TrimSpace(opts.CommandName).empty()) return NewError("--command-name is required");
  if (TrimSpace(opts.DisplayName).empty()) return NewError("--display-name is required");
  if (Error err = validateProtocolFamily(opts.ProtocolFamily, opts.SupportedFamilies)) return err;
  auto ws = openWorkspace(env);
  if (!ws) return ws.error();
  OrderedJson body{{"display_name", opts.DisplayName},
                   {"protocol_family", opts.ProtocolFamily},
                   {"command_name", opts.CommandName}};
  // An empty description is left out of the request rather than sent as an empty string.
  if (!opts.Description.empty()) body["description"] = opts.Description;
  Json answer;
  if (Error err = ws->scope.client().PostJSON(ws->scope.ctx(), ws->base, body, &answer)) {
    return Wrap(err, "create runtime profile");
  }
  return outputRuntimeProfile(env, opts.Output, answer);
}

// Sends a partial record: a field goes into the body only when its option holds a value. An empty
// description that was given is therefore sent, unlike in create, and can blank the old one.
Error runRuntimeProfileUpdate(const CommandEnv& env, const RuntimeProfileUpdateOptions& opts) {
  OrderedJson body = OrderedJson::object();
  if (opts.DisplayName) body["display_name"] = *opts.DisplayName;
  if (opts.CommandName) body["command_name"] = *opts.CommandName;
  if (opts.Description) body["description"] = *opts.Description;
  if (opts.Enabled) body["enabled"] = *opts.Enabled;
  // Nothing was given, so stop before opening the workspace.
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
    // A conflict is reported in the server's own words, trimmed: for profile p1 a body of "in
    // use\n" reads "cannot delete runtime profile p1: in use". The stock reason covers an empty
    // body. Other failures keep their original error, wrapped.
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

// Local only: the id is stored as given, without asking the server whether such a profile exists.
Error runRuntimeProfileSetPath(const CommandEnv& env, const RuntimeProfilePathOptions& opts) {
  const std::string path = TrimSpace(opts.Path);
  if (path.empty()) return NewError("--path is required");
  // Checked after trimming, so " /opt/x " is accepted and stored as "/opt/x", while "bin/x" and a
  // literal "~/x" are refused.
  if (!HasPrefix(path, "/")) return NewError("--path must be an absolute path, got " + Quote(path));
  // Changed under the file's lock, in the file the global flags name.
  auto saved = UpdateCLIConfigForInstance(
      env.env, opts.Profile, opts.ConfigPath,
      [&](CLIConfig& cfg) -> Error {
        // Pinning the same id again replaces the earlier path.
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
  // Set inside the callback and read after the update, to tell a removed override from one that
  // was never there.
  bool removed = false;
  auto saved = UpdateCLIConfigForInstance(
      env.env, opts.Profile, opts.ConfigPath,
      [&](CLIConfig& cfg) -> Error {
        removed = cfg.ProfileCommandOverrides.erase(opts.ID) > 0;
        // With nothing erased, the callback reports the configuration as unchanged. The code below
        // counts on that not coming back as a failure, so that the "No per-machine path override"
        // message is reached.
        return removed ? Error() : ErrCLIConfigUnchanged;
      },
      env.ctx);
  if (!saved) return Wrap(saved.error(), "save CLI config");
  // A missing override is a success, so repeating the command does no harm; no restart is
  // suggested because nothing changed.
  if (!removed) {
    env.Out() << "No per-machine path override set for runtime profile " << TerminalSafe(opts.ID) << ".\n";
    return {};
  }
  env.Out() << "Removed per-machine path override for runtime profile " << TerminalSafe(opts.ID) << ".\n"
            << kRestart;
  return {};
}

using Args = std::vector<std::string>;
using cmdkit::Command;

// The options are held by shared pointer since both the flag bindings and the action use them
// after this function returns. When runF is set, commandEnv is not called at all.
std::unique_ptr<Command> newRuntimeProfileListCmd(cmdkit::RunFunc<RuntimeProfileListOptions> runF) {
  auto o = std::make_shared<RuntimeProfileListOptions>();
  auto c = leaf("list", "List custom runtime profiles in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runRuntimeProfileList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeProfileCreateCmd(cmdkit::RunFunc<RuntimeProfileCreateOptions> runF) {
  auto o = std::make_shared<RuntimeProfileCreateOptions>();
  // Filled in here rather than by a flag, so a test's runF sees the list too.
  o->SupportedFamilies = agent::SupportedTypes;
  auto c = leaf("create", "Create a custom runtime profile", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runRuntimeProfileCreate(commandEnv(c), *o);
  });
  c->Flags().String(&o->ProtocolFamily, "protocol-family", "", "Supported backend the profile routes to (required)");
  c->Flags().String(&o->CommandName, "command-name", "", "Executable the daemon resolves on PATH (required)");
  c->Flags().String(&o->DisplayName, "display-name", "", "Human-readable profile name (required)");
  c->Flags().String(&o->Description, "description", "", "Optional description");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeProfileUpdateCmd(cmdkit::RunFunc<RuntimeProfileUpdateOptions> runF) {
  auto o = std::make_shared<RuntimeProfileUpdateOptions>();
  auto c = leaf("update <profile-id>", "Update a custom runtime profile (protocol family is immutable)", 1,
                [o, runF](Command& c, const Args& args) {
                  // The id is positional and no flag fills it, so it must be copied before either
                  // branch uses the options.
                  o->ID = args[0];
                  return runF ? runF(*o) : runRuntimeProfileUpdate(commandEnv(c), *o);
                });
  c->Flags().String(&o->DisplayName, "display-name", "", "New display name");
  c->Flags().String(&o->CommandName, "command-name", "", "New command name");
  c->Flags().String(&o->Description, "description", "", "New description");
  // The field has to stay unset until the flag is given; were the default true stored in it, the
  // no-fields check could not fire and every update would enable the profile.
  c->Flags().Bool(&o->Enabled, "enabled", true, "Enable or disable the profile");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeProfileDeleteCmd(cmdkit::RunFunc<RuntimeProfileRefOptions> runF) {
  auto o = std::make_shared<RuntimeProfileRefOptions>();
  return leaf("delete <profile-id>", "Delete a custom runtime profile", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runRuntimeProfileDelete(commandEnv(c), *o);
  });
}

std::unique_ptr<Command> newRuntimeProfileSetPathCmd(cmdkit::RunFunc<RuntimeProfilePathOptions> runF) {
  auto o = std::make_shared<RuntimeProfilePathOptions>();
  auto c = leaf("set-path <profile-id>", "Pin a per-machine executable path for a runtime profile (local only)", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ID = args[0];
                  // These pick the configuration file to edit and are resolved before the branch,
                  // so runF receives them as well.
                  o->Profile = resolveProfile(c);
                  o->ConfigPath = resolveConfigPath(c);
                  return runF ? runF(*o) : runRuntimeProfileSetPath(commandEnv(c), *o);
                });
  c->Flags().String(&o->Path, "path", "", "Absolute path to the executable on this machine (required)");
  return c;
}

// Shares the options type of set-path but registers no --path, so Path keeps its initial value and
// the removal does not read it.
std::unique_ptr<Command> newRuntimeProfileUnsetPathCmd(cmdkit::RunFunc<RuntimeProfilePathOptions> runF) {
  auto o = std::make_shared<RuntimeProfilePathOptions>();
  return leaf("unset-path <profile-id>", "Remove a per-machine executable path override for a runtime profile", 1,
              [o, runF](Command& c, const Args& args) {
                o->ID = args[0];
                o->Profile = resolveProfile(c);
                o->ConfigPath = resolveConfigPath(c);
                return runF ? runF(*o) : runRuntimeProfileUnsetPath(commandEnv(c), *o);
              });
}

}  // namespace tavix::cmd
