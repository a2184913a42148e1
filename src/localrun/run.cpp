#include "localrun/run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/thread_name.h"
#include "cli/id_resolver.h"
#include "cli/errors.h"
#include "cli/json_fields.h"
#include "cli/path_segment.h"
#include "cli/unsupported_agent.h"
#include "cmdkit/command.h"
#include "localrun/dispatch.h"
#include "localrun/leftovers.h"
#include "localrun/message.h"
#include "localrun/pty_runner.h"
#include "localrun/reporter.h"
#include "localrun/run_end.h"
#include "localrun/spool.h"
#include "localrun/usage.h"
#include "plugins/resolve.h"

namespace tavix::localrun {
namespace {

constexpr Duration kRecordTimeout = std::chrono::seconds(30);
constexpr Duration kHeartbeatTimeout = std::chrono::seconds(10);

struct localRunResponse {
  std::string ID, IssueID, CLIName, ContextDir;
};
Error FromJSON(const Json& j, localRunResponse& out) {
  if (!j.is_object()) return NewError("local run reply is not a JSON object");
  out.ID = cli::stringField(j, "id");
  out.IssueID = cli::stringField(j, "issue_id");
  out.CLIName = cli::stringField(j, "cli_name");
  out.ContextDir = cli::stringField(j, "context_dir");
  return {};
}

// Closes a record that will never be finished normally, so that it does not stay
// "running" on the server; best effort.
void closeRecordFailed(const cli::APIClient& client, const Context& parent, const std::string& runID,
                       const Error& why) {
  auto [ctx, cancel] = WithTimeout(parent, kRecordTimeout);
  (void)client.PatchJSON(ctx, localRunPath(runID), OrderedJson{{"status", "failed"}, {"exit_code", 1}, {"error", why.Message()}});
  cancel();
}

// The exit code as a shell reports it: 128 plus the signal for an agent a signal ended.
int shellExitCode(const ProviderResult& r) {
  if (r.exitCode >= 0) return r.exitCode;
  if (const auto* fixed = As<cli::ExitCodeError>(r.err)) return fixed->Code;
  return r.exitCode;
}

}  // namespace

std::string inferCLIName(std::string_view word) {
  std::string base(word);
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  if (base.size() > 3 && HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return TrimSpace(base);
}

std::function<void()> startLocalRunHeartbeat(localRunStatusPatcher patcher, const std::string& runID,
                                             Duration interval) {
  if (!patcher || runID.empty() || interval <= Duration::zero()) return [] {};
  // mu guards stop; the beat thread waits on cv for the next tick or the stop.
  struct Beat {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::once_flag once;
    std::jthread thread;
  };
  auto beat = std::make_shared<Beat>();
  beat->thread = std::jthread([beat = beat.get(), patcher = std::move(patcher), path = localRunPath(runID), interval] {
    SetThreadName("local run beat");
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      {
        std::unique_lock lock(beat->mu);
        if (beat->cv.wait_until(lock, next, [&] { return beat->stop; })) return;
      }
      next += interval;
      auto [ctx, cancel] = WithTimeout(Context::Background(), kHeartbeatTimeout);
      (void)patcher(ctx, path, OrderedJson{{"status", "running"}});
      cancel();
    }
  });
  return [beat] {
    std::call_once(beat->once, [&] {
      {
        std::lock_guard lock(beat->mu);
        beat->stop = true;
      }
      beat->cv.notify_all();
      if (beat->thread.joinable()) beat->thread.join();
    });
  };
}

Result<std::string> resolveLocalRunWorkDir(const std::string& current, const std::string& cwdFlag) {
  std::string workDir = cwdFlag.empty() ? current : cwdFlag;
  if (workDir.empty()) return Fail(NewError("resolve cwd: current directory unknown"));
  if (!HasPrefix(workDir, "/")) {
    if (!HasPrefix(current, "/")) return Fail(Errorf("resolve cwd: {} is not an absolute directory", current));
    workDir = JoinPath(current, workDir);
  }
  return CleanPath(workDir);
}

Error runLocalCLI(const cli::CommandEnv& env, const RunOptions& opts, const RunResolvers& resolvers) {
  auto clientR = env.Client();
  if (!clientR) return clientR.error();
  std::shared_ptr<cli::APIClient> client = *clientR;
  if (opts.Command.empty()) return NewError("unable to infer CLI name");
  std::string cliName = inferCLIName(opts.Command[0]);
  if (cliName.empty()) return NewError("unable to infer CLI name");
  auto provider = localRunProviderForCLIWithInstance(env.env, cliName, opts.Profile, opts.ConfigPath);
  if (!provider) return provider.error();
  if (!provider->provider) {
    // A plugin of that name that is only turned off is not an unknown program.
    const std::string name = plugins::normalizeLocalRunProviderName(cliName);
    for (const auto& item : plugins::listLocalRunProvidersForInstance(env.env, builtInLocalRunProviderNames(),
                                                                       opts.Profile, opts.ConfigPath, nullptr)) {
      if (item.Kind == "plugin" && item.Name == name && !item.Enabled) {
        return Errorf("localrun provider {} is disabled", Quote(name));
      }
    }
    return cli::unsupportedAgentProgram(env.env, cliName, builtInLocalRunProviderNames());
  }
  // A program that is not there fails here, before a run is created on the shared issue
  // only to be recorded as failed. (A provider plugin runs its own adapter, which finds
  // the program itself.)
  const auto& builtIns = localRunProviders();
  const bool builtIn = std::find(builtIns.begin(), builtIns.end(), provider->provider) != builtIns.end();
  if (const std::string& program = opts.Command[0]; builtIn && program.find('/') == std::string::npos) {
    if (auto found = LookPathIn(program, env.env.Get("PATH")); !found) {
      return Errorf("{} is not installed: no program of that name in PATH", Quote(program));
    }
  }

  auto workDirR = resolveLocalRunWorkDir(env.workDir, opts.Cwd);
  if (!workDirR) return workDirR.error();
  std::string workDir = *workDirR;
  // A program given by its path is started from the work directory: one that is not an
  // executable file there fails here too.
  if (const std::string& program = opts.Command[0]; builtIn && program.find('/') != std::string::npos) {
    const std::string at = program.front() == '/' ? program : JoinPath(workDir, program);
    if (auto found = LookPathIn(at, ""); !found) {
      return Errorf("{} is not installed: no executable file at {}", Quote(program), Quote(at));
    }
  }
  if (opts.Comments != "thread" && opts.Comments != "off") return NewError("--comments must be thread or off");

  std::string runID;
  std::string issueID;
  {
    auto [ctx, cancel] = WithTimeout(env.ctx, kRecordTimeout);
    auto issue = cli::resolveIssueRef(ctx, *client, opts.IssueRef);
    if (!issue) {
      cancel();
      return Wrap(issue.error(), "resolve issue");
    }
    issueID = issue->ID;
    OrderedJson body{{"cli_name", cliName},
                     {"work_dir", workDir},
                     {"comments_mode", opts.Comments},
                     {"no_status_update", opts.NoStatusUpdate}};
    localRunResponse created;
    Error err = client->PostJSON(ctx, "/api/issues/" + cli::pathSegment(issueID) + "/local-runs", body, &created);
    cancel();
    if (err) return Wrap(err, "create local run");
    runID = created.ID;
  }
  if (TrimSpace(runID).empty()) return NewError("create local run: the server returned no run id");

  {
    auto [ctx, cancel] = WithTimeout(env.ctx, kRecordTimeout);
    Error err = client->PatchJSON(ctx, localRunPath(runID), OrderedJson{{"status", "running"}});
    cancel();
    if (err) {
      err = Wrap(err, "update local run status");
      closeRecordFailed(*client, env.ctx, runID, err);
      return err;
    }
  }
  auto spool = newLocalRunMessageSpoolForCommand(env.env, opts.Profile, opts.ConfigPath);
  if (!spool) {
    closeRecordFailed(*client, env.ctx, runID, spool.error());
    return spool.error();
  }
  auto verbs = std::make_shared<apiClientVerbs>(client);
  // What killed runs left in the temporary directory (tokens, hook secrets) goes first.
  {
    std::string tmp = env.env.Get("TMPDIR");
    (void)sweepDeadRunFolders(HasPrefix(tmp, "/") ? tmp : "/tmp");
  }

  // Earlier runs' undelivered messages go out beside this run; the sync ends with the
  // command at the latest.
  auto [syncCtx, stopSync] = WithCancel(env.ctx);
  std::jthread syncer([ctx = syncCtx, verbs, spool = *spool] {
    SetThreadName("spool sync");
    (void)syncPendingLocalRunSpool(ctx, verbs.get(), spool.get(), "");
  });

  env.Err() << "Tavix local run " << SanitizeTerminalText(runID) << " started.\n";
  env.Err().flush();

  localRunReporter reporter = newLocalRunReporterWithOptions(verbs, runID, *spool, 128, resolvers.drainTime,
                                                             localRunMessageRetryBackoffs());
  std::ostream* errStream = &env.Err();
  reporter.setStderr([errStream](std::string_view text) {
    *errStream << text;
    errStream->flush();
  });
  localRunUsageReporter usage = newLocalRunUsageReporter(verbs, runID, resolvers.usageDebounce);
  auto stopHeartbeat = startLocalRunHeartbeat(
      [client](const Context& ctx, const std::string& path, const OrderedJson& body) {
        return client->PatchJSON(ctx, path, body);
      },
      runID, resolvers.heartbeatInterval);

  auto started = std::chrono::steady_clock::now();
  localCLIEnv cenv;
  cenv.RunID = runID;
  cenv.IssueID = issueID;
  cenv.WorkspaceID = client->WorkspaceID;
  if (resolvers.serverURL) {
    auto url = resolvers.serverURL();
    cenv.ServerURL = url ? *url : client->BaseURL;
  } else {
    cenv.ServerURL = client->BaseURL;
  }
  if (resolvers.token) {
    auto token = resolvers.token();
    if (token) cenv.Token = *token;
  }
  cenv.Profile = opts.Profile;
  cenv.ConfigPath = opts.ConfigPath;
  cenv.BaseEnv = env.env.List();
  cenv.TerminalIn = resolvers.terminalIn;
  cenv.TerminalOut = resolvers.terminalOut;

  resetLocalRunInterrupt();
  ProviderResult result = executeLocalCLIForRun()(opts.Command, workDir, cliName, reporter, usage, cenv);
  // The agent ended because the user interrupted the run: the record keeps the
  // provider's code and error, the user is told in plain words and the command ends
  // as interrupted. An agent that still exited cleanly completed the run.
  const bool interrupted = localRunInterrupted() && (result.err || result.exitCode != 0);
  const std::string outcome = interrupted ? std::string("interrupted") : "exit " + std::to_string(shellExitCode(result));

  // From here on a termination signal (Ctrl-C at the silent end of a run whose server is
  // away, say) does not end the command where it stands: what is still to be sent goes
  // to the spool at once, with the result, and the command ends as the agent did.
  localRunEnd end(env.ctx, reporter, usage, resolvers.terminalIn, resolvers.terminalOut);
  end.drain();
  stopHeartbeat();

  auto elapsed = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::int64_t activeMs = reporter.ActiveMs();
  if (activeMs < 1) {
    env.Err() << "Local run finished in " << FormatDuration(elapsed) << " (" << outcome << ")\n";
  } else {
    env.Err() << "Local run finished in " << FormatDuration(elapsed) << " (active "
              << FormatDuration(std::chrono::milliseconds(activeMs)) << ", " << outcome << ")\n";
  }
  env.Err().flush();

  std::string status = result.err || result.exitCode != 0 ? "failed" : "completed";
  OrderedJson body{{"status", status},
                   {"exit_code", result.exitCode},
                   {"error", result.err ? result.err.Message() : std::string()}};
  if (activeMs > 0) body["active_ms"] = activeMs;
  // What the server could not take now is spooled for the next run or sync-pending.
  Error reportErr = end.report(*verbs, **spool, runID, body, env.Err(), [&syncer, &stop = stopSync] {
    stop();
    syncer.join();
  });
  localRunEnd::tellSpooled(**spool, runID, env.Err());
  if (reportErr) return Wrap(reportErr, "report local run result");
  // The summary has said "interrupted" already.
  if (interrupted) return cli::WithExitCode(cli::ExitInterrupted, cmdkit::ErrSilent());
  if (result.err) return result.err;
  if (result.exitCode != 0) return Errorf("local command exited with code {}", result.exitCode);
  return {};
}

}  // namespace tavix::localrun
