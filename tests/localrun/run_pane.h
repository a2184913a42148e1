// What the tests that drive `tavix run PEL-12 -- <agent>` in a tmux pane share: the
// server's routes for the run, and the pane that records the terminal's attributes
// before and after the run, its standard error ("err") and exit status ("rc") in a
// folder, and signals "run-done" on its tmux server when it is through. The pane then
// stays (until the test kills the server): a signal that came before the test began
// to wait is kept by the server, and would be lost with it if the pane's end ended
// the server first.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/process.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::localrun::testing {

inline constexpr const char* kRunIssueID = "0190a4d2-1111-7222-8333-944455556666";

// Issue PEL-12 and its run "run-1".
inline void scriptRunRoutes(testsupport::FakeServer& server) {
  using testsupport::Reply;
  server.On("GET", "/api/issues/PEL-12",
            Reply::JSON(200, {{"id", kRunIssueID}, {"identifier", "PEL-12"}}));
  server.On("POST", std::string("/api/issues/") + kRunIssueID + "/local-runs",
            Reply::JSON(201, {{"id", "run-1"}}));
  server.On("PATCH", "/api/local-runs/run-1", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/local-runs/run-1/messages", Reply::JSON(201, {{"id", "m"}}));
  server.On("PUT", "/api/local-runs/run-1/usage", Reply::JSON(200, Json::object()));
}

// Starts a detached tmux session (on socket `sock`, in folder `work`, with `env`)
// whose pane runs `tavix run PEL-12 -- <agent>` and records in `dir`; the script is
// written to dir/pane.sh. With `jobControl` the pane's shell runs tavix as a job of its
// own, as an interactive shell does, so that a key typed at the terminal's line
// discipline (Ctrl-C) signals tavix and not the shell. Returns an error text, empty on
// success.
inline std::string startRunPane(const std::string& tmux, const std::string& sock,
                                const std::string& dir, const std::string& work,
                                const std::string& agent, std::vector<std::string> env,
                                bool jobControl = false) {
  std::string script = std::string(jobControl ? "set -m\n" : "") + "stty -a > '" + dir + "/before'\n'" + std::string(TAVIX_BINARY) +
                       "' run PEL-12 -- " + agent + " 2> '" + dir + "/err'\necho $? > '" + dir +
                       "/rc'\nstty -a > '" + dir + "/after'\n'" + tmux + "' -S '" + sock +
                       "' wait-for -S run-done\nexec sleep 600\n";
  std::string path = dir + "/pane.sh";
  if (Error err = WriteFileAtomic(path, script, 0700)) return err.Message();
  ProcessSpec spec;
  spec.program = tmux;
  spec.args = {"-S",  sock, "-f", "/dev/null", "new-session", "-d",        "-x",
               "120", "-y", "40", "-c",        work,          "sh " + path};
  spec.env = std::move(env);
  auto started = RunProcess(Context::Background(), spec);
  if (!started) return started.error().Message();
  return started->exitCode == 0 ? std::string() : started->err;
}

// The command that runs the stream holder as another user of the machine (nobody,
// through setpriv), the holder copied into `home` where that user can reach it; empty
// without root or setpriv. The command's words are separated by blanks.
inline std::string anotherUsersHolder(const testsupport::TempHome& home) {
  std::string setpriv;
  if (::geteuid() == 0) {
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
      if (::access(p, X_OK) == 0) setpriv = p;
    }
  }
  if (setpriv.empty()) return "";
  std::string holder = home.Join("stream-holder");
  if (CopyRegularFile(TAVIX_STREAM_HOLDER, holder, 0755)) return "";
  // Only the test's own folders are opened up: the system's above them (the temporary
  // folder with its sticky bit) are searchable already and keep their modes.
  for (std::string d = PathDir(holder); d.size() >= home.Path().size(); d = PathDir(d)) ::chmod(d.c_str(), 0755);
  return setpriv + " --reuid=65534 --regid=65534 --clear-groups -- " + holder;
}

// Whether the pane signalled "run-done" (bounded by a generous safety time-out).
inline bool waitRunDone(const std::string& tmux, const std::string& sock) {
  ProcessSpec wait{.program = tmux,
                   .args = {"-S", sock, "wait-for", "run-done"},
                   .timeout = std::chrono::seconds(90)};
  auto done = RunProcess(Context::Background(), wait);
  return done && done->exitCode == 0;
}

}  // namespace tavix::localrun::testing
