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
