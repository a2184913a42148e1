// What the tests that drive `tavix run PEL-12 -- <agent>` in a tmux pane share: the
// server's routes for the run, and the pane that records the terminal's attributes
// before and after the run, its standard error ("err") and exit status ("rc") in a
// folder, and signals "run-done" on its tmux server when it is through. The pane then
// stays (until the test kills the server): a signal that came before the test began
// to wait is kept by the server, and would be lost with it if the pane's end ended
// the server first.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/fake_server.h"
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
// written to dir/pane.sh. Returns an error text, empty on success.
inline std::string startRunPane(const std::string& tmux, const std::string& sock,
                                const std::string& dir, const std::string& work,
                                const std::string& agent, std::vector<std::string> env) {
  std::string script = "stty -a > '" + dir + "/before'\n'" + std::string(TAVIX_BINARY) +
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

// Whether the pane signalled "run-done" (bounded by a generous safety time-out).
inline bool waitRunDone(const std::string& tmux, const std::string& sock) {
  ProcessSpec wait{.program = tmux,
                   .args = {"-S", sock, "wait-for", "run-done"},
                   .timeout = std::chrono::seconds(90)};
  auto done = RunProcess(Context::Background(), wait);
  return done && done->exitCode == 0;
}

}  // namespace tavix::localrun::testing
