// Running the git program for the repository cache: the environment every git child
// gets, a time limit on every call, and failures that keep git's own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tavix::repocache {

inline constexpr Duration kGitTimeout = std::chrono::minutes(10);

// At most this much of git's output goes into an error text (the end of it, where git
// puts its "fatal:" line).
inline constexpr std::size_t kGitErrorOutputLimit = 500;

// A git run that ended with a non-zero status or a signal: "exit status 128".
class GitExitError : public ErrorValue {
 public:
  GitExitError(int exitCode, int termSignal) : exitCode_(exitCode), termSignal_(termSignal) {}
  int ExitCode() const { return exitCode_; }
  std::string Message() const override;

 private:
  int exitCode_;
  int termSignal_;
};

// The exit status of a failed git run, or -1 when it did not end by itself (it could
// not start, or the time limit stopped it).
int GitExitCode(const Error& err);

// The environment of a git child: `inherited` followed by the entries that keep git
// from prompting for credentials and that let it work in directories owned by another
// user and in bare repositories. An inherited GIT_CONFIG_COUNT of n keeps its pairs 0 to
// n-1 in force; the last entry of that name that is a decimal number counts.
std::vector<std::string> GitEnv(const std::vector<std::string>& inherited);

// What one git run gave: its output (standard output and standard error one after the
// other, or standard output only) and its failure.
struct GitRun {
  std::string output;
  Error err;
};

// Runs git with a fixed program, environment and time limit. Each run gets a time-out
// context of its own that descends from no other context, so cancelling a task does not
// cut a git command half-way; a run that passes the limit is killed and fails with
// "git command timed out after 10m0s: context deadline exceeded". Arguments go to git
// as they are, without a shell.
class GitRunner {
 public:
  GitRunner(std::vector<std::string> inheritedEnv, std::string program, Duration timeout);

  GitRun Combined(const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt) const;
  GitRun Output(const std::vector<std::string>& args) const;
  Error Run(const std::vector<std::string>& args) const;

  const std::vector<std::string>& Env() const { return env_; }
  const std::string& Program() const { return program_; }

 private:
  GitRun run(const std::vector<std::string>& args, const std::optional<std::string>& input,
             bool keepStderr) const;

  std::vector<std::string> env_;
  std::string program_;
  Duration timeout_;
};

// git's output as an error text shows it: trimmed, and cut to its last
// kGitErrorOutputLimit bytes (on a character boundary, behind "…") when longer.
std::string GitOutputForError(std::string_view output);

// "<what>: <output>: <cause>", keeping the cause reachable for Is and As.
Error GitFailure(std::string_view what, std::string_view output, const Error& cause);

}  // namespace tavix::repocache
