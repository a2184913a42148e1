/*
 * Installs the bridge command for the ZCode desktop app through a global npm install and then
 * locks the app's checkpoint directory against changes. runDependencyInstall drives the sequence:
 * it refuses other dependency names, runs the install, and hardens the directory only after the
 * install has succeeded. The install itself goes from the app bundle to npm, to the npm run and to
 * a check that the new command can be found, and stops at the first step that fails. Lookups and
 * processes go through two replaceable hooks of ZcodeBridge, whose methods are const and keep
 * nothing between calls.
 */
#include "daemon/jobs/ws_zcode_bridge.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/quote.h"
#include "base/strings.h"

namespace tavix::daemon {

namespace {

// stat follows symbolic links, so a link to a directory counts. Any stat error, such as a missing
// path or no permission, reads as false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Meant for a run already known to have failed: without a result it gives the error's message,
// otherwise the exit code or signal as text.
std::string ProcessFailure(const Result<ProcessResult>& r) {
  if (!r) return r.error().Message();
  return ExitStatus{r->exitCode, r->termSignal, false}.String();
}

}  // namespace

ShellResolved ZcodeBridge::shellLookup(const std::vector<std::string>& names) const {
  return loginShell ? loginShell(env, names) : resolveAgentsViaLoginShell(env, names);
}

Result<ProcessResult> ZcodeBridge::runProgram(const Context& ctx, const ProcessSpec& spec) const {
  return run ? run(ctx, spec) : RunProcess(ctx, spec);
}

std::string ZcodeBridge::zcodeDesktopAppBundlePath() const {
  std::vector<std::string> candidates = {"/Applications/ZCode.app"};
  // With HOME empty the path would become the relative "Applications/ZCode.app" and be tested
  // against the working directory, so that candidate is left out.
  std::string home = env.Get("HOME");
  if (!home.empty()) candidates.push_back((std::filesystem::path(home) / "Applications" / "ZCode.app").string());
  for (const std::string& c : candidates) {
    if (IsDir(c)) return c;
  }
  return {};
}

// Tries the direct lookup first and asks the login shell only on a miss. An entry with an empty
// path counts as not found.
bool ZcodeBridge::bridgeAvailable() const {
  if (resolveAgentExecutablePath(env, kZcodeBridgeCommand)) return true;
  ShellResolved found = shellLookup({std::string(kZcodeBridgeCommand)});
  auto it = found.find(std::string(kZcodeBridgeCommand));
  return it != found.end() && !it->second.empty();
}

// The login shell comes first, so its npm wins over a different one on the daemon's PATH, which is
// only the fallback.
Result<std::string> ZcodeBridge::resolveNpmViaLoginShell() const {
  ShellResolved found = shellLookup({"npm"});
  if (auto it = found.find("npm"); it != found.end() && !it->second.empty()) return it->second;
  if (Result<std::string> p = LookPathIn("npm", env.Get("PATH"))) return p;
  return Fail(Errorf("neither the login shell nor the daemon PATH can resolve {}", Quote("npm")));
}

ZcodeBridgeInstall ZcodeBridge::installZcodeBridge(const Context& ctx) const {
  if (zcodeDesktopAppBundlePath().empty()) {
    return {false, {},
            NewError("ZCode desktop app not found; install ZCode from its vendor and log in to it first")};
  }
  Result<std::string> npm = resolveNpmViaLoginShell();
  if (!npm) {
    return {false, {}, WithCause(fmt::format("npm not found: {} (is Node.js installed?)", npm.error().Message()), npm.error())};
  }
  ProcessSpec spec;
  spec.program = *npm;
  // Asks for one exact version in the form name@version, so a repeated install does not drift to a
  // newer release.
  spec.args = {"install", "-g", std::string(kZcodeBridgeCommand) + "@" + std::string(kZcodeBridgeVersion)};
  spec.timeout = kZcodeBridgeInstallTimeout;
  Result<ProcessResult> r = runProgram(ctx, spec);
  // A ProcessError still carries the output captured before the failure, which is kept for the
  // report; other errors leave both strings empty.
  std::string out, err;
  if (r) {
    out = r->out;
    err = r->err;
  } else if (const auto* pe = As<ProcessError>(r.error())) {
    out = pe->Partial().out;
    err = pe->Partial().err;
  }
  // The outer trim removes the joining newline when one side is empty: "added 1 package" with no
  // error output stays just that.
  std::string output = TrimSpace(TrimSpace(out) + "\n" + TrimSpace(err));
  if (!r || !r->Success()) return {false, output, Errorf("npm install failed: {}", ProcessFailure(r))};
  // A successful npm exit does not show that the command can be found, since npm's global bin
  // directory may be missing from PATH. The login shell is the second chance; failing both, the
  // install counts as failed although the package is there.
  bool onPath = static_cast<bool>(LookPathIn(kZcodeBridgeCommand, env.Get("PATH")));
  if (!onPath) {
    ShellResolved found = shellLookup({std::string(kZcodeBridgeCommand)});
    auto it = found.find(std::string(kZcodeBridgeCommand));
    onPath = it != found.end() && !it->second.empty();
  }
  if (!onPath) {
    return {false, output,
            Errorf("installed but {} is still not resolvable; restart the daemon after checking your npm global bin dir",
                   Quote(kZcodeBridgeCommand))};
  }
  return {true, output, {}};
}

Result<std::string> ZcodeBridge::zcodeCheckpointsDir() const {
  std::string home = env.Get("HOME");
  // A HOME of only blanks is rejected too, but a usable value goes into the path untrimmed.
  if (TrimSpace(home).empty()) return Fail(NewError("home directory unknown"));
  return (std::filesystem::path(home) / ".zcode" / "v2" / "checkpoints").string();
}

std::string ZcodeBridge::hardenZcodeCheckpointsIn(const Context& ctx, const std::string& dir) const {
  if (!IsDir(dir)) {
    // The flag needs an existing target, so a missing directory is created first, parents
    // included. The mode is set explicitly because the umask may have narrowed it.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "failed (mkdir: " + ec.message() + ")";
    ::chmod(dir.c_str(), 0755);
  }
  ProcessSpec spec;
  spec.program = "/usr/bin/chflags";
  // uchg is the user immutable flag of macOS: while it is set, entries cannot be added to, removed
  // from or renamed in the directory. It is applied to the directory itself, not recursively.
  spec.args = {"uchg", dir};
  Result<ProcessResult> r = runProgram(ctx, spec);
  if (!r || !r->Success()) {
    std::string out = r ? TrimSpace(r->out + r->err) : r.error().Message();
    return "failed (chflags: " + out + ")";
  }
  return "locked (uchg)";
}

std::string ZcodeBridge::hardenZcodeCheckpoints(const Context& ctx) const {
  Result<std::string> dir = zcodeCheckpointsDir();
  if (!dir) return "skipped (no home directory)";
  return hardenZcodeCheckpointsIn(ctx, *dir);
}

OrderedJson runDependencyInstall(const Context& ctx, const ZcodeBridge& bridge, std::string_view dependency,
                                 const Logger& log) {
  if (dependency != kZcodeBridgeCommand) {
    return {{"status", "failed"}, {"error", fmt::format("this daemon build cannot install dependency {}", Quote(dependency))}};
  }
  ZcodeBridgeInstall r = bridge.installZcodeBridge(ctx);
  if (r.err) {
    log.Warn("dependency install failed", {{"dependency", std::string(dependency)}, {"error", r.err}});
    std::string text = r.err.Message();
    // npm's output follows the message on a new line, so the server's error text shows the cause
    // as well.
    if (!r.output.empty()) text += "\n" + r.output;
    return {{"status", "failed"}, {"error", text}};
  }
  log.Info("dependency installed", {{"dependency", std::string(dependency)}, {"output", r.output}});
  // The outcome is only text for the result: a lock that failed or was skipped still leaves the
  // install "completed".
  const std::string hardening = bridge.hardenZcodeCheckpoints(ctx);
  log.Info("zcode checkpoints hardening", {{"result", hardening}});
  return {{"status", "completed"}, {"hardening", hardening}};
}

}  // namespace tavix::daemon
