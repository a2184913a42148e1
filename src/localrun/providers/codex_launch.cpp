/*
 * Runs a Codex terminal session against an app-server that is private to the run.
 * executeCodexRemoteCLI checks the user's arguments, builds the environment and config for both
 * processes, makes a temporary folder for the token, starts the app-server, puts a proxy in front
 * of it and runs the terminal program in a pseudo-terminal pointed at that proxy. Two reader
 * threads scan the app-server's output for its listening line and hand the address to the starting
 * thread through mu_ and cv_. Teardown goes in a fixed order: terminal, proxy, app-server, folder.
 */
#include "localrun/providers/codex_launch.h"

#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/codex/shell_env.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/secret.h"
#include "base/strings.h"
#include "localrun/child_env.h"
#include "localrun/leftovers.h"
#include "localrun/providers/claude_launch.h"
#include "localrun/providers/codex_proxy.h"
#include "localrun/pty_runner.h"
#include "net/websocket.h"

namespace tavix::localrun {

namespace {

using namespace std::chrono_literals;

// What the app-server prints once its listener is bound.
const re2::RE2& listeningLineRe() {
  static const re2::RE2 re(R"(listening on:\s*(ws://127\.0\.0\.1:[0-9]+)\b)");
  return re;
}

constexpr std::size_t kMaxLine = 4096;

std::string preIssueParagraph() {
  return "This starts as a pre-Issue discussion. Discuss and refine the request normally, then "
         "produce a complete "
         "proposed plan. The user can promote that exact visible plan to an Issue with "
         "`/tavixcreateissue` or with "
         "Codex's native implement-plan action. If the host later submits the exact implement-plan "
         "action, the "
         "Issue and LocalRun have already been bound: implement directly from the conversation or "
         "supplied plan, "
         "and do not fetch the Issue merely to reconstruct context.";
}

}  // namespace

Error validateCodexRemoteArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "--remote" || HasPrefix(a, "--remote=")) {
      return Errorf("tavix manages Codex --remote automatically; remove {} from the command", a);
    }
    if ((a == "-c" || a == "--config") && next &&
        codexConfigOverridesManagedLocalRunPolicy(*next)) {
      return Errorf(
          "tavix manages Codex local-run environment policy automatically; remove the conflicting "
          "{} override",
          a);
    }
    if ((HasPrefix(a, "-c") && a.size() > 2) || HasPrefix(a, "--config=")) {
      // -ckey=v, -c=key=v and --config=key=v all carry key=v.
      const bool long_ = HasPrefix(a, "--config=");
      // 9 is the length of "--config=" and 2 that of "-c". For -c=k=v the cut leaves "=k=v" and
      // the next step drops the first "=", giving k=v as for the other forms.
      std::string inlineOverride = a.substr(long_ ? 9 : 2);
      if (!long_ && HasPrefix(inlineOverride, "=")) inlineOverride.erase(0, 1);
      if (codexConfigOverridesManagedLocalRunPolicy(inlineOverride)) {
        return NewError(
            "tavix manages Codex local-run environment policy automatically; remove the "
            "conflicting config override");
      }
    }
    if ((a == "--enable" && next && TrimSpace(*next) == "shell_snapshot") ||
        (HasPrefix(a, "--enable=") &&
         TrimSpace(std::string_view(a).substr(9)) == "shell_snapshot")) {
      return NewError(
          "tavix manages Codex shell_snapshot automatically; remove the conflicting --enable flag");
    }
    if (a == "app-server") return NewError("tavix run manages codex app-server automatically");
    if (a == "exec" || a == "review") {
      return Errorf(
          "tavix run supports interactive Codex sessions only; use codex {} outside tavix run", a);
    }
  }
  return {};
}

Result<codexLocalRunLaunch> newCodexLocalRunLaunch(const std::vector<std::string>& cliEnv,
                                                   const localCLIEnv& env) {
  codexLocalRunLaunch out;
  out.processEnv = localCLIProcessEnv(cliEnv, env);
  const std::map<std::string, std::string> explicitEnv = localCLIExplicitEnv(env);
  // One list feeds both the command-line override and the JSON config, so the policy given to the
  // processes and the one forced into thread requests agree.
  std::vector<std::string> allow =
      agent::codexShellEnvAllowlist(out.processEnv, &explicitEnv, false);
  auto override = agent::CodexShellEnvPolicyOverride(allow);
  if (!override)
    return Fail(Wrap(override.error(), "render Codex shell environment policy override"));
  out.shellEnvPolicyOverride = *override;
  out.managedConfig =
      Json{{"shell_environment_policy",
            Json{{"inherit", "all"}, {"ignore_default_excludes", true}, {"include_only", allow}}},
           {"features", Json{{"shell_snapshot", false}}}};
  return out;
}

