#include "localrun/providers/plugin.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "localrun/discussion.h"
#include "localrun/pty_runner.h"
#include "localrun/reporter.h"
#include "localrun/run_end.h"
#include "localrun/usage.h"
#include "plugins/manifest.h"
#include "plugins/plugin_run.h"
#include "redact/redact.h"

namespace tavix::localrun {
namespace {

// A plugin as the discussion and the command's termination signal it: its process
// group (the plugin alone when it has none of its own), through the runner, which
// refuses once the plugin was reaped. The delayed kill is a thread of
// its own, ended and joined on destruction.
class pluginProcess final : public localRunProcess {
 public:
  explicit pluginProcess(plugins::PluginGroupSignaller signal) : signal_(std::move(signal)) {}
  ~pluginProcess() override {
    if (killer_.joinable()) {
      killer_.request_stop();
      killer_.join();
    }
  }
  bool SignalGroup(int sig) override { return signal_(sig); }
  void KillGroupLater(std::chrono::milliseconds delay) override {
    if (killer_.joinable()) return;
    killer_ = std::jthread([this, delay](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, st, delay, [] { return false; }) && !st.stop_requested()) signal_(SIGKILL);
    });
  }

 private:
  plugins::PluginGroupSignaller signal_;
  std::jthread killer_;
};

// The command's own termination while a plugin runs: SIGINT, SIGTERM or SIGHUP to
// this process stop the plugin (SIGTERM, and SIGCONT for one paused under the wizard;
// SIGKILL after the grace) instead of ending this process, so the run ends as it does
// when its plugin ends: the terminal's modes put back, the run's record closed. A
// signal that comes before the plugin runs stops it as soon as it does.
class pluginTermination {
 public:
  pluginTermination() : stopRelay_(relayTerminationSignals([this](int sig) { onSignal(sig); })) {}
  ~pluginTermination() { stopRelay(); }
  // The plugin's signaller from its start; an empty one once the plugin is let go
  // (which also ends a delayed kill).
  void attach(plugins::PluginGroupSignaller signal) {
    std::lock_guard lock(mu_);
    plugin_.reset();
    if (!signal) return;
    plugin_ = std::make_unique<pluginProcess>(std::move(signal));
    if (sig_ != 0) stopPlugin();
  }
  void stopRelay() {
    if (stopRelay_) std::exchange(stopRelay_, nullptr)();
  }
  // The first termination signal received, else 0.
  int received() {
    std::lock_guard lock(mu_);
    return sig_;
  }

 private:
  void onSignal(int sig) {
    std::lock_guard lock(mu_);
    if (sig_ == 0) sig_ = sig;
    stopPlugin();
  }
  void stopPlugin() {  // under mu_
    if (!plugin_) return;
    terminateLocalRunProcess(plugin_.get());
    (void)plugin_->SignalGroup(SIGCONT);
  }

  std::mutex mu_;
  std::unique_ptr<pluginProcess> plugin_;
  int sig_ = 0;
  std::function<void()> stopRelay_;
};

// The run's result once the command was told to end: the exit status a shell expects
// of a process that signal ended.
ProviderResult terminatedResult(plugins::PluginRunResult r, int sig) {
  if (sig == 0) return {r.exitCode, r.err};
  ExitStatus status;
  status.termSignal = sig;
  Error err = r.err ? r.err : NewError(status.String());
  return {r.exitCode, cli::WithExitCode(128 + sig, std::move(err))};
}

}  // namespace

std::string localRunPluginControlPrefix(std::string_view protocol) {
  return HasPrefix(TrimSpace(protocol), "pellumo-") ? "PELLUMO " : "TAVIX ";
}

