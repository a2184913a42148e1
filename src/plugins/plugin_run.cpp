#include "plugins/plugin_run.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "plugins/store.h"

namespace tavix::plugins {

std::vector<std::string> localRunPluginProcessEnv(const std::vector<std::string>& runEnv,
                                                  const std::vector<std::string>& args,
                                                  const localRunPluginProvider& provider) {
  Env env = Env::FromList(runEnv);
  auto both = [&env](std::string_view suffix, std::string_view value) {
    env.Set("TAVIX_" + std::string(suffix), value);
    env.Set("PELLUMO_" + std::string(suffix), value);
  };
  both("LOCALRUN_PROVIDER_NAME", provider.Name());
  both("LOCALRUN_PROVIDER_PROTOCOL", TrimSpace(provider.manifest.Protocol));
  if (!args.empty()) {
    both("LOCALRUN_PROVIDER_ORIGINAL_COMMAND", args.front());
    both("LOCALRUN_PROVIDER_ORIGINAL_ARGS", MarshalGo(Json(args)));
  }
  return RunEnvironment(provider.manifestPath, env.List());
}

namespace {

// Closes the plugin's output, then SIGTERM; SIGKILL when it is still there after the
// grace.
void endPlugin(Subprocess& proc, Duration grace) {
  proc.CloseStdout();
  (void)proc.Signal(SIGTERM);
  auto [ctx, cancel] = WithTimeout(Context::Background(), grace);
  if (!proc.WaitExit(ctx)) (void)proc.Signal(SIGKILL);
  cancel();
}

// The bytes waiting in the pipe; 0 when that cannot be told.
std::size_t pendingBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// Reads what the pipe holds without waiting (its end is non-blocking); 0 once it is
// empty.
Result<std::size_t> readWaiting(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(ErrnoErr(errno));
  }
}

// Nothing of a run outlives this process, not even when it is killed outright: a
// small watcher (in a group of its own, so the terminal's keys do not reach it) reads
// a pipe whose only writer is this process, and when that ends it kills the plugin's
// group, or the plugin alone when it shares this process's group (the job's, which
// the shell may give other programs of a pipeline). It is ended before the plugin is
// reaped, so its kill can never meet a reused id.
class pluginWatcher {
 public:
  pluginWatcher(pid_t pid, bool ownGroup) {
    SubprocessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "read -r _; kill -s KILL -- \"$1\" 2>/dev/null", "tavix-plugin-watch",
                 std::to_string(ownGroup ? -pid : pid)};
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    spec.stdinMode = Stdio::Pipe();
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    spec.ownProcessGroup = true;
    if (auto w = Subprocess::Start(spec)) watcher_.emplace(std::move(*w));
  }
  pluginWatcher(const pluginWatcher&) = delete;
  pluginWatcher& operator=(const pluginWatcher&) = delete;
  ~pluginWatcher() { Stop(); }
  void Stop() {
    if (!watcher_) return;
    (void)watcher_->Signal(SIGKILL);
    (void)watcher_->Wait(Context::Background());
    watcher_.reset();
  }

 private:
  std::optional<Subprocess> watcher_;
};

}  // namespace

PluginRunResult runLocalRunPluginProvider(const localRunPluginProvider& provider, const PluginRunOptions& opts) {
  if (opts.args.empty()) return {1, 0, NewError("missing localrun plugin command")};
  if (provider.commandPath.empty()) {
    return {1, 0, Errorf("localrun provider {} has no resolved command", Quote(provider.Name()))};
  }
  SubprocessSpec spec;
  spec.program = provider.commandPath;
  spec.args.assign(opts.args.begin() + 1, opts.args.end());
  spec.env = localRunPluginProcessEnv(opts.runEnv, opts.args, provider);
  spec.dir = opts.cwd;
  bool mediated = static_cast<bool>(opts.mediate);
  spec.stdinMode = mediated ? Stdio::Pipe() : Stdio::Fd(opts.stdinFd);
  spec.stdoutMode = Stdio::Pipe();
  spec.stderrMode = Stdio::Inherit();
  // A plugin that reads the user's terminal directly stays in the terminal's
  // foreground group (a group of its own would be stopped on its first read); one
  // whose input is mediated gets a group of its own, which pausing it stops whole.
  spec.ownProcessGroup = mediated;
  spec.killGrace = opts.stopGrace;
  auto started = Subprocess::Start(spec);
  if (!started) return {1, 0, Wrapf(started.error(), "start localrun provider {}", Quote(provider.Name()))};
  Subprocess proc = std::move(*started);
  pluginWatcher watcher(proc.Pid(), mediated);

  struct startedHook {
    const std::function<void(PluginGroupSignaller)>& hook;
    ~startedHook() {
      if (hook) hook(nullptr);
    }
  } lettingGo{opts.started};
  if (opts.started) opts.started([&proc](int sig) { return !proc.SignalGroup(sig); });
  std::function<void()> endMediation;
  if (mediated) {
    endMediation = opts.mediate(proc.StdinFd(), [&proc](int sig) { return !proc.SignalGroup(sig); });
  }
  // A child the plugin left behind may hold its output open for good: once the plugin
  // itself has ended and the grace has passed, what the pipe holds then is read and
  // the output counts as ended.
  auto [readCtx, stopReading] = WithCancel(Context::Background());
  auto [watchCtx, endWatch] = WithCancel(Context::Background());
  std::jthread exitWatch([&proc, watchCtx = watchCtx, stopReading = stopReading, grace = opts.outputGrace] {
    if (proc.WaitExit(watchCtx) && !SleepContext(watchCtx, grace)) stopReading();
  });
  Error scanErr = scanLocalRunPluginEvents(
      [&proc, readCtx = readCtx, left = std::optional<std::size_t>()](char* buf,
                                                                      std::size_t n) mutable -> Result<std::size_t> {
        if (!readCtx.Done()) {
          auto got = proc.ReadStdout(readCtx, buf, n);
          if (got || !readCtx.Done()) return got;
        }
        // What the pipe holds when the grace ends is taken, whole writes as they were
        // made; what a child writes after that is not.
        if (!left) left = pendingBytes(proc.StdoutFd());
        if (*left == 0) return 0;
        auto got = readWaiting(proc.StdoutFd(), buf, std::min(n, *left));
        if (got) *left = *got == 0 ? 0 : *left - *got;
        return got;
      },
      opts.sinks);
  endWatch();
  exitWatch.join();
  stopReading();
  if (scanErr) endPlugin(proc, opts.stopGrace);
  if (endMediation) {
    (void)proc.WaitExit(Context::Background());
    endMediation();
  }

  (void)proc.WaitExit(Context::Background());
  watcher.Stop();
  auto status = proc.Wait(Context::Background());
  if (scanErr) return {1, 0, scanErr};
  if (!status) return {1, 0, status.error()};
  return {status->exitCode, status->termSignal, {}};
}

}  // namespace tavix::plugins