std::string codexLocalRunSystemPrompt(const std::string& issueID) {
  return localRunIssueContextPrompt(issueID, preIssueParagraph());
}

// The limit is tested before the append, so the buffer can end above it: 16383 bytes held plus a
// 4096-byte chunk makes 20479. The full chunk size is returned even when the chunk is dropped.
std::size_t limitedBuffer::Write(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (buf_.size() < kLimit) buf_.append(chunk);
  return chunk.size();
}

std::string limitedBuffer::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

// --- the sidecar ------------------------------------------------------------------------

void codexSidecar::readStream(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    auto n = ReadFd(readCtx_, fd, chunk, sizeof chunk);
    if (!n || *n == 0) break;
    std::string_view got(chunk, *n);
    output_.Write(got);
    for (char c : got) {
      if (c != '\n') {
        if (line.size() < kMaxLine) line.push_back(c);
        continue;
      }
      std::string addr;
      // Tested only at a newline, so a chunk that ends inside the port is not mistaken for the
      // full address: ":41" followed by "234" and a newline gives port 41234.
      if (re2::RE2::PartialMatch(line, listeningLineRe(), &addr)) {
        std::lock_guard lk(mu_);
        if (address_.empty()) address_ = addr;
        cv_.notify_all();
      }
      line.clear();
    }
  }
  std::lock_guard lk(mu_);
  // Once both readers are done the count is 0, which wakes attempt at once instead of leaving it
  // to wait out the deadline.
  --streamsOpen_;
  cv_.notify_all();
}

void codexSidecar::startWatcher() {
  if (!proc_) return;
  // The sidecar leads its own process group, so its pid is also the group id. For pid 4321 the
  // shell runs kill on -4321, and the "--" keeps that negative number from being read as an
  // option.
  SubprocessSpec spec;
  spec.program = "/bin/sh";
  // `read` returns at the end of its input, which comes when this process is gone.
  spec.args = {"-c", "read -r _; kill -s KILL -- -\"$1\" 2>/dev/null", "tavix-codex-watch",
               std::to_string(proc_->Pid())};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.stdinMode = Stdio::Pipe();
  spec.stdoutMode = Stdio::Null();
  spec.stderrMode = Stdio::Null();
  spec.ownProcessGroup = true;
  auto w = Subprocess::Start(spec);
  if (w) watcher_.emplace(std::move(*w));
}

void codexSidecar::stopWatcher() {
  // Gone before the sidecar is reaped, so its kill can never meet a reused group id.
  if (!watcher_) return;
  (void)watcher_->Signal(SIGKILL);
  (void)watcher_->Wait(Context::Background());
  // Released last: if its input ended while the shell was alive, the shell would kill the
  // sidecar's group.
  watcher_.reset();
}

// Runs once; later calls, the destructor's included, return at once. stopped_ has no lock, so
// calls must not overlap. The order matters: watcher, process, readers, then the process handle
// whose descriptors the readers use.
void codexSidecar::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopWatcher();
  if (proc_) {
    (void)proc_->SignalGroup(SIGTERM);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    if (!proc_->WaitExit(ctx)) {
      (void)proc_->SignalGroup(SIGKILL);
      proc_->WaitExit(Context::Background());
    }
    cancel();
    (void)proc_->Wait(Context::Background());
  }
  // A descendant that still holds the pipe open would keep the readers from seeing its end, and
  // the join below would hang without this cancel.
  if (stopReading_) stopReading_();
  readers_.clear();  // joins
  proc_.reset();     // what is left of the group goes with it
}

// The reader threads hold a bare pointer to this object, so they have to be joined before its
// members are destroyed.
codexSidecar::~codexSidecar() { Stop(); }

void stopCodexSidecarCommand(codexSidecar* sidecar) {
  if (sidecar) sidecar->Stop();
}

