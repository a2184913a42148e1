// The run of `tavix connect`. It is started by software, not typed: its only output
// is one JSON line when the browser must confirm a device authorization, and every
// failure after the claim is also reported to the server with the stage it reached.
//
// Secrets: the ticket and the request secret go only into request bodies, never into
// an error text or the output; error texts here are fixed sentences for that reason.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <ostream>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/api_client.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cmd/bootstrap.h"
#include "cmd/connect/connect.h"
#include "cmd/signal_watch.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/identity.h"
#include "daemon/state/start_overrides.h"
#include "net/url.h"
#include "selfexec/selfexec.h"

namespace tavix::cmd {
namespace {

constexpr Duration kRunLimit = std::chrono::seconds(900);
constexpr Duration kPollInterval = std::chrono::seconds(5);
constexpr Duration kFailReportDeadline = std::chrono::seconds(5);
// The lock port sits this far above the instance's health port.
constexpr std::int64_t kLockPortOffset = 2000;

// One connect run per instance: a listener on 127.0.0.1 that is held for the run and
// never accepts. Close-on-exec, so the daemon started meanwhile does not keep it.
class InstanceLock {
 public:
  static std::unique_ptr<InstanceLock> Take(std::int64_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port < 1 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 1) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
  }
  ~InstanceLock() { ::close(fd_); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

struct ClaimAnswer {
  std::string id, ownerID, appURL, deviceCode, userCode;
};

std::string textOf(const Json& j, const char* key) {
  const Json* v = FindKey(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Error runDaemonChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  spec.outputLimit = 64 * 1024;
  auto r = RunProcess(ctx, spec);
  if (!r) return r.error();
  if (!r->Success()) return Errorf("daemon command exited with status {}", r->exitCode);
  return {};
}

// One run, after the link was accepted and the lock taken. Every step that fails
// after the claim goes through fail(), which reports the stage to the server.
class ConnectRun {
 public:
  ConnectRun(cmdkit::Command& cmd, ConnectionLink link, std::string profile, std::string configPath,
             const Context& ctx)
      : cmd_(cmd), env_(cmd.Inv().env), link_(std::move(link)), profile_(std::move(profile)),
        configPath_(std::move(configPath)), ctx_(ctx),
        client_(*cli::NewAPIClient(link_.server, "", "", env_)),
        healthPort_(daemon::healthPortForInstance(profile_, configPath_)) {
    if (auto* ci = dynamic_cast<ConnectInvocation*>(&cmd.Inv())) services_ = ci->connect;
    login_ = loginSession(cmd).services;
    // The calls carry the ticket and the request secret: a redirect must not take
    // them to another address.
    client_.HTTPClient = client_.HTTPClient.WithoutRedirects();
  }

  Error Run() {
    auto secret = RandomHex(32);
    if (!secret) return NewError("cannot create local request");
    secret_ = *secret;
    if (Error e = claim()) return e;
    Error e = afterClaim();
    if (e) sendFailReport();
    return e;
  }

 private:
  Error claim() {
    Json answer;
    OrderedJson body = {{"ticket", link_.ticket}, {"request_secret", secret_}, {"client_name", hostName()}};
    Error e = client_.PostJSON(ctx_, "/api/cli/connections/claim", body, &answer);
    claim_.id = textOf(answer, "id");
    if (e || claim_.id.empty()) {
      return NewError("connection expired or unavailable; create a new connection in the browser");
    }
    claim_.ownerID = textOf(answer, "owner_id");
    claim_.appURL = textOf(answer, "app_url");
    claim_.deviceCode = textOf(answer, "device_code");
    claim_.userCode = textOf(answer, "user_code");
    return {};
  }

  Error afterClaim() {
    code_ = "startup";
    auto loaded = cli::LoadCLIConfigForInstance(env_, profile_, configPath_);
    if (!loaded) return NewError("cannot read selected profile");
    code_ = "profile_conflict";
    before_ = *loaded;
    if ((!before_.Token.empty() && before_.ServerURL.empty()) ||
        (!before_.ServerURL.empty() && !sameConnectionServer(before_.ServerURL, link_.server))) {
      return NewError("this profile belongs to another service; select another profile in Tavix Connect");
    }
    if (Error e = checkExistingDaemon()) return e;
    bool valid = false;
    if (Error e = checkExistingCredential(valid)) return e;
    if (!before_.UserID.empty() && before_.UserID != claim_.ownerID) {
      return NewError("this profile belongs to another account; select another profile");
    }
    std::string token;
    if (valid) {
      token = before_.Token;
      client_.Token = token;
      if (Error e = post("resume", {{"request_secret", secret_}})) {
        return NewError("cannot reuse this connection; retry in the browser");
      }
    } else {
      code_ = "authorization";
      auto obtained = authorize();
      if (!obtained) return obtained.error();
      token = *obtained;
    }
    if (Error e = saveCredential(token)) return e;
    code_ = "startup";
    if (!(daemonAlive_ && valid)) {
      if (Error e = startDaemon()) return e;
      health_ = daemon::checkDaemonHealthOnPort(ctx_, healthPort_);
    }
    return complete(token);
  }

  // A daemon already answering on the instance's port must be this profile's, for
  // this server; a silent one must not be alive behind a broken health endpoint.
  Error checkExistingDaemon() {
    health_ = daemon::checkDaemonHealthOnPort(ctx_, healthPort_);
    daemonAlive_ = daemon::daemonAlive(health_);
    if (daemonAlive_) {
      auto id = daemon::ReadDaemonID(env_, profile_, configPath_);
      if (!id || id->empty() || *id != daemon::healthDaemonID(health_)) {
        return NewError("the health port belongs to another daemon instance; choose or repair the selected profile");
      }
      if (before_.Token.empty() || !sameConnectionServer(textOf(health_, "server_url"), link_.server)) {
        return NewError("running daemon belongs to a different or unknown profile; choose another profile");
      }
      return {};
    }
    const std::string pidPath = daemon::daemonPIDPathForInstance(env_, profile_, configPath_);
    auto text = ReadFile(pidPath);
    if (!text) {
      if (Is(text.error(), ErrNotExist)) return {};
      return NewError("cannot inspect the existing daemon process");
    }
    auto pid = Atoi(TrimSpace(*text));
    if (!pid || *pid < 1 || *pid > std::numeric_limits<pid_t>::max() ||
        connectionProcessExists(static_cast<pid_t>(*pid))) {
      return NewError(
          "a daemon process may still be running but its health endpoint is unavailable; repair the existing "
          "instance before retrying");
    }
    return {};
  }

  Error checkExistingCredential(bool& valid) {
    valid = false;
    if (before_.Token.empty()) return {};
    Json me;
    cli::APIClient withToken = client_;
    withToken.Token = before_.Token;
    Error e = withToken.GetJSON(ctx_, "/api/me", &me);
    if (!e) {
      if (textOf(me, "id") != claim_.ownerID) {
        return NewError("this profile belongs to another account; select another profile");
      }
      valid = true;
      return {};
    }
    if (auto* h = As<cli::HTTPError>(e); h && h->StatusCode == 401) {
      if (before_.UserID.empty() || before_.UserID != claim_.ownerID) {
        return NewError(
            "cannot verify the owner of expired credentials; select an empty profile or repair it with manual "
            "login");
      }
      return {};
    }
    return NewError("cannot verify existing credentials; retry when the service is reachable");
  }

  // The device authorization that the browser session confirms.
  Result<std::string> authorize() {
    OrderedJson line = {{"server", link_.server}, {"user_code", claim_.userCode}};
    cmd_.Out() << MarshalGo(line) << "\n" << std::flush;
    std::string token;
    for (;;) {
      if (login_.sleep(ctx_, kPollInterval) || ctx_.Done()) {
        return Fail(NewError("authorization timed out; retry in the browser"));
      }
      Json poll;
      if (client_.PostJSON(ctx_, "/api/cli/device-auth/poll", OrderedJson{{"device_code", claim_.deviceCode}},
                           &poll)) {
        continue;
      }
      const std::string status = textOf(poll, "status");
      if (status == "pending") continue;
      token = textOf(poll, "token");
      if (status == "authorized" && !token.empty()) break;
      return Fail(NewError("authorization cancelled or expired; retry in the browser"));
    }
    Json me;
    cli::APIClient withToken = client_;
    withToken.Token = token;
    if (withToken.GetJSON(ctx_, "/api/me", &me) || textOf(me, "id") != claim_.ownerID) {
      return Fail(NewError("authorization returned a credential for an unexpected account; reconnect in the browser"));
    }
    return token;
  }

  // Written once, under the configuration's lock, and only when nobody changed the
  // profile's login since it was first read.
  Error saveCredential(const std::string& token) {
    static const Error changed = NewError("profile changed during authorization; retry without overwriting it");
    bool conflict = false;
    auto saved = cli::UpdateCLIConfigForInstance(
        env_, profile_, configPath_,
        [&](cli::CLIConfig& c) -> Error {
          if (c.Token != before_.Token || c.ServerURL != before_.ServerURL || c.UserID != before_.UserID) {
            conflict = true;
            return changed;
          }
          c.Token = token;
          c.ServerURL = link_.server;
          if (c.AppURL.empty()) c.AppURL = !claim_.appURL.empty() ? claim_.appURL : link_.server;
          c.UserID = claim_.ownerID;
          return {};
        },
        ctx_);
    if (saved) return {};
    if (conflict || !cli::LoadCLIConfigForInstance(env_, profile_, configPath_)) {
      code_ = "profile_conflict";
      return changed;
    }
    return NewError("cannot save local credentials");
  }

  Error startDaemon() {
    auto installed = services_.executable ? services_.executable() : selfexec::Resolve();
    if (!installed) return NewError("cannot locate installed CLI");
    auto copy = prepareConnectionDaemonExecutable(env_, profile_, configPath_, *installed);
    if (!copy) return NewError("cannot prepare the daemon executable; repair the local installation");
    // This program refuses an empty --profile, so the default profile is named by
    // leaving the flag out.
    std::vector<std::string> args;
    if (!profile_.empty()) args.insert(args.end(), {"--profile", profile_});
    args.insert(args.end(), {"--server-url", link_.server});
    if (!configPath_.empty()) args.insert(args.end(), {"--config", configPath_});
    args.insert(args.end(), {"daemon", daemonAlive_ ? "restart" : "start"});
    auto run = services_.runDaemon ? services_.runDaemon : runDaemonChild;
    if (run(ctx_, *copy, args, connectionEnvironment(env_.List()))) {
      return NewError("daemon could not start; retry or use the manual CLI diagnostics");
    }
    return {};
  }

  Error complete(const std::string& token) {
    const std::string daemonID = daemon::healthDaemonID(health_);
    if (!daemon::daemonAlive(health_) || daemonID.empty()) return NewError("daemon has not become ready");
    std::int64_t agents = 0;
    if (const Json* list = FindKey(health_, "agents"); list && list->is_array()) {
      agents = static_cast<std::int64_t>(list->size());
    }
    client_.Token = token;
    if (post("complete", {{"request_secret", secret_}, {"daemon_id", daemonID}, {"agent_count", agents}})) {
      return NewError("connection could not complete; retry in the browser");
    }
    return {};
  }

  // Sent whatever ended the run, a signal or the time limit included, so it has a
  // deadline of its own; its outcome changes nothing.
  void sendFailReport() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kFailReportDeadline);
    (void)client_.PostJSON(ctx, connectionPath("fail"), OrderedJson{{"request_secret", secret_}, {"error_code", code_}});
    cancel();
  }

  Error post(std::string_view action, const OrderedJson& body) {
    return client_.PostJSON(ctx_, connectionPath(action), body);
  }

  // The id comes from the server's answer: escaped, so it stays one path segment.
  std::string connectionPath(std::string_view action) const {
    return "/api/cli/connections/" + net::PathEscape(claim_.id) + "/" + std::string(action);
  }

  std::string hostName() const { return login_.hostname ? login_.hostname() : std::string(); }

  cmdkit::Command& cmd_;
  const Env& env_;
  ConnectionLink link_;
  std::string profile_, configPath_;
  Context ctx_;
  cli::APIClient client_;
  std::int64_t healthPort_;
  ConnectServices services_;
  LoginServices login_;

  std::string secret_;
  ClaimAnswer claim_;
  std::string code_;
  cli::CLIConfig before_;
  Json health_;
  bool daemonAlive_ = false;
};

}  // namespace

Error runConnect(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  auto link = parseConnectionLink(args.at(0));
  if (!link) return link.error();
  std::string profile = resolveProfile(cmd), configPath = resolveConfigPath(cmd);
  if (HasPrefix(profile, "desktop-") || Contains(configPath, "desktop-")) {
    return NewError("desktop profiles cannot be connected from the browser");
  }
  auto lock = InstanceLock::Take(daemon::healthPortForInstance(profile, configPath) + kLockPortOffset);
  if (!lock) return NewError("another local connection is in progress; retry after it finishes");
  ShutdownSignalWatch signals(cmd.Inv().ctx);
  auto [ctx, cancel] = WithTimeout(signals.Ctx(), kRunLimit);
  Error e = ConnectRun(cmd, std::move(*link), std::move(profile), std::move(configPath), ctx).Run();
  cancel();
  return e;
}

std::unique_ptr<cmdkit::Command> newConnectCmd() {
  auto c = std::make_unique<cmdkit::Command>("connect <application-link>",
                                             "Connect this machine from a browser onboarding session");
  c->args = cmdkit::ExactArgs(1);
  c->run = runConnect;
  return c;
}

}  // namespace tavix::cmd
