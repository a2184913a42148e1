// The files a daemon instance keeps in its state directory and the small operations
// every daemon command shares: the pid file, the bounded error log, probing the
// instance's local health endpoint and asking it to shut down.
//
// An instance is the pair (profile, config path); its state directory is the
// directory of the instance's CLI configuration file. When that cannot be resolved,
// the path functions give bare file names (relative to the working directory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"

namespace tavix::daemon {

inline constexpr std::string_view kPIDFile = "daemon.pid";
inline constexpr std::string_view kLogFile = "daemon.log";
inline constexpr std::string_view kErrLogFile = "daemon.err.log";
inline constexpr std::string_view kStartupErrorFile = "startup_error";
// The error log is moved aside to "<path>.1" when it has reached this size at open.
inline constexpr std::int64_t kErrLogLimit = 5 * 1024 * 1024;

// The instance's state directory, or "" when it cannot be resolved.
std::string daemonDirForInstance(const Env& env, std::string_view profile, std::string_view configPath);
std::string daemonPIDPathForInstance(const Env& env, std::string_view profile, std::string_view configPath);
std::string daemonLogPathForInstance(const Env& env, std::string_view profile, std::string_view configPath);
std::string daemonStderrLogPathForInstance(const Env& env, std::string_view profile,
                                           std::string_view configPath);
std::string daemonStartupErrorPathForInstance(const Env& env, std::string_view profile,
                                              std::string_view configPath);

// The trimmed value parsed as a decimal integer; `def` when missing, unparsable, zero
// or negative.
std::int64_t envPositiveIntOrDefault(const Env& env, std::string_view name, std::int64_t def);

// --- pid file ---

// The pid in decimal without a newline, mode 0644, replaced atomically so that a
// reader (or a crash) never leaves half a number behind.
Error writePIDFile(const std::string& path, pid_t pid);
// The pid the file holds; nullopt when it is missing or holds no positive number.
std::optional<pid_t> readPIDFile(const std::string& path);
// Removes the file only when it holds `pid`: a pid file belongs to the process it
// names, and a second start or a finished hand-off must not take away another's.
// True when it was removed.
bool removePIDFileIfHolds(const std::string& path, pid_t pid);

// Opens `path` for appending (created 0644 when missing, close-on-exec); a file of
// kErrLogLimit bytes or more is first moved to "<path>.1" (replacing an older one; a
// failed move is ignored). Returns the descriptor, which the caller closes.
// Failure: the open error.
Result<int> openBoundedErrLog(const std::string& path);

// --- the local endpoint of a running daemon ---

// GET http://127.0.0.1:<port>/health under `ctx` and a 2 s client time-out; the body
// decoded as one JSON object whatever the status. Never fails: no answer, or one that
// is no JSON object, gives {"status": "stopped"}.
Json checkDaemonHealthOnPort(const Context& ctx, std::int64_t port);
// The health check with its own deadline.
Json probeDaemonHealth(std::int64_t port, Duration deadline);
// Whether the answer's status is "running" or "starting".
bool daemonAlive(const Json& health);
// Whether something listens on 127.0.0.1:<port>: a TCP connection is accepted within
// `deadline` (and closed at once). A daemon closes its port as its stop begins, so a
// daemon process whose health check fails while its port still accepts is one that
// does not answer, not one on its way out.
bool daemonPortAccepts(std::int64_t port, Duration deadline);
// The answer's "pid" when it is a JSON number; 0 otherwise.
std::int64_t healthPID(const Json& health);
// The answer's "active_task_count", cut to a whole number, when it is a JSON number;
// 0 otherwise.
std::int64_t healthActiveTasks(const Json& health);
// The answer's "daemon_id" when it is a string; "" otherwise.
std::string healthDaemonID(const Json& health);

// POST http://127.0.0.1:<port>/shutdown with an empty body and
// "Authorization: Bearer <secret>", 2 s time-out, not bound to a caller's deadline.
// A transport failure is returned as it is; a status outside 200-299 is
// "unexpected status <code>".
Error requestDaemonShutdown(std::int64_t port, std::string_view secret);

}  // namespace tavix::daemon