// The deadline is looked at only after a failed dial, so a limit of zero still gives one try, and
// a dial begun just before the deadline may run on for its own 2 s handshake limit. With an empty
// token no Authorization header is sent.
Error waitForWebSocket(const std::string& url, const std::string& token, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    net::WebSocketDialOptions dial;
    if (!token.empty()) dial.headers.Set("Authorization", "Bearer " + token);
    dial.env = Env();
    dial.handshake_timeout = 2s;
    auto ws = net::DialWebSocket(Context::Background(), url, dial);
    if (ws) {
      (*ws)->Close();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) return ws.error();
    std::this_thread::sleep_for(50ms);
  }
}

class codexSidecarStarter {
 public:
  // One attempt: start, wait for the reported address, then for a handshake with the
  // token. The sidecar is returned either way; `err` tells whether it came up.
  static std::unique_ptr<codexSidecar> attempt(const std::string& exe, const std::string& cwd,
                                               const codexLocalRunLaunch& launch,
                                               const std::string& tokenFile,
                                               const std::string& token, Duration limit,
                                               Error& err) {
    auto s = std::unique_ptr<codexSidecar>(new codexSidecar());
    s->token_ = token;
    SubprocessSpec spec;
    spec.program = exe;
    // Port 0 lets the system choose a free port, which is why the address has to be read from the
    // output. The token is passed as a file path, so it does not show in the process list.
    spec.args = {"-c",
                 "shell_environment_policy=" + launch.shellEnvPolicyOverride,
                 "-c",
                 "features.shell_snapshot=false",
                 "app-server",
                 "--listen",
                 "ws://127.0.0.1:0",
                 "--ws-auth",
                 "capability-token",
                 "--ws-token-file",
                 tokenFile};
    spec.env = launch.processEnv;
    spec.dir = cwd;
    spec.stdinMode = Stdio::Null();
    spec.stdoutMode = Stdio::Pipe();
    spec.stderrMode = Stdio::Pipe();
    spec.ownProcessGroup = true;
    auto proc = Subprocess::Start(spec);
    if (!proc) {
      err = proc.error();
      s->stopped_ = true;
      return s;
    }
    s->proc_.emplace(std::move(*proc));
    // Started before the wait for the address, so a run killed during start-up is covered too.
    s->startWatcher();
    std::tie(s->readCtx_, s->stopReading_) = WithCancel(Context::Background());
    // Set before the threads exist, because each of them takes one off when it ends.
    s->streamsOpen_ = 2;
    codexSidecar* raw = s.get();
    int outFd = s->proc_->StdoutFd(), errFd = s->proc_->StderrFd();
    s->readers_.emplace_back([raw, outFd] { raw->readStream(outFd); });
    s->readers_.emplace_back([raw, errFd] { raw->readStream(errFd); });

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string address;
    {
      std::unique_lock lk(s->mu_);
      // One closed stream is not enough to give up, as the address may still come on the other.
      s->cv_.wait_until(lk, deadline, [&] { return !s->address_.empty() || s->streamsOpen_ == 0; });
      address = s->address_;
    }
    if (address.empty()) {
      err = s->streamsOpen_ == 0
                ? NewError("codex app-server exited before it reported its address")
                : NewError("codex app-server did not report its address in time");
      return s;
    }
    s->url_ = address;
    // Both waits share one limit: if the address takes 1.2 s of 5 s, the handshake has 3.8 s left.
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    err = waitForWebSocket(address, token, left > Duration::zero() ? left : Duration::zero());
    return s;
  }
};

Result<std::unique_ptr<codexSidecar>> startCodexAppServer(const std::string& exe,
                                                          const std::string& cwd,
                                                          const codexLocalRunLaunch& launch,
                                                          const std::string& tokenDir,
                                                          codexAppServerStart opts) {
  auto token = RandomHex(32);
  if (!token) return Fail(token.error());
  // All attempts share this token and file. It has to be written before the first start, because
  // the sidecar is given only its path.
  const std::string tokenFile = JoinPath(tokenDir, "app-server-token");
  if (Error err = WriteFileAtomic(tokenFile, *token, 0600)) return Fail(err);
  Error last;
  for (int i = 0; i < opts.attempts; ++i) {
    Error err;
    auto s =
        codexSidecarStarter::attempt(exe, cwd, launch, tokenFile, *token, opts.readyLimit, err);
    if (!err) return s;
    std::string out = TrimSpace(s->Output());
    stopCodexSidecarCommand(s.get());
    last = out.empty() ? err : Errorf("{}: {}", err.Message(), out);
  }
  // Reached with no error when attempts is 0 or less and the loop never ran.
  if (!last) last = NewError("codex app-server did not start");
  return Fail(Wrap(last, "start codex app-server"));
}

