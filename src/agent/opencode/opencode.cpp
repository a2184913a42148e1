// Launching the OpenCode family: one child per turn in a process group of its own,
// its standard output read as event lines by the worker, its group stopped (SIGTERM,
// then SIGKILL after the grace) when the run's context ends first.
#include <chrono>
#include <string>

#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/diagnostics.h"
#include "agent/opencode/opencode.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

std::atomic<std::int64_t> opencodeTerminateGraceNanos{0};
std::atomic<std::int64_t> devecoTerminateGraceNanos{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr Duration kDefaultTerminateGrace = std::chrono::seconds(5);
constexpr Duration kWaitDelay = std::chrono::seconds(10);

Duration graceFrom(const std::atomic<std::int64_t>& nanos) {
  const std::int64_t n = nanos.load();
  return n > 0 ? Duration(std::chrono::nanoseconds(n)) : kDefaultTerminateGrace;
}

// What tells the two programs apart at launch.
struct familyTraits {
  opencodeFlavor flavor;
  const char* label;  // "opencode" or "deveco": program, log and error wording
  Duration grace;
};

struct familyRun : processRun {
  familyTraits traits;

  void work() {
    const auto start = Clock::now();
    LineReader lines([this](char* b, std::size_t n) { return proc->Stdout().Read(runCtx, b, n); },
                     kStreamLineInitialBuffer, kStreamLineMaxBytes);
    const bool openCode = traits.flavor == opencodeFlavor::OpenCode;
    eventResult ev = processOpencodeEvents(
        traits.flavor, [&lines] { return lines.Next(); }, *messages,
        openCode ? opts.TraceCallback : TraceCallback(), log);
    // After a read error the child may still be writing into a pipe nobody drains:
    // stop it rather than wait for it.
    if (ev.status == "failed" && HasPrefix(ev.errMsg, "stdout read error: ")) proc->Stop();
    const tavix::Error exitErr = proc->Wait();
    const auto duration = Clock::now() - start;

    const std::string label = traits.label;
    agent::Result result;
    result.Status = ev.status;
    result.Error = ev.errMsg;
    if (!settleProcessRun(runCtx, exitErr, label, opts.Timeout, result.Status, result.Error) && exitErr &&
        ev.noTerminalSignal) {
      result.Status = "failed";
      result.Error = ev.errMsg + "; " + label + " exited with error: " + exitErr.Message();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    log.Info(label + " finished", {{"pid", proc->Pid()}, {"status", result.Status}, {"duration", ms}});
    if (tokenUsageHasTokens(ev.usage)) result.Usage[opts.Model.empty() ? "unknown" : opts.Model] = ev.usage;
    result.Output = ev.output;
    result.DurationMs = ms.count();
    result.SessionID = ev.sessionID;
    finishProcessRun(*this, std::move(result));
  }
};

tavix::Result<std::shared_ptr<Session>> launch(const familyTraits& traits, const Config& cfg, const Context& ctx,
                                              ExecOptions opts, std::vector<std::string> args,
                                              std::vector<std::string> env, const std::string& resolved) {
  auto run = std::make_shared<familyRun>();
  run->traits = traits;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->opts = std::move(opts);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->opts.Timeout);
  const std::string label = traits.label;
  const tavix::Logger& log = run->log;
  log.Info("agent command", {{"exec", resolved}, {"args", formatAgentArgs(args)}});

  std::vector<std::shared_ptr<Writer>> sinks = {std::make_shared<logWriter>(log, "[" + label + ":stderr] ")};
  if (traits.flavor == opencodeFlavor::OpenCode && run->opts.TraceCallback) {
    sinks.push_back(newTraceWriter("raw_stderr", run->opts.TraceCallback));
  }
  agentProcessSpec spec;
  spec.program = resolved;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.dir = run->opts.Cwd;
  spec.stderrSink = std::make_shared<multiWriter>(std::move(sinks));
  spec.killGrace = traits.grace;
  spec.waitDelay = kWaitDelay;
  // Nothing is written to the program's input: the prompt is its last argument.
  return startProcessRun(run, spec, label, label + " started", [run] { run->work(); });
}

// The environment both programs get: the configured one, then PWD for the working
// directory (later entries win in the child).
std::vector<std::string> familyEnv(const Config& cfg, const ExecOptions& opts) {
  std::vector<std::string> env = buildEnv(cfg.Env, cfg.EnvUnset);
  if (!opts.Cwd.empty()) env.push_back("PWD=" + opts.Cwd);
  return env;
}

// Options both command lines share, after the permission flag.
void appendCommonArgs(std::vector<std::string>& args, const ExecOptions& opts, bool withSystemPrompt,
                      const char* label, const tavix::Logger& log) {
  if (!opts.Cwd.empty()) args.insert(args.end(), {"--dir", opts.Cwd});
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.ThinkingLevel.empty()) args.insert(args.end(), {"--variant", opts.ThinkingLevel});
  if (withSystemPrompt && !opts.SystemPrompt.empty()) args.insert(args.end(), {"--prompt", opts.SystemPrompt});
  if (opts.MaxTurns > 0) {
    log.Warn(std::string(label) + " does not support --max-turns; ignoring", {{"maxTurns", opts.MaxTurns}});
  }
  if (!opts.ResumeSessionID.empty()) args.insert(args.end(), {"--session", opts.ResumeSessionID});
}

