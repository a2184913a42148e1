// The merge of the former product's daemon identity into the current one, run once
// at every foreground start: the server moves the runtimes of the old identity onto
// this daemon's, then the old daemon, its login entry and its identity file retire.
#include <sys/stat.h>

#include "base/fs.h"
#include "base/int_bounds.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/api_client.h"
#include "cli/output.h"
#include "cmd/bootstrap.h"
#include "cmd/daemon/shared.h"
#include "daemon/state/identity.h"

namespace tavix::cmd {
namespace {

// Retires an older daemon identity by having the server move its runtimes to the current one.
// There are two ways in, the `runtime merge --legacy` command and the automatic merge at start,
// and both share the request and the clean-up helpers. Each ends early when there is no old
// identity or both ids are equal. The old identity file is retired only after a merge that skipped
// nothing, so a failed or partial merge can be repeated. The command returns its errors and stops
// the old daemon after the merge; the automatic run only logs and stops it before.
std::string legacyHome(const Env& env) { return TrimSpace(env.Get("HOME")); }

// Any failure of stat, not just a missing file, counts as absent, and the clean-up steps then do
// nothing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Asks the old daemon to stop through its own program. This is best effort: a failure is logged
// when there is a logger, and the caller is not told.
void stopLegacyPellumoDaemon(const Logger* log, const Env& env) {
  std::string home = legacyHome(env);
  if (home.empty()) return;
  std::string exe = JoinPath(home, ".pellumo", "bin", "pellumo");
  if (!fileExists(exe)) return;
  ProcessSpec spec;
  spec.program = exe;
  spec.args = {"daemon", "stop"};
  spec.env = env.List();
  // Bounds the wait, so that an old program that hangs cannot hold up the start of the current
  // daemon for longer.
  spec.timeout = std::chrono::seconds(15);
  auto r = RunProcess(Context::Background(), spec);
  Error err;
  std::string output;
  if (!r) {
    err = r.error();
  } else {
    output = TrimSpace(r->out + r->err);
    // The timeout is tested before the exit status, so that the log names the real cause instead
    // of the way the process ended.
    if (r->timedOut) err = NewError("timed out after 15s");
    else if (!r->Success()) err = NewError(ExitStatus{r->exitCode, r->termSignal, false}.String());
  }
  if (err && log) log->Warn("legacy runtime merge: old daemon stop failed", {{"error", err}, {"output", output}});
}

void removeLegacyPellumoAutostart(const Logger* log, const Env& env, platform::Launchctl& launchctl) {
  std::string home = legacyHome(env);
  if (home.empty()) return;
  std::string plist = JoinPath(home, "Library", "LaunchAgents", "com.pellumo.daemon.plist");
  // Once the plist is gone there is nothing left to unload, so repeated runs end here.
  if (!fileExists(plist)) return;
  // Unloading has to come before the file is removed, because both launchctl forms are given its
  // path. `unload` is the older form and serves as the fallback; its result is dropped, as the
  // plist is removed either way.
  if (launchctl.Run({"bootout", platform::launchdUserDomain(), plist})) (void)launchctl.Run({"unload", plist});
  // unlink stands left of && so that it runs even without a logger; only the warning depends on
  // one.
  if (::unlink(plist.c_str()) != 0 && log) {
    log->Warn("legacy runtime merge: could not remove LaunchAgent plist",
              {{"path", plist}, {"error", PathErr("remove", plist, errno)}});
  }
}

// The source is the identity that gives up its runtimes and the target the one that receives them;
// swapping the two would move them the wrong way.
Result<Json> postRuntimeMerge(const Context& ctx, const cli::APIClient& client, std::string_view source,
                              std::string_view target) {
  OrderedJson body = OrderedJson::object();
  body["source_daemon_id"] = std::string(source);
  body["target_daemon_id"] = std::string(target);
  Json resp;
  if (Error err = client.PostJSON(ctx, "/api/runtimes/merge", body, &resp)) return Fail(Wrap(err, "merge runtimes"));
  // The callers look up keys in the reply, so anything but an object is replaced by an empty one.
  if (!resp.is_object()) resp = Json::object();
  return resp;
}

// A missing field or one of another type gives "", so an odd entry leaves a blank cell instead of
// failing the whole report.
std::string textField(const Json& entry, const char* key) {
  const Json* v = entry.is_object() ? FindKey(entry, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Goes through a double, so that a count written as 3.0 is read as 3 as well. Anything that is not
// a number gives 0.
std::int64_t intField(const Json& entry, const char* key) {
  const Json* v = entry.is_object() ? FindKey(entry, key) : nullptr;
  return v && v->is_number() ? TruncToInt64(v->get<double>()) : 0;
}

// Returns a reference, either into `resp`, which must therefore outlive it, or to the shared empty
// array. That array is static because a reference to a local one would dangle.
const Json& listField(const Json& resp, const char* key) {
  static const Json empty = Json::array();
  const Json* v = FindKey(resp, key);
  return v && v->is_array() ? *v : empty;
}

// An id shorter than eight characters, or an empty one, comes back whole: substr throws only when
// the start lies past the end.
std::string shortID(const std::string& id) { return id.substr(0, 8); }

// Each table is left out when its list is empty, but the "Merged" line is always printed. Two
// entries with 2 and 3 reassigned agents give "Merged 2 runtime(s), 5 agent(s) moved".
void printRuntimeMergeResult(std::ostream& out, const Json& resp) {
  const Json& merged = listField(resp, "merged");
  const Json& skipped = listField(resp, "skipped");
  std::int64_t agents = 0;
  if (!merged.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const Json& m : merged) {
      agents = AddHeld(agents, intField(m, "agents_reassigned"));
      rows.push_back({shortID(textField(m, "workspace_id")), textField(m, "provider"),
                      std::to_string(intField(m, "agents_reassigned")), std::to_string(intField(m, "tasks_reassigned")),
                      std::to_string(intField(m, "tasks_failed"))});
    }
    cli::PrintTable(out, {"WORKSPACE", "PROVIDER", "AGENTS_MOVED", "TASKS_MOVED", "TASKS_RETRIED"}, rows);
  }
  out << "Merged " << merged.size() << " runtime(s), " << agents << " agent(s) moved to the new daemon.\n";
  if (!skipped.empty()) {
    out << "\nSkipped (left on the legacy runtime):\n";
    std::vector<std::vector<std::string>> rows;
    for (const Json& e : skipped) {
      rows.push_back({shortID(textField(e, "workspace_id")), textField(e, "provider"), textField(e, "name"),
                      std::to_string(intField(e, "agents")), textField(e, "reason")});
    }
    cli::PrintTable(out, {"WORKSPACE", "PROVIDER", "RUNTIME", "AGENTS", "REASON"}, rows);
  }
}

Error runRuntimeMerge(cmdkit::Command& cmd, const RuntimeMergeOptions& o) {
  if (!o.Legacy) {
    return NewError("nothing to merge: pass --legacy to merge the pre-rebrand (~/.pellumo) daemon identity");
  }
  const DaemonInstance inst = daemonInstance(cmd);
  std::ostream& out = cmd.Out();
  auto legacy = daemon::ReadLegacyDaemonID(inst.env, inst.profile);
  if (!legacy) return legacy.error();
  if (legacy->empty()) {
    out << "No legacy pellumo daemon identity found (~/.pellumo/daemon.id missing); nothing to merge.\n";
    return {};
  }
  auto current = daemon::ReadDaemonID(inst.env, inst.profile, inst.configPath);
  if (!current) return current.error();
  // The current id is the target of the merge, so without one there is nothing to move the
  // runtimes to.
  if (current->empty()) return NewError("no current daemon identity yet; run 'tavix daemon start' once, then retry");
  // Must come before the request: source and target would be the same identity, and the steps at
  // the end would then retire the one in use.
  if (*legacy == *current) {
    out << "Legacy and current daemon identities already match; nothing to merge.\n";
    return {};
  }
  auto client = newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, inst.env);
  auto resp = postRuntimeMerge(ctx, **client, *legacy, *current);
  cancel();
  if (!resp) return resp.error();
  if (o.Output == "json") return cli::PrintJSON(out, *resp);
  printRuntimeMergeResult(out, *resp);
  // Skipped runtimes still belong to the old identity, so its daemon, login entry and id file are
  // left alone. The file is also what a later run reads to try again.
  if (!listField(*resp, "skipped").empty()) {
    out << "\nSome providers had no matching runtime on the new daemon and were left untouched.\n"
           "Install the missing agent CLIs, run 'tavix daemon start', then re-run this command.\n";
    return {};
  }
  stopLegacyPellumoDaemon(nullptr, inst.env);
  removeLegacyPellumoAutostart(nullptr, inst.env, *daemonServices(cmd).launchctl);
  // Only a warning, because the server has already moved the runtimes by now and an error would
  // suggest that the merge had failed.
  if (Error e = daemon::TombstoneLegacyDaemonID(inst.env, inst.profile)) {
    cmd.Err() << "warning: could not tombstone legacy daemon id: " << e.Message() << "\n";
  } else {
    out << "Legacy daemon stopped, autostart removed, and ~/.pellumo identity archived.\n";
  }
  return {};
}

}  // namespace

// The closure shares ownership of the options that the flags write to, so they outlive this
// function.
std::unique_ptr<cmdkit::Command> newRuntimeMergeCmd(cmdkit::RunFunc<RuntimeMergeOptions> runF) {
  auto o = std::make_shared<RuntimeMergeOptions>();
  auto c = std::make_unique<cmdkit::Command>("merge", "Merge a legacy daemon's runtimes into this machine's current daemon");
  c->longDesc =
      "Merge every runtime registered under a legacy daemon identity into the current daemon's runtimes, "
      "re-binding agents provider by provider.\n\nWith --legacy the source is the pre-rebrand (pellumo) "
      "identity read from ~/.pellumo/daemon.id and the target is this machine's current daemon identity. "
      "Providers the current daemon does not offer are reported and left untouched.";
  c->Flags().Bool(&o->Legacy, "legacy", false, "Merge the pre-rebrand (~/.pellumo) daemon identity into the current one");
  c->Flags().OutputForm(&o->Output, "table", "Output format: table or json");
  c->run = [o, runF](cmdkit::Command& c, const std::vector<std::string>&) {
    return runF ? runF(*o) : runRuntimeMerge(c, *o);
  };
  return c;
}

// Runs inside the daemon's start, so each problem ends in a log line and a return. `log` may be
// null, but `launchctl` is dereferenced and must not be.
void autoMergeLegacyDaemonIdentity(const Logger* log, const Env& env, std::string_view profile,
                                   std::string_view serverURL, std::string_view workspaceID,
                                   std::string_view token, std::string_view daemonID,
                                   const std::shared_ptr<platform::Launchctl>& launchctl) {
  if (daemonID.empty() || token.empty() || serverURL.empty()) return;
  auto legacy = daemon::ReadLegacyDaemonID(env, profile);
  if (!legacy) {
    if (log) log->Warn("legacy runtime merge: could not read legacy daemon id", {{"error", legacy.error()}});
    return;
  }
  // The usual way out: no old identity on this machine, or one that is already the current id.
  if (legacy->empty() || *legacy == daemonID) return;
  if (log) {
    log->Info("legacy pellumo daemon identity detected; merging runtimes",
              {{"legacy_daemon_id", *legacy}, {"daemon_id", daemonID}});
  }
  // The login entry goes first, since a job still loaded in launchd could bring the old daemon
  // back after it was stopped.
  removeLegacyPellumoAutostart(log, env, *launchctl);
  stopLegacyPellumoDaemon(log, env);

  auto client = cli::NewAPIClient(serverURL, std::string(workspaceID), std::string(token), env);
  // Limits how long the start can wait for the server, apart from the time allowed for stopping
  // the old daemon.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto resp = postRuntimeMerge(ctx, *client, *legacy, daemonID);
  cancel();
  // The identity file is still in place here, so the next start tries the merge again.
  if (!resp) {
    if (log) log->Warn("legacy runtime merge failed; run 'tavix runtime merge --legacy' to retry", {{"error", resp.error()}});
    return;
  }
  const Json& skipped = listField(*resp, "skipped");
  if (!skipped.empty()) {
    for (const Json& e : skipped) {
      // The loop does nothing but log, so without a logger there is no point in going on.
      if (!log) break;
      log->Warn("legacy runtime merge: provider left on legacy runtime",
                {{"provider", textField(e, "provider")}, {"agents", intField(e, "agents")}, {"reason", textField(e, "reason")}});
    }
    // Returning before the tombstone keeps the old id readable, so a later start can merge the
    // providers that were skipped this time.
    return;
  }
  // The call sits in the initializer, so it runs with or without a logger.
  if (Error e = daemon::TombstoneLegacyDaemonID(env, profile); e && log) {
    log->Warn("legacy runtime merge: tombstone failed", {{"error", e}});
  }
}

}  // namespace tavix::cmd
