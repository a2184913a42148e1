// Runs a provider under the discussion controller the way the discussion command
// will, for the tests that drive it in a real terminal (a tmux pane):
//   discuss-driver -- <program> [args...]
// The Issue wizard is not part of this program: creating the Issue succeeds at once
// with execution in the current context, as if the user had confirmed the form.
// SIGUSR1 shows a notice whose text carries control characters, as server text may,
// and then touches $DRIVER_DIR/notice-sent. $DRIVER_DIR/pid holds this program's pid;
// at the end $DRIVER_DIR/done holds the provider's exit code.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "discuss/controller.h"
#include "localrun/pty_runner.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Whole or not at all: the test polls for these files.
void touch(const std::string& path, const std::string& text = "") { (void)tavix::WriteFileAtomic(path, text, 0600); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::strcmp(argv[i], "--") == 0) continue;
    args.emplace_back(argv[i]);
  }
  if (args.empty()) return 2;
  std::string dir = env("DRIVER_DIR", ".");
  touch(dir + "/pid", std::to_string(::getpid()) + "\n");
  std::vector<std::string> childEnv = tavix::Environ();

  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR1);
  sigaddset(&mine, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &mine, nullptr);  // before any thread: sigwait takes them

  using namespace tavix;
  discuss::localDiscussionControllerOptions opts;
  opts.finalize = [](const std::string& mode) -> Result<discuss::localDiscussionFinalizeResult> {
    discuss::localDiscussionFinalizeResult r;
    r.Created = true;
    r.ExecutionMode = mode.empty() ? "current_context" : mode;
    r.IssueTitle = "Discuss plan";
    r.IssueKey = "PEL-12";
    r.IssueURL = "https://tavix.test/acme/issues/PEL-12";
    return r;
  };
  opts.timings.issueNoticeRecoveryWindow = std::chrono::milliseconds(std::atoi(env("DRIVER_RECOVERY_MS", "120000").c_str()));
  discuss::localDiscussionController controller(std::move(opts));
  controller.setCurrentContextContinuation([&] { return controller.writePTYResult("Implement the agreed plan.\r"); });

  std::jthread notices([&] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&mine, &sig) != 0 || sig == SIGUSR2) return;
      controller.writeProviderNotice("tavix: note from the server \x1b[2J\x07(kept)");
      touch(dir + "/notice-sent");
    }
  });

  auto result = localrun::runLocalRunPTY(args, "", childEnv, "", &controller);
  controller.detachPTY();
  if (controller.finalResult().Created) controller.finishIssueCreatedNotice();
  ::kill(::getpid(), SIGUSR2);
  notices.join();
  touch(dir + "/done", std::to_string(result.exitCode) + "\n");
  return result.exitCode;
}
