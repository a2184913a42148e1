/*
 * Tells whether brew manages the installation and upgrades it by running brew. The runner looks
 * brew up on a given PATH and starts it in one of two ways: standard output alone under a short
 * time limit, for the prefix query, or both streams through one pipe, for the upgrade. The install
 * test compares the executable's path with the prefix brew reports and then with the fixed list,
 * so it can still say yes when brew itself cannot be run.
 */
#include "selfupdate/brew.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::selfupdate {
namespace {

// `brew --prefix` only prints a path; it must not hold up an update check for long.
constexpr auto kPrefixTimeout = std::chrono::seconds(30);

// Brew links its programs into the prefix's bin directory, so an unresolved path would not show
// the Cellar. When resolving fails, the path is used as given.
std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

Result<BrewOutput> runCombined(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Wrap(ErrnoErr(errno), "pipe"));
  SubprocessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdoutMode = Stdio::Fd(fds[1]);
  spec.stderrMode = Stdio::Fd(fds[1]);
  // The parent's copy of the write end is closed right after the start, whether that worked or
  // not. While it stayed open, the read loop below would never see end of file.
  auto child = Subprocess::Start(spec);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return Fail(child.error());
  }
  BrewOutput out;
  char buf[8192];
  Error readErr;
  while (true) {
    auto n = ReadFd(ctx, fds[0], buf, sizeof buf);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    out.output.append(buf, *n);
  }
  ::close(fds[0]);
  // The child is waited for even after a failed read, so that it is not left behind; a failure to
  // wait is reported ahead of the read error.
  auto status = child->Wait(ctx);
  if (!status) return Fail(status.error());
  if (readErr) return Fail(readErr);
  out.status = *status;
  return out;
}

}  // namespace

BrewRunner SystemBrewRunner(std::string path) {
  return [path = std::move(path)](const Context& ctx, const std::vector<std::string>& args,
                                  bool combineStderr) -> Result<BrewOutput> {
    auto program = LookPathIn("brew", path);
    if (!program) return Fail(program.error());
    // This branch leaves before kPrefixTimeout is set, so an upgrade is not held to those 30
    // seconds.
    if (combineStderr) return runCombined(ctx, *program, args);
    ProcessSpec spec;
    spec.program = *program;
    spec.args = args;
    spec.timeout = kPrefixTimeout;
    auto r = RunProcess(ctx, spec);
    if (!r) return Fail(r.error());
    BrewOutput out;
    out.output = std::move(r->out);
    out.status.exitCode = r->exitCode;
    out.status.termSignal = r->termSignal;
    return out;
  };
}

bool IsBelowBrewCellar(std::string_view path, std::string_view prefix) {
  std::string p = TrimRight(prefix, "/");
  // With an empty prefix the test below would accept any path that begins with "/Cellar/".
  if (TrimSpace(prefix).empty()) return false;
  return HasPrefix(path, p + "/Cellar/");
}

std::string MatchKnownBrewPrefix(std::string_view path) {
  for (std::string_view prefix : kKnownBrewPrefixes) {
    if (IsBelowBrewCellar(path, prefix)) return std::string(prefix);
  }
  return "";
}

std::string GetBrewPrefix(const UpdateDeps& deps) {
  if (!deps.runBrew) return "";
  auto r = deps.runBrew(deps.ctx, {"--prefix"}, false);
  if (!r || !r->status.Success()) return "";
  return TrimSpace(r->output);
}

bool IsBrewInstall(const UpdateDeps& deps) {
  if (!deps.runningExecutable) return false;
  auto exe = deps.runningExecutable();
  if (!exe) return false;
  std::string path = resolveLinks(*exe);
  // A prefix outside the fixed list, such as "/srv/brew", is recognised only through brew's own
  // answer.
  if (std::string prefix = GetBrewPrefix(deps); !prefix.empty() && IsBelowBrewCellar(path, prefix)) return true;
  return !MatchKnownBrewPrefix(path).empty();
}

UpdateOutput UpdateViaBrew(const UpdateDeps& deps) {
  if (!deps.runBrew) return {"", NewError("brew upgrade failed: brew is not available")};
  auto r = deps.runBrew(deps.ctx, {"upgrade", std::string(kBrewFormula)}, true);
  if (!r) return {"", Wrap(r.error(), "brew upgrade failed")};
  if (!r->status.Success()) return {r->output, Errorf("brew upgrade failed: {}", r->status.String())};
  return {r->output, {}};
}

}  // namespace tavix::selfupdate