tavix::Logger loggerOf(const Config& cfg) { return cfg.Logger ? *cfg.Logger : DefaultLogger(); }

}  // namespace

Duration opencodeTerminateGrace() { return graceFrom(opencodeTerminateGraceNanos); }
Duration devecoTerminateGrace() { return graceFrom(devecoTerminateGraceNanos); }

std::vector<std::string> opencodeBackend::buildRunArgs(const std::string& prompt, const ExecOptions& opts) const {
  const tavix::Logger log = loggerOf(cfg);
  std::vector<std::string> args = {"run", "--format", "json"};
  // Permissions are skipped only where the user chose unattended runs. OpenCode has
  // no interactive approval protocol, so "prompt" cannot be honoured as asked: it runs
  // under OpenCode's own permission rules, as "deny" does, and says so.
  const std::string& policy = opts.ApprovalPolicy;
  if (policy.empty() || policy == "auto") {
    args.push_back("--dangerously-skip-permissions");
  } else if (policy == "deny") {
    log.Info("opencode running in deny mode; commands will be blocked by internal permission rules");
  } else if (policy == "prompt") {
    log.Warn("opencode approval degraded: prompt mode runs as deny (no interactive approval protocol)");
    emitDisplayEvent(opts.TraceCallback, "approval_degraded", "OpenCode",
                     "prompt mode degraded to deny — no interactive approval protocol available");
  } else {
    log.Warn("opencode approval policy not recognised; running without skipping permissions",
             {{"approval_policy", policy}});
  }
  appendCommonArgs(args, opts, true, "opencode", log);
  std::vector<std::string> custom = filterCustomArgs(opts.CustomArgs, opencodeBlockedArgs(), log);
  args.insert(args.end(), custom.begin(), custom.end());
  args.push_back(prompt);
  return args;
}

tavix::Result<std::shared_ptr<Session>> opencodeBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                 ExecOptions opts) {
  auto resolved = resolveAgentExecutable("opencode", cfg.ExecutablePath, "opencode");
  if (!resolved) return Fail(resolved.error());
  // The configuration is checked before anything starts: a wrong entry refuses the
  // run with its own message.
  auto content = buildOpenCodeMCPConfigContent(hasManagedMcpConfig(opts.McpConfig) ? opts.McpConfig : "");
  if (!content) return Fail(content.error());
  std::vector<std::string> args = buildRunArgs(prompt, opts);
  std::vector<std::string> env = familyEnv(cfg, opts);
  if (!content->empty()) {
    if (cfg.Env.count("OPENCODE_CONFIG_CONTENT")) {
      loggerOf(cfg).Warn(
          "agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence and overrides it");
    }
    env.push_back("OPENCODE_CONFIG_CONTENT=" + *content);
  }
  return launch({opencodeFlavor::OpenCode, "opencode", opencodeTerminateGrace()}, cfg, ctx, std::move(opts),
                std::move(args), std::move(env), *resolved);
}

std::vector<std::string> devecoBackend::buildRunArgs(const std::string& prompt, const ExecOptions& opts) const {
  const tavix::Logger log = loggerOf(cfg);
  std::vector<std::string> args = {"run", "--format", "json"};
  // DevEco has no approval protocol of its own; permissions are skipped only for
  // unattended runs, never when the user asked for commands to be refused or asked.
  const std::string& policy = opts.ApprovalPolicy;
  if (policy.empty() || policy == "auto") {
    args.push_back("--dangerously-skip-permissions");
  } else {
    log.Info("deveco running without skipping permissions", {{"approval_policy", policy}});
  }
  appendCommonArgs(args, opts, false, "deveco", log);
  std::vector<std::string> custom = filterCustomArgs(opts.CustomArgs, devecoBlockedArgs(), log);
  args.insert(args.end(), custom.begin(), custom.end());
  args.push_back(prompt);
  return args;
}

tavix::Result<std::shared_ptr<Session>> devecoBackend::Execute(const Context& ctx, const std::string& prompt,
                                                               ExecOptions opts) {
  auto resolved = resolveAgentExecutable("deveco", cfg.ExecutablePath, "deveco");
  if (!resolved) return Fail(resolved.error());
  std::vector<std::string> args = buildRunArgs(prompt, opts);
  std::vector<std::string> env = familyEnv(cfg, opts);
  return launch({opencodeFlavor::DevEco, "deveco", devecoTerminateGrace()}, cfg, ctx, std::move(opts),
                std::move(args), std::move(env), *resolved);
}

}  // namespace tavix::agent