// --- the run ----------------------------------------------------------------------------

ProviderResult executeCodexRemoteCLI(const std::vector<std::string>& args, const std::string& cwd,
                                     const localRunReporter& reporter,
                                     const localRunUsageReporter& usage, const localCLIEnv& env) {
  if (args.empty()) return {1, NewError("missing local CLI command")};
  const std::vector<std::string> codexArgs(args.begin() + 1, args.end());
  if (Error err = validateCodexRemoteArgs(codexArgs)) return {1, err};
  auto launch = newCodexLocalRunLaunch(env.BaseEnv, env);
  if (!launch) return {1, launch.error()};
  Env base = Env::FromList(env.BaseEnv);
  // Searched in the PATH of the run's base environment; the one result serves for both the
  // app-server and the terminal program.
  auto exe = LookPathIn(args[0], base.Get("PATH"));
  if (!exe) return {1, exe.error()};

  std::string tmp = base.Get("TMPDIR");
  // A relative folder would be resolved against cwd by the sidecar, so anything but an absolute
  // path falls back to /tmp.
  if (tmp.empty() || !HasPrefix(tmp, "/")) tmp = "/tmp";
  std::string dir = JoinPath(tmp, std::string(kCodexRunDirPrefix) + "XXXXXX");
  // mkdtemp replaces the X's in dir itself and creates the folder for the owner only, so dir is
  // the real path from here on.
  if (!::mkdtemp(dir.data()))
    return {1, Errorf("create Codex run directory: {}", std::strerror(errno))};
  // Declared before the sidecar and the proxy, so on every return path it runs after both are
  // gone.
  ScopeExit removeDir([d = dir] {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  });
  // Should this run be killed, the next one removes the folder and its token.
  (void)markRunFolderOwner(dir);

  auto sidecar = startCodexAppServer(*exe, cwd, *launch, dir);
  if (!sidecar) return {1, sidecar.error()};
  // A second token, so the terminal program is not given the one that opens the app-server
  // directly.
  auto clientToken = RandomHex(32);
  if (!clientToken) return {1, clientToken.error()};

  codexRemoteProxyOptions po;
  po.upstreamURL = (*sidecar)->URL();
  po.upstreamToken = (*sidecar)->Token();
  po.clientToken = *clientToken;
  po.reporter = reporter;
  po.usageReporter = usage;
  po.developerInstructions = codexLocalRunSystemPrompt(env.IssueID);
  po.managedConfig = launch->managedConfig;
  po.controller = env.DiscussionController;
  auto proxy = newCodexRemoteProxy(std::move(po));
  if (!proxy) return {1, proxy.error()};

  std::vector<std::string> command = {*exe,
                                      "--remote",
                                      (*proxy)->URL(),
                                      "--remote-auth-token-env",
                                      kCodexRemoteTokenEnv,
                                      "-c",
                                      "shell_environment_policy=" + launch->shellEnvPolicyOverride,
                                      "-c",
                                      "features.shell_snapshot=false"};
  // The user's arguments come last, after the managed ones; validateCodexRemoteArgs has already
  // refused those it finds in conflict with them.
  command.insert(command.end(), codexArgs.begin(), codexArgs.end());
  // A copy: the entry added to it stays out of launch->processEnv, from which the allowlist was
  // made.
  std::vector<std::string> childEnv = launch->processEnv;
  childEnv.push_back(std::string(kCodexRemoteTokenEnv) + "=" + *clientToken);
  // Codex's closing hint repeats its command line; the proxy's address and the token's
  // variable die with this run, so the hint names neither: what is left ("codex
  // resume <session>") works from the user's shell.
  ProviderResult result = runLocalRunPTY(command, cwd, childEnv, "", env.DiscussionController,
                                         TerminalFds{env.TerminalIn, env.TerminalOut},
                                         {"--remote " + (*proxy)->URL() + " ",
                                          std::string("--remote-auth-token-env ") + kCodexRemoteTokenEnv + " "});
  (*proxy)->Close();
  stopCodexSidecarCommand(sidecar->get());
  return result;
}

ProviderResult codexLocalRunProvider::Run(const std::vector<std::string>& args,
                                          const std::string& cwd, const localCLIEnv& env,
                                          const localRunReporter& reporter,
                                          const localRunUsageReporter& usage) {
  return executeCodexRemoteCLI(args, cwd, reporter, usage, env);
}

}  // namespace tavix::localrun
