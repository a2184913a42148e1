/*
 * Works out the version and commit the program reports. Stamps compiled in are kept; where they
 * still read "dev" or "unknown", git is asked about the directory that holds the executable. That
 * directory is found from the argv[0] and start directory kept by recordStart, so recordStart has
 * to run before the first resolvedStamps call, whose answer stands for the rest of the process.
 */
#include "cmd/build_stamps.h"

#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/sysinfo.h"

namespace tavix::cmd {
namespace {

struct StartInfo {
  std::string argv0;
  std::string startDir;
};

StartInfo& startInfo() {
  static StartInfo info;
  return info;
}

// Runs git in dir; the trimmed output when it succeeded and printed something.
std::optional<std::string> git(const std::string& dir, std::vector<std::string> args,
                               bool wantOutput = true) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(10);
  auto res = RunProcess(Context::Background(), spec);
  if (!res || !res->Success()) return std::nullopt;
  std::string out = TrimSpace(res->out);
  // With wantOutput false an empty success still gives a value, so workTreeClean can go by the
  // exit status alone.
  if (wantOutput && out.empty()) return std::nullopt;
  return out;
}

// The first diff compares the work tree with the index, the second the index with HEAD. A git that
// fails to run also counts as not clean.
bool workTreeClean(const std::string& dir) {
  return git(dir, {"diff", "--quiet", "--ignore-submodules"}, false) &&
         git(dir, {"diff", "--cached", "--quiet", "--ignore-submodules"}, false);
}

// The directory of the executable, symbolic links resolved where possible.
std::string executableDir() {
  std::string path = executablePath();
  if (path.empty()) return "";
  char buf[PATH_MAX];
  // When realpath fails, the unresolved path is used.
  if (realpath(path.c_str(), buf)) path = buf;
  auto slash = path.rfind('/');
  // An executable directly under the root, such as "/tavix", gives "/" rather than an empty
  // string.
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

void recordStart(std::string argv0, std::string startDir) {
  startInfo() = {std::move(argv0), std::move(startDir)};
}

// A name without a slash is looked up as a command; with start directory "/w", "./bin/tavix"
// becomes "/w/bin/tavix".
std::string executablePathFrom(const std::string& argv0, const std::string& startDir) {
  if (argv0.empty()) return "";
  if (argv0.find('/') == std::string::npos) {
    auto found = LookPath(argv0);
    if (!found) return "";
    if (HasPrefix(*found, "/")) return *found;
    return startDir.empty() ? "" : JoinPath({startDir, *found});
  }
  if (argv0[0] == '/') return argv0;
  if (startDir.empty()) return "";
  std::string rel = HasPrefix(argv0, "./") ? argv0.substr(2) : argv0;
  return JoinPath({startDir, rel});
}

std::string executablePath() {
  return executablePathFrom(startInfo().argv0, startInfo().startDir);
}

std::optional<std::string> deriveDevVersionFromDir(const std::string& dir) {
  if (auto described = git(dir, {"describe", "--tags", "--dirty", "--match", "v[0-9]*"})) {
    return described;
  }
  // Without a matching tag the version is made from the commit: abc1234 with local changes gives
  // "v0.0.0-0-gabc1234-dirty".
  auto commit = git(dir, {"rev-parse", "--short", "HEAD"});
  if (!commit) return std::nullopt;
  std::string v = "v0.0.0-0-g" + *commit;
  if (!workTreeClean(dir)) v += "-dirty";
  return v;
}

std::optional<std::string> deriveDevCommitFromDir(const std::string& dir) {
  return git(dir, {"rev-parse", "--short", "HEAD"});
}

const BuildStamps& resolvedStamps() {
  static BuildStamps stamps;
  static std::once_flag once;
  std::call_once(once, [] {
    stamps = compiledStamps();
    if (stamps.version != "dev" && stamps.commit != "unknown") return;
    std::string dir = executableDir();
    if (dir.empty()) return;
    if (stamps.version == "dev") {
      if (auto v = deriveDevVersionFromDir(dir)) stamps.version = *v;
    }
    if (stamps.commit == "unknown") {
      if (auto c = deriveDevCommitFromDir(dir)) stamps.commit = *c;
    }
  });
  return stamps;
}

std::string versionLines(const BuildStamps& s) {
  return s.version + " (commit: " + s.commit + ", built: " + s.date + ")\n" +
         platform::Toolchain() + ", os/arch: " + platform::OSName() + "/" + platform::ArchName();
}

}  // namespace tavix::cmd
