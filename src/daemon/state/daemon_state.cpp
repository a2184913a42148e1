#include "daemon/state/daemon_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/fs.h"
#include "base/int_bounds.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "net/http_client.h"

namespace tavix::daemon {
namespace {

std::string instanceFile(const Env& env, std::string_view profile, std::string_view configPath,
                         std::string_view name) {
  std::string dir = daemonDirForInstance(env, profile, configPath);
  if (dir.empty()) return std::string(name);
  return JoinPath(dir, name);
}

constexpr Duration kLocalClientTimeout = std::chrono::seconds(2);

std::string localURL(std::int64_t port, std::string_view route) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(route);
}

// Its status is neither "running" nor "starting", so daemonAlive gives false for it, and healthPID
// finds no pid and gives 0.
Json stoppedAnswer() { return Json{{"status", "stopped"}}; }

}  // namespace

std::string daemonDirForInstance(const Env& env, std::string_view profile, std::string_view configPath) {
  auto dir = cli::StateDirForInstance(env, profile, configPath);
  // The reason for a failure is dropped here; instanceFile takes the empty text as its cue to use
  // the bare name.
  return dir ? *dir : std::string();
}

std::string daemonPIDPathForInstance(const Env& env, std::string_view profile, std::string_view configPath) {
  return instanceFile(env, profile, configPath, kPIDFile);
}
std::string daemonLogPathForInstance(const Env& env, std::string_view profile, std::string_view configPath) {
  return instanceFile(env, profile, configPath, kLogFile);
}
std::string daemonStderrLogPathForInstance(const Env& env, std::string_view profile,
                                           std::string_view configPath) {
  return instanceFile(env, profile, configPath, kErrLogFile);
}
std::string daemonStartupErrorPathForInstance(const Env& env, std::string_view profile,
                                              std::string_view configPath) {
  return instanceFile(env, profile, configPath, kStartupErrorFile);
}

std::int64_t envPositiveIntOrDefault(const Env& env, std::string_view name, std::int64_t def) {
  // " 7 " gives 7, while "0", "-3" and "abc" all give the default, so a caller cannot tell a bad
  // value from a missing one.
  auto v = Atoi(TrimSpace(env.Get(name)));
  if (!v || *v <= 0) return def;
  return *v;
}

Error writePIDFile(const std::string& path, pid_t pid) {
  return WriteFileAtomic(path, std::to_string(pid), 0644);
}

std::optional<pid_t> readPIDFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  auto v = Atoi(TrimSpace(*data));
  // The upper bound is tested before the narrowing cast: 4294967297 would otherwise become pid 1
  // where pid_t has 32 bits. Zero and negative numbers are refused because kill() reads them as
  // process groups.
  if (!v || *v <= 0 || *v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*v);
}

bool removePIDFileIfHolds(const std::string& path, pid_t pid) {
  auto held = readPIDFile(path);
  if (!held || *held != pid) return false;
  return ::unlink(path.c_str()) == 0;
}

Result<int> openBoundedErrLog(const std::string& path) {
  struct stat st {};
  // A missing file fails the stat and goes straight to the open, which creates it. At 5242880
  // bytes the file is moved, one byte less and it is appended to.
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kErrLogLimit) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  return fd;
}

Json checkDaemonHealthOnPort(const Context& ctx, std::int64_t port) {
  net::HttpClient client(kLocalClientTimeout);
  net::HttpRequest req;
  req.method = "GET";
  req.url = localURL(port, "/health");
  req.body_limit = 1 << 20;
  auto resp = client.Do(ctx, req);
  if (!resp) return stoppedAnswer();
  auto body = DecodeFirstJSON(resp->body);
  if (!body || !body->is_object()) return stoppedAnswer();
  return *body;
}

// The shorter of the two limits wins: a deadline of 500 ms ends the check after 500 ms, but one of
// 5 s still meets the client's 2 s time-out.
Json probeDaemonHealth(std::int64_t port, Duration deadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
  Json answer = checkDaemonHealthOnPort(ctx, port);
  cancel();
  return answer;
}

bool daemonAlive(const Json& health) {
  const Json* s = FindKey(health, "status");
  return s && s->is_string() && (*s == "running" || *s == "starting");
}

bool daemonPortAccepts(std::int64_t port, Duration deadline) {
  // Checked before the cast to 16 bits, which would turn 70000 into port 4464 and probe something
  // else.
  if (port <= 0 || port > 65535) return false;
  // A non-blocking socket makes connect return at once, leaving the wait to poll, where the
  // deadline applies.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!accepted && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // poll reports a refused connection as ready too, so SO_ERROR has to confirm that the connect
    // succeeded. A negative time-out would make poll wait without end, hence the floor of 0, which
    // only looks at the present state.
    accepted = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0))) == 1 &&
               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
  }
  ::close(fd);
  return accepted;
}

std::int64_t healthPID(const Json& health) {
  const Json* p = FindKey(health, "pid");
  if (!p || !p->is_number()) return 0;
  // The number is read as a double and its fraction cut, so 41.0 and 41.9 both give 41.
  return TruncToInt64(p->get<double>());
}

// 0 stands both for an idle daemon and for an answer without the count, so check daemonAlive first
// where the difference matters.
std::int64_t healthActiveTasks(const Json& health) {
  const Json* n = FindKey(health, "active_task_count");
  if (!n || !n->is_number()) return 0;
  return TruncToInt64(n->get<double>());
}

std::string healthDaemonID(const Json& health) {
  const Json* id = FindKey(health, "daemon_id");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

Error requestDaemonShutdown(std::int64_t port, std::string_view secret) {
  net::HttpClient client(kLocalClientTimeout);
  net::HttpRequest req;
  req.method = "POST";
  req.url = localURL(port, "/shutdown");
  // An empty secret leaves the header out altogether instead of sending "Bearer " with nothing
  // after it.
  if (!secret.empty()) req.headers.Set("Authorization", "Bearer " + std::string(secret));
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return resp.error();
  // Success means only that the endpoint answered with a 2xx status; nothing here waits for the
  // process to end.
  if (resp->status < 200 || resp->status > 299) return Errorf("unexpected status {}", resp->status);
  return {};
}

}  // namespace tavix::daemon
