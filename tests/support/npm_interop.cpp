#include "support/npm_interop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/env.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/private_net.h"

namespace tavix::testsupport {

using namespace std::chrono_literals;

std::string NpmPackages::Bin(std::string_view name) const {
  return JoinPath(prefix, "node_modules/.bin", std::string(name));
}

std::string NpmPackages::Require(std::string_view name) {
  std::string program = Bin(name);
  if (skip.empty() && !PathExists(program)) skip = specs + " installed no " + std::string(name) + " program";
  return program;
}

std::string PrivateNetworkSkipReason() {
  if (!LookPath("unshare")) return "unshare is not installed; interop not run";
  auto probe = RunProcess(Context::Background(), ProcessSpec{.program = "unshare", .args = {"-n", "true"}, .timeout = 30s});
  if (!probe || probe->exitCode != 0) {
    return "no private network namespace can be made here (unshare -n): " +
           (probe ? TrimSpace(probe->err) : probe.error().Message());
  }
  return "";
}

namespace {

// What names this test run: the ctest (or shell) process that started this test
// program, with its start time so that a later run whose parent got the same pid
// is not taken for this one.
std::string RunKey() {
  const pid_t parent = ::getppid();
  std::string stat = ReadFile("/proc/" + std::to_string(parent) + "/stat").value_or("");
  // The start time is field 22; the command name (field 2) may hold spaces, so count
  // from the closing parenthesis.
  std::string start;
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::vector<std::string> fields = Fields(stat.substr(close + 1));
    if (fields.size() > 19) start = fields[19];
  }
  return std::to_string(parent) + "-" + start;
}

// Whether the registry answers, asked once per test run: without a network, each
// install would otherwise wait for npm's own retries to give up before its test skips.
// The verdict is kept in the cache root for the other test processes of the run.
std::string RegistrySkipReason(const std::string& cacheRoot, const std::vector<std::string>& env) {
  const std::string verdictFile = JoinPath(cacheRoot, ".registry-verdict");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 600s);
  auto lock = FileLock::Acquire(JoinPath(cacheRoot, ".registry.lock"), ctx);
  cancel();
  if (!lock) return lock.error().Message();
  const std::string key = RunKey() + "\n";
  std::string kept = ReadFile(verdictFile).value_or("");
  if (HasPrefix(kept, key)) return kept.substr(key.size());

  ProcessSpec ping{.program = "npm",
                   .args = {"ping", "--fetch-retries=0", "--fetch-timeout=20000"},
                   .env = env,
                   .timeout = 45s};
  auto ran = RunProcess(Context::Background(), ping);
  std::string verdict;
  if (!ran || ran->exitCode != 0) {
    std::string why = ran ? TrimSpace(ran->err) : ran.error().Message();
    if (why.size() > 500) why = "..." + why.substr(why.size() - 500);
    verdict = "the npm registry does not answer here (npm ping: " + why + "); interop not run";
  }
  (void)WriteFileAtomic(verdictFile, key + verdict, 0644);
  return verdict;
}

}  // namespace

NpmPackages InstallNpmPackages(const std::string& cacheRoot, const std::string& name,
                               const std::vector<std::string>& packages, const std::vector<std::string>& pathFront) {
  NpmPackages out;
  out.prefix = JoinPath(cacheRoot, name);
  out.specs = JoinStrings(packages, ", ");
  if (!LookPath("npm")) {
    out.skip = "npm is not installed; interop not run";
    return out;
  }
  if (std::string why = PrivateNetworkSkipReason(); !why.empty()) {
    out.skip = why;
    return out;
  }
  const std::string wanted = JoinStrings(packages, "\n") + "\n";
  const std::string marker = JoinPath(out.prefix, ".installed");
  if (Error err = MkdirAll(out.prefix, 0755)) {
    out.skip = "cannot make the package cache " + out.prefix + ": " + err.Message();
    return out;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 600s);
  auto lock = FileLock::Acquire(out.prefix + ".lock", ctx);
  cancel();
  if (!lock) {
    out.skip = lock.error().Message();
    return out;
  }
  if (ReadFile(marker).value_or("") == wanted) return out;
  (void)::unlink(marker.c_str());

  // npm keeps its cache and reads its user settings under HOME: both stay in the cache
  // folder, away from the user's own.
  std::vector<std::string> env = Environ();
  std::erase_if(env, [](const std::string& e) { return HasPrefix(e, "HOME=") || HasPrefix(e, "PATH="); });
  std::vector<std::string> path = pathFront;
  path.push_back(Getenv("PATH"));
  env.push_back("PATH=" + JoinStrings(path, ":"));
  env.push_back("HOME=" + JoinPath(cacheRoot, "_home"));
  env.push_back("npm_config_cache=" + JoinPath(cacheRoot, "_npm"));
  (void)MkdirAll(JoinPath(cacheRoot, "_home"), 0755);
  if (std::string why = RegistrySkipReason(cacheRoot, env); !why.empty()) {
    out.skip = out.specs + ": " + why;
    return out;
  }
  for (const std::string& spec : packages) {
    ProcessSpec install{.program = "npm",
                        .args = {"install", "--no-audit", "--no-fund", "--no-save", "--prefer-offline", "--prefix",
                                 out.prefix, spec},
                        .env = env,
                        .timeout = 300s};
    auto ran = RunProcess(Context::Background(), install);
    if (!ran || ran->exitCode != 0) {
      std::string why = ran ? TrimSpace(ran->err) : ran.error().Message();
      if (why.size() > 2000) why = "..." + why.substr(why.size() - 2000);
      out.skip = spec + " could not be installed: " + why;
      return out;
    }
  }
  if (Error err = WriteFileAtomic(marker, wanted, 0644)) out.skip = "cannot mark the installed packages: " + err.Message();
  return out;
}

const char* InsidePrivateNetwork(const char* var) {
  const char* value = std::getenv(var);
  if (!value) return nullptr;
  if (Error failure = LoopbackUp()) ADD_FAILURE() << "cannot raise loopback in the namespace: " << failure.Message();
  return value;
}

void RunInsidePrivateNetwork(const std::string& fullName, const std::vector<std::string>& env, Duration timeout) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> all = Environ();
  all.insert(all.end(), env.begin(), env.end());
  ProcessSpec inner{.program = "unshare",
                    .args = {"-n", "--", self, "--gtest_filter=" + fullName},
                    .env = all,
                    .timeout = timeout};
  auto ran = RunProcess(Context::Background(), inner);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->out << ran->err;
  EXPECT_TRUE(Contains(ran->out, "[  PASSED  ] 1 test")) << ran->out;
}

}  // namespace tavix::testsupport
