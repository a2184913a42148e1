// The tavix executable: one program, both the command-line tool and the daemon.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "brandcompat/legacy_env.h"
#include "cmd/root.h"
#include "cmd/build_stamps.h"

#if defined(__SANITIZE_THREAD__)
// A ThreadSanitizer build otherwise sleeps a second at every exit, which turns the tests
// that start the program hundreds of times into minutes. Race reports are unaffected.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Before anything reads the environment, and before any thread exists.
  tavix::brandcompat::ApplyLegacyEnv();

  std::string cwd;
  if (char buf[PATH_MAX]; getcwd(buf, sizeof buf)) cwd = buf;
  std::vector<std::string> args(argv, argv + argc);
  tavix::cmd::recordStart(args.empty() ? "" : args[0], cwd);

  tavix::cmdkit::Invocation inv;
  inv.io = tavix::cmdkit::IOStreams::System();
  inv.env = tavix::Env::FromProcess();
  inv.workDir = cwd;
  inv.argv0 = args.empty() ? "" : args[0];
  int code = tavix::cmd::Run(inv, args);
  std::cout.flush();
  return code;
}
