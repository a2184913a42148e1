// Child processes: finding programs on PATH, running a program to completion with
// its output captured (RunProcess), and children whose standard streams the caller
// drives (Subprocess).
//
// Rules every child follows: no shell is involved; the program is found on the
// process PATH when its name has no slash; argv[0] is the program as given; the
// environment list is deduplicated (later entries win) and an inherited environment
// gets PWD set to the working directory; the child gets exactly its three standard
// streams plus the descriptors the caller names, and every other descriptor is closed
// before exec (close-on-exec flags alone are not enough: libraries open descriptors
// without them); the child starts with an empty signal mask and SIGPIPE at its
// default; by default it leads a process group of its own, and cancellation sends
// SIGTERM to that group, then SIGKILL after the grace period. The group is killed
// before the leader is reaped, also when the leader has already exited, since only
// its unreaped zombie keeps the group id from being reused. A pid is never signalled
// after it was reaped. SIGCHLD must not be ignored process-wide (the kernel would
// reap children behind our back).
//
// Children are started with posix_spawn, so that starting one costs the same whatever
// the size of this process (fork would copy its page tables).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tavix {

// The causes LookPath reports inside an ExecError.
extern const Error ErrExecNotFound;  // "executable file not found in $PATH"
extern const Error ErrExecDot;       // "cannot run executable found relative to current directory"

// A program that cannot be run: `exec: "name": cause`.
class ExecError : public ErrorValue {
 public:
  ExecError(std::string name, Error err) : name_(std::move(name)), err_(std::move(err)) {}
  const std::string& Name() const { return name_; }
  std::string Message() const override;
  Error Unwrap() const override { return err_; }

 private:
  std::string name_;
  Error err_;
};

// Finds an executable the way a shell does. A name with a slash is checked as it is;
// otherwise each directory of the process PATH is tried in order (an empty entry
// means the current directory, and a hit there is refused with ErrExecDot). The hit
// must be an executable regular file. A miss is
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);
// The same with an explicit PATH list.
Result<std::string> LookPathIn(std::string_view name, std::string_view pathList);

inline constexpr Duration kDefaultKillGrace = std::chrono::seconds(5);

// How a process ended.
struct ExitStatus {
  int exitCode = -1;   // the exit status; -1 when a signal ended the process
  int termSignal = 0;  // the signal that ended it, else 0
  bool coreDumped = false;

  bool Success() const { return exitCode == 0; }
  // "exit status 2", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
};

struct ProcessResult {
  int exitCode = -1;
  int termSignal = 0;
  std::string out{}, err{};
  // Output beyond ProcessSpec::outputLimit was read and dropped.
  bool outTruncated = false, errTruncated = false;
  // The run was stopped because ProcessSpec::timeout passed.
  bool timedOut = false;

  bool Success() const { return exitCode == 0; }
};

// The error of a run that was stopped because its context ended or its time limit
// passed: "<program>: context canceled" or "<program>: context deadline exceeded",
// unwrapping to ErrCanceled or ErrDeadlineExceeded. Partial() holds what was
// collected: the exit status of the killed process and, from RunProcess, the output
// read until then.
class ProcessError : public ErrorValue {
 public:
  ProcessError(std::string program, Error cause, ProcessResult partial)
      : program_(std::move(program)), cause_(std::move(cause)), partial_(std::move(partial)) {}
  const std::string& Program() const { return program_; }
  const ProcessResult& Partial() const { return partial_; }
  std::string Message() const override { return program_ + ": " + cause_.Message(); }
  Error Unwrap() const override { return cause_; }

 private:
  std::string program_;
  Error cause_;
  ProcessResult partial_;
};

struct ProcessSpec {
  std::string program{};
  std::vector<std::string> args{};  // without argv[0]
  // The child's whole environment; nullopt inherits this process's.
  std::optional<std::vector<std::string>> env{};
  // The working directory; empty keeps ours. A relative program with a slash is
  // resolved against it.
  std::string dir{};
  // Written to the child's standard input, which is then closed; nullopt gives
  // /dev/null.
  std::optional<std::string> stdinData{};
  // A limit on the whole run; zero or negative means none.
  Duration timeout{0};
  // Between SIGTERM and SIGKILL when the run is stopped; zero means SIGKILL at once.
  Duration killGrace = kDefaultKillGrace;
  bool ownProcessGroup = true;
  // Starts the child in a session of its own (so also a group of its own) without a
  // controlling terminal: a shell started this way can neither stop on nor take over
  // the terminal this process runs in, and keeps its jobs in its own group.
  bool newSession = false;
  // Bytes kept of each of stdout and stderr; 0 keeps everything.
  size_t outputLimit = 0;
  // When positive: once the child itself has ended, its output is read for at most
  // this long more, then let go, so that a process it left behind holding the
  // streams open (and left running) cannot hold the run up. Zero reads to the end.
  Duration outputGrace{0};
};

