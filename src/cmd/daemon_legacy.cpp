// The merge of the former product's daemon identity into the current one, run once
// at every foreground start: the server moves the runtimes of the old identity onto
// this daemon's, then the old daemon, its login entry and its identity file retire.
#include <sys/stat.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/api_client.h"
#include "cmd/daemon_internal.h"
#include "daemon/identity.h"

namespace tavix::cmd {
namespace {

std::string legacyHome(const Env& env) { return TrimSpace(env.Get("HOME")); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Stops the old daemon through its own program's `daemon stop`, found under HOME. With no HOME or
// no such program there is nothing to run. It returns nothing: a failed or slow stop is only
// logged, and the caller goes on with the merge.
void stopLegacyPellumoDaemon(const Logger* log, const Env& env) {
  std::string home = legacyHome(env);
  if (home.empty()) return;
  std::string exe = JoinPath(home, ".pellumo", "bin", "pellumo");
  if (!fileExists(exe)) return;
  ProcessSpec spec;
  spec.program = exe;
  spec.args = {"daemon", "stop"};
  spec.env = env.List();
  spec.timeout = std::chrono::seconds(15);
  auto r = RunProcess(Context::Background(), spec);
  Error err;
  std::string output;
  if (!r) {
    err = r.error();
  } else {
    output = TrimSpace(r->out + r->err);
    // Tested before the exit status, so that a run cut off by the limit is logged as a time-out
    // and not by whatever status it ended with.
    if (r->timedOut) err = NewError("timed out after 15s");
    else if (!r->Success()) err = NewError(ExitStatus{r->exitCode, r->termSignal, false}.String());
  }
  if (err && log) log->Warn("legacy runtime merge: old daemon stop failed", {{"error", err}, {"output", output}});
}

void removeLegacyPellumoAutostart(const Logger* log, const Env& env, platform::Launchctl& launchctl) {
  std::string home = legacyHome(env);
  if (home.empty()) return;
  std::string plist = JoinPath(home, "Library", "LaunchAgents", "com.pellumo.daemon.plist");
  if (!fileExists(plist)) return;
  // A true result is an error, so `unload` is tried only after `bootout` has failed. Both name the
  // plist by its path, hence the file is deleted after them.
  if (launchctl.Run({"bootout", platform::launchdUserDomain(), plist})) (void)launchctl.Run({"unload", plist});
  if (::unlink(plist.c_str()) != 0 && log) {
    log->Warn("legacy runtime merge: could not remove LaunchAgent plist",
              {{"path", plist}, {"error", PathErr("remove", plist, errno)}});
  }
}

}  // namespace

void autoMergeLegacyDaemonIdentity(const Logger* log, const Env& env, std::string_view profile,
                                   std::string_view serverURL, std::string_view workspaceID,
                                   std::string_view token, std::string_view daemonID,
                                   const std::shared_ptr<platform::Launchctl>& launchctl) {
  // Without a target id, a token or a server no merge can be asked for; the old identity is left
  // untouched for a later start.
  if (daemonID.empty() || token.empty() || serverURL.empty()) return;
  auto legacy = daemon::ReadLegacyDaemonID(env, profile);
  if (!legacy) {
    if (log) log->Warn("legacy runtime merge: could not read legacy daemon id", {{"error", legacy.error()}});
    return;
  }
  if (legacy->empty() || *legacy == daemonID) return;
  if (log) {
    log->Info("legacy pellumo daemon identity detected; merging runtimes",
              {{"legacy_daemon_id", *legacy}, {"daemon_id", daemonID}});
  }
  // The login entry goes first: while it is loaded, launchd could start the old daemon again after
  // the stop. Both steps come before the request, so they stand even if the merge then fails.
  removeLegacyPellumoAutostart(log, env, *launchctl);
  stopLegacyPellumoDaemon(log, env);

  auto client = cli::NewAPIClient(serverURL, std::string(workspaceID), std::string(token), env);
  // The foreground start waits here before it runs the daemon: up to 30 seconds, on top of up to
  // 15 for the stop.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  OrderedJson body = OrderedJson::object();
  body["source_daemon_id"] = *legacy;
  body["target_daemon_id"] = std::string(daemonID);
  Json resp;
  Error err = client->PostJSON(ctx, "/api/runtimes/merge", body, &resp);
  cancel();
  if (err) {
    if (log) {
      log->Warn("legacy runtime merge failed; run 'tavix runtime merge --legacy' to retry",
                {{"error", Wrap(err, "merge runtimes")}});
    }
    return;
  }
  const Json* skipped = FindKey(resp, "skipped");
  // One skipped provider is enough to keep the legacy identity in place, so that a later start can
  // ask for the merge again. An answer without a `skipped` array, or with an empty one, counts as
  // a complete merge.
  if (skipped && skipped->is_array() && !skipped->empty()) {
    for (const Json& s : *skipped) {
      if (!log) break;
      auto text = [&](const char* key) {
        const Json* v = s.is_object() ? FindKey(s, key) : nullptr;
        return v && v->is_string() ? v->get<std::string>() : std::string();
      };
      const Json* agents = s.is_object() ? FindKey(s, "agents") : nullptr;
      std::int64_t n = agents && agents->is_number() ? agents->get<std::int64_t>() : 0;
      log->Warn("legacy runtime merge: provider left on legacy runtime",
                {{"provider", text("provider")}, {"agents", n}, {"reason", text("reason")}});
    }
    return;
  }
  if (Error e = daemon::TombstoneLegacyDaemonID(env, profile); e && log) {
    log->Warn("legacy runtime merge: tombstone failed", {{"error", e}});
  }
}

}  // namespace tavix::cmd