Error writeLocalRunPluginHandoffDecision(localDiscussionController* controller, const plugins::localRunPluginEvent& ev,
                                         std::string_view prefix) {
  std::string requestID = TrimSpace(ev.RequestID);
  if (requestID.empty()) return NewError("provider handoff_ready event requires request_id");
  std::string mode = TrimSpace(ev.Mode);
  if (mode != "current_context" && mode != "native_clear") {
    return Errorf("provider handoff_ready event has invalid mode {}", Quote(mode));
  }
  std::uint64_t seq = controller->providerOutputSequence();
  Error handoff = controller->requestNativeHandoffWithOptions(mode, false);
  localDiscussionIssueRef issue = controller->createdIssue();
  // A sorted object: its keys are written in bytewise order.
  Json decision = Json::object();
  decision["accepted"] = !handoff;
  decision["event"] = "handoff_decision";
  decision["mode"] = mode;
  decision["request_id"] = requestID;
  if (handoff) {
    decision["error"] =
        controller->isNativeCancelled(handoff) ? std::string("Issue creation was cancelled") : redact::Text(handoff.Message());
  } else {
    decision["issue_id"] = issue.IssueID;
    decision["issue_key"] = issue.IssueKey;
    decision["run_id"] = issue.RunID;
  }
  std::string frame = "\x1e" + std::string(prefix) + decision.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  Error write = controller->writePTYResult(frame);
  if (handoff || write) controller->terminateProvider();
  if (write) return Wrap(write, "write plugin handoff_decision");
  if (!handoff) controller->scheduleIssueCreatedNoticeAfterProviderOutput(seq);
  return Error();
}

ProviderResult pluginLocalRunProvider::Run(const std::vector<std::string>& args, const std::string& cwd,
                                           const localCLIEnv& env, const localRunReporter& reporter,
                                           const localRunUsageReporter& usage) {
  plugins::PluginRunOptions opts;
  opts.args = args;
  opts.cwd = cwd;
  opts.runEnv = localCLIProcessEnv(env.BaseEnv, env);
  opts.stdinFd = env.TerminalIn;
  opts.sinks.message = [&reporter](plugins::localRunPluginMessage m) {
    reporter.Post(localCLIMessage{std::move(m.Type), std::move(m.Tool), std::move(m.Content), std::move(m.Input),
                                  std::move(m.Output), std::move(m.Source), std::move(m.SourceKey)});
  };
  opts.sinks.usage = [&usage](const localCLIUsage& u) { usage.Report(u); };
  // Termination signals are taken before the terminal goes raw and given back after
  // its modes are restored.
  pluginTermination termination;
  opts.started = [&termination](plugins::PluginGroupSignaller signal) { termination.attach(std::move(signal)); };
  localDiscussionController* controller = env.DiscussionController;
  if (!controller) {
    plugins::PluginRunResult r = plugins::runLocalRunPluginProvider(plugin_, opts);
    termination.stopRelay();
    const int sig = termination.received();
    if (sig == SIGINT) endEchoedInterrupt(env.TerminalIn, env.TerminalOut);
    // Outside a discussion nothing of ours stops the plugin: a signal that ended it is
    // the run's outcome, as a shell reports it. (In a discussion the controller may
    // stop it on purpose.)
    return terminatedResult(std::move(r), sig != 0 ? sig : r.termSignal);
  }

  // In a discussion the user's keys go through the controller into the plugin's own
  // input pipe, which also carries the hand-off decisions.
  auto restore = makeStdinRaw(env.TerminalIn);
  if (!restore) return {1, restore.error()};
  std::string prefix = localRunPluginControlPrefix(plugin_.manifest.Protocol);
  std::unique_ptr<pluginProcess> process;
  std::jthread pump;
  opts.mediate = [&](int inputFd, plugins::PluginGroupSignaller signal) -> std::function<void()> {
    process = std::make_unique<pluginProcess>(std::move(signal));
    controller->setPluginControlPrefix(prefix);
    controller->attachPTY(inputFd, process.get());
    pump = std::jthread([controller] { controller->pumpInput(""); });
    return [&] {
      controller->detachPTY();
      if (pump.joinable()) pump.join();
    };
  };
  opts.sinks.session = [controller](const std::string& id) { controller->observeProviderSession(id); };
  if (plugins::localRunProviderProtocolVersion(plugin_.manifest.Protocol) == 2 &&
      plugins::localRunProviderDeclaresHandoff(plugin_.manifest)) {
    opts.sinks.handoff = [controller, prefix](const plugins::localRunPluginEvent& ev) {
      return writeLocalRunPluginHandoffDecision(controller, ev, prefix);
    };
  }
  plugins::PluginRunResult r = plugins::runLocalRunPluginProvider(plugin_, opts);
  if (pump.joinable()) {  // the plugin never ran to the end of its mediation
    controller->detachPTY();
    pump.join();
  }
  (*restore)();
  termination.stopRelay();
  return terminatedResult(std::move(r), termination.received());
}

}  // namespace tavix::localrun