// Runs the program to completion with stdout and stderr captured separately.
// A non-zero exit or a death by signal is a result, not an error. The error result
// is for a program that could not be started (the LookPath error; "chdir <dir>: ...";
// "fork/exec <path>: ..." with the errno the child reported) and for a run that the
// context or the time limit stopped: then the process group got SIGTERM, then SIGKILL
// after killGrace, the child was reaped, and the error is a ProcessError carrying the
// partial result. A context that has already ended starts nothing.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

// Where one standard stream of a Subprocess goes.
struct Stdio {
  enum class Kind { Pipe, Inherit, Null, Fd };
  Kind kind = Kind::Null;
  int fd = -1;

  static Stdio Pipe() { return {Kind::Pipe, -1}; }
  static Stdio Inherit() { return {Kind::Inherit, -1}; }
  static Stdio Null() { return {Kind::Null, -1}; }
  // The caller's descriptor (it stays the caller's; it is only duplicated).
  static Stdio Fd(int fd) { return {Kind::Fd, fd}; }
};

struct SubprocessSpec {
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::vector<std::string>> env{};
  std::string dir{};
  Stdio stdinMode = Stdio::Null();
  Stdio stdoutMode = Stdio::Pipe();
  Stdio stderrMode = Stdio::Pipe();
  // The caller's descriptors the child also gets, as 3, 4, ... in this order (they
  // stay the caller's; the child gets copies). Nothing else beyond the three
  // standard streams reaches the child.
  std::vector<int> extraFds{};
  Duration killGrace = kDefaultKillGrace;
  bool ownProcessGroup = true;
  bool newSession = false;  // as in ProcessSpec
  // In a process that asked for short scheduler slices (sched_slice.h) the child
  // inherits the caller's: kept, it starts at once on a busy machine, and the caller
  // gives it the default later (GiveDefaultSlice); otherwise it is given the default
  // as soon as it runs its program.
  bool keepSlice = false;
};

// Reads at most n bytes from a descriptor, waiting on the descriptor and the context
// together, so that a reader is woken when ctx ends even while some other process
// (a grandchild, say) keeps the other end open. Returns the bytes read, 0 at the end
// of the stream, ctx.Err() once ctx has ended, or the read's error. Works on
// blocking descriptors too (they are only read once poll says they are ready).
Result<size_t> ReadFd(const Context& ctx, int fd, void* buf, size_t n);
// Writes all of data the same way; a closed reader is an EPIPE error, never a
// SIGPIPE.
Error WriteFd(const Context& ctx, int fd, std::string_view data);

// A running child. A moved-from Subprocess may only be destroyed or assigned to.
// Its end is watched by a helper thread (created right after the child, so the child
// does not wait for it; when a process limit refuses the thread, Start kills and
// reaps the child and fails) that does not reap it, so the pid stays reserved until
// Wait (or the destructor) reaps it. Destroying a Subprocess
// kills what is left of the child's group (with SIGKILL, the leader first if it still
// runs) and reaps the leader; nothing is left running.
//
// The pipe ends are non-blocking and close-on-exec. Read them with ReadStdout and
// ReadStderr (or ReadFd), which a context wakes. A Close call must not race with a
// read or write of the same stream on another thread; end the reader through its
// context instead.
class Subprocess {
 public:
  // Never throws; every failure, including one of the resources the child needs
  // (threads, descriptors, processes), is an error, and nothing is left running.
  static Result<Subprocess> Start(const SubprocessSpec& spec);

  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  ~Subprocess();

  pid_t Pid() const;
  // Our ends of the pipes (close-on-exec, non-blocking); -1 for a stream that is not
  // a pipe or was closed.
  int StdinFd() const;
  int StdoutFd() const;
  int StderrFd() const;
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // ReadFd and WriteFd on the pipe ends; a stream that is not a pipe (or was closed)
  // is EBADF.
  Result<size_t> ReadStdout(const Context& ctx, void* buf, size_t n);
  Result<size_t> ReadStderr(const Context& ctx, void* buf, size_t n);
  Error WriteStdin(const Context& ctx, std::string_view data);

  // Waits for the child to end and reaps it. When ctx ends first, the child is
  // stopped as described for RunProcess and the error is a ProcessError. When the
  // child had ended on its own but ctx has ended as well, the rest of its group is
  // killed before the leader is reaped and the status is returned. Calling it again
  // returns the same status.
  Result<ExitStatus> Wait(const Context& ctx);
  // Waits, without reaping, until the child has ended: true once it has, false when
  // ctx ended first. The pid (and its group id) stay reserved, so the rest of the
  // group can still be signalled afterwards.
  bool WaitExit(const Context& ctx);

  // Signals the child itself; after it was reaped, "os: process already finished".
  Error Signal(int sig);
  // Signals the child's whole process group (the child alone when it has no group of
  // its own, or when the group cannot be signalled); the same rule after reaping.
  Error SignalGroup(int sig);

 private:
  struct State;
  Subprocess();
  friend Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

  std::unique_ptr<State> s_;
};

}  // namespace tavix
