// Fake agent programs for discovery tests: small executables under the real command
// names in directories of a test's own, which the test puts on the PATH of its
// injected environment.
#pragma once

#include <string>
#include <string_view>

namespace tavix::testsupport {

// Writes `content` to `path` with `mode`, creating missing directories; a failure
// fails the test. Returns the path.
std::string WriteTestFile(const std::string& path, std::string_view content, unsigned mode = 0644);

// An executable shell script `dir/name` that prints "<name> 1.0.0" (or runs `body`).
std::string InstallFakeAgent(const std::string& dir, std::string_view name, std::string_view body = "");

// A symbolic link at `link` pointing to `target`, creating missing directories.
std::string MakeSymlink(const std::string& target, const std::string& link);

// The absolute path of a shell such as "zsh" in /usr/bin or /bin; "" when it is not
// installed (tests of that shell then skip).
std::string InstalledShell(std::string_view name);

}  // namespace tavix::testsupport
