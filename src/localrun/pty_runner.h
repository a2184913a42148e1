// Runs an agent program under a pseudo-terminal in the user's own terminal: raw
// mode on the user's side, keys and output copied both ways, the window size kept in
// step, termination signals forwarded, and the exit code returned. Also the
// terminal and process helpers that discussions and plugins share.
//
// The user's terminal attributes are restored on every way out of the runner: the
// child's exit, its death by a signal, and SIGINT, SIGTERM or SIGHUP sent to this
// process (those reach the child while it runs, and the runner returns once it has
// ended). A pid is never signalled after it was reaped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "localrun/child_env.h"
#include "localrun/discussion.h"
#include "localrun/dispatch.h"

namespace tavix::localrun {

class agentScreenModes;

// The user's side of the terminal; the standard descriptors outside tests.
struct TerminalFds {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
};

// A child started on the terminal side of a pseudo-terminal, in a session of its
// own with that terminal as its controlling terminal.
//
// mu_ guards reaped_ and the pid's use: Signal checks and sends under it, and the
// waiter reaps under it only after waitid has seen the end without reaping, so a
// signal never reaches a recycled pid (nor its group, whose id is the pid).
class ptyChild final : public localRunProcess {
 public:
  struct Spec {
    std::string program;              // as the user typed it
    std::vector<std::string> args;    // without the program word
    std::vector<std::string> env;     // the child's whole environment
    std::string dir;
    std::string pathList;             // the PATH a bare program name is looked up in
    // A terminal whose window size the pseudo-terminal starts with (-1: none), so
    // that a program reading its size at once does not see 0 rows.
    int sizeFrom = -1;
  };
  // Opens the pair and starts the child; the controlling (master) side stays here.
  static Result<std::unique_ptr<ptyChild>> Start(const Spec& spec);
  ~ptyChild() override;  // kills and reaps a child still running; joins the delayed kill

  pid_t Pid() const { return pid_; }
  int MasterFd() const { return master_; }
  // Waits for the end and reaps; the same result on later calls.
  ProviderResult Wait();
  bool Exited();
  // Sends a signal unless the child was reaped; false when nothing was sent.
  bool Signal(int sig);
  // The child's process group (its session), the child's own id.
  bool SignalGroup(int sig) override;
  void CloseMaster();
  // SIGKILL to the group `delay` later unless the child was reaped; the thread is
  // joined here.
  void KillGroupLater(std::chrono::milliseconds delay) override;

 private:
  ptyChild() = default;
  pid_t pid_ = -1;
  int master_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool waiting_ = false;
  ProviderResult result_;
  std::once_flag closeOnce_;
  std::jthread killer_;
};

// Raw mode on `fd` when it is a terminal; the function takes the raw layer back
// (ignoring errors) and may be called more than once. Both changes here are layers of
// the process's one owner of the terminal modes (terminal_modes.h): whichever ends
// last puts back the modes found before the first.
Result<std::function<void()>> makeStdinRaw(int fd = STDIN_FILENO);
// OPOST and ONLCR on; the restore acts once and returns that attempt's outcome.
Result<std::function<Error()>> makeTerminalOutputCompatible(int fd);
bool isTerminal(int fd);
// The window size of `in` minus the reserved rows (at least 1 row) on the master.
Error resizeLocalRunPTY(int masterFd, int reservedRows, int in = STDIN_FILENO);
// Resizes at once and on every SIGWINCH; the stop function is called once.
std::function<void()> watchTerminalResize(int masterFd, std::function<int()> reservedRows, int in = STDIN_FILENO);
// SIGINT, SIGTERM and SIGHUP go to `fn`, on a thread of its own, instead of ending
// this process, until the stop function is called; a SIGINT also counts as the user's
// interrupt (localRunInterrupted).
std::function<void()> relayTerminationSignals(std::function<void(int)> fn);
// SIGINT, SIGTERM and SIGHUP go to the child instead of ending this process.
std::function<void()> forwardSignals(ptyChild* child);
// Whether the user interrupted the run since the last reset: a SIGINT to this process
// (a signal to the job, Ctrl-C where the agent's terminal does not take the key), or an
// agent that SIGINT ended (Ctrl-C typed into its terminal). A run resets it before it
// starts its agent. Process-wide, as signals are.
bool localRunInterrupted();
void resetLocalRunInterrupt();
// The discussion controller's hooks, on the provider's process group: SIGSTOP with a
// resume that sends SIGCONT once; SIGWINCH; SIGTERM, then SIGKILL 2 s later (at once
// when SIGTERM cannot be sent).
std::pair<std::function<void()>, bool> pauseLocalRunProcess(localRunProcess* child);
void redrawLocalRunProcess(localRunProcess* child);
void terminateLocalRunProcess(localRunProcess* child);
void stopCommand(ptyChild* child);

// The suspend key of the user's terminal `in` as its modes were before raw mode, when
// this process can be stopped as a job there: those modes let the terminal turn the
// key into a signal, a shell with job control started this process, and its group is
// the terminal's foreground group. -1 otherwise: the key then goes to the agent like
// any other.
int jobSuspendKey(int in);
// What a terminal program does on its suspend key, for an agent that runs in a
// session of its own (where the kernel would discard its own stop): the agent's group
// is stopped, the user's terminal gets its own modes and screen back (every mode the
// agent set off), and this job stops. When it is continued (or the stop was discarded,
// in a group no shell controls), the terminal's modes and the agent's go back, and the
// agent continues and redraws its whole screen: `resize(n)` sets its window to the
// terminal's size less n rows (besides rows the caller reserves), 1 while it resumes,
// 0 once it drew.
void suspendAsJob(localRunProcess& agent, TerminalFds fds, const agentScreenModes& screen,
                  const std::function<void(int)>& resize);

// `omitted`: byte strings left out of the agent's output on the user's terminal
// (agentOutputCut), such as the parts of its own command line that only this run can use.
ProviderResult runLocalRunPTYCommandWithController(ptyChild& child, std::string_view initialInput,
                                                   localDiscussionController* controller, TerminalFds fds = {},
                                                   std::vector<std::string> omitted = {});
ProviderResult runLocalRunPTY(const std::vector<std::string>& args, const std::string& dir,
                              const std::vector<std::string>& env, std::string_view initialInput,
                              localDiscussionController* controller, TerminalFds fds = {},
                              std::vector<std::string> omitted = {});
// The child's environment from the command's own (env.BaseEnv) and the run's, on the
// terminal that env names.
ProviderResult runProviderPTY(const std::vector<std::string>& args, const std::string& dir,
                              std::string_view initialInput, const localCLIEnv& env);

}  // namespace tavix::localrun
