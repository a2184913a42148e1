// Starting a program that outlives this process: a new session without a
// controlling terminal, standard input from the null device, standard output and
// error appended to a file, and nothing else inherited. The caller may watch it
// for a while and then simply leave; the child is never killed on its behalf.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/process.h"

namespace tavix::platform {

struct DetachedSpec {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;   // the child's whole environment
  int outFd = -1;                 // standard output and standard error
};

// Starts the child; failure: "fork/exec <program>: <cause>".
Result<pid_t> SpawnDetached(const DetachedSpec& spec);

// Watches a child this process started, without a thread: WaitFor returns its
// status once it has ended (and reaps it), or nullopt when it still runs after `d`.
// A failure to wait is returned as an error. Not thread-safe; one owner.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  Result<std::optional<ExitStatus>> WaitFor(Duration d);

 private:
  Result<std::optional<ExitStatus>> reap();
  pid_t pid_;
  int pidfd_ = -1;
  std::optional<ExitStatus> done_;
};

}  // namespace tavix::platform
