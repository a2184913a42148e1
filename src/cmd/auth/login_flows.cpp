// The choice of a flow, the token flow, the common ending of the browser and device
// flows, and the default workspace.
#include "cmd/auth/login_flows.h"

#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>

#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cmd/auth/login_internal.h"
#include "net/url.h"
#include "platform/browser.h"
#include "platform/sysinfo.h"

namespace tavix::cmd {
using namespace cli;


LoginServices LoginServices::System() {
  LoginServices s;
  s.openBrowser = [](const std::string& url, const Env& env) {
    return platform::openBrowser(url, env);
  };
  // A steady clock, so changing the system time does not move the flows' deadlines.
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.sleep = [](const Context& ctx, Duration d) { return SleepContext(ctx, d); };
  s.hostname = []() -> std::string {
    // The buffer is zeroed and its last byte withheld from gethostname, so a name cut to fit still
    // ends in a NUL.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    return buf;
  };
  return s;
}

// Never empty, even when the hostname service is unset or returns nothing; the result becomes part
// of the names sent to the server.
std::string loginHostName(const LoginSession& s) {
  std::string h = s.services.hostname ? s.services.hostname() : "";
  return h.empty() ? "unknown" : h;
}

// Absent, null, of another type and empty all read as "", so callers need a single emptiness
// check.
std::string stringMember(const Json& j, const char* key) {
  const Json* v = FindKey(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The load comes first so that an unreadable configuration is reported with its own error. Its
// result is otherwise dropped: the change is applied to the configuration the update passes in.
Error saveLogin(const LoginSession& s, const CLIConfigChange& change) {
  if (auto loaded = LoadCLIConfigForInstance(s.env, s.profile, s.configPath); !loaded) {
    return loaded.error();
  }
  auto saved = UpdateCLIConfigForInstance(s.env, s.profile, s.configPath, change, s.ctx);
  if (!saved) return Wrap(saved.error(), "failed to save config");
  return {};
}

// HTTP and network errors pass through, so callers can still inspect them. Any other error may
// quote the answer, which can hold a token, and is replaced by a fixed sentence naming the
// endpoint.
Error withoutExcerpt(Error err, std::string_view endpoint) {
  if (!err || As<HTTPError>(err) || As<NetworkError>(err)) return err;
  return Errorf("decode {} answer: not the expected JSON", endpoint);
}

// An answer that is not an array gives an empty list, not an error.
Result<std::vector<Json>> listWorkspaces(const Context& ctx, const APIClient& client) {
  Json list;
  if (Error err = client.GetJSON(ctx, "/api/workspaces", &list)) return Fail(err);
  std::vector<Json> out;
  if (list.is_array()) {
    for (const Json& w : list) out.push_back(w);
  }
  return out;
}

namespace {

// Turns terminal echo off on `fd` for its lifetime; does nothing for -1 or a
// descriptor that is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) {
      // From here on -1 means there is nothing to restore, which the destructor checks.
      fd_ = -1;
      return;
    }
    // Changed on a copy, so saved_ keeps the original settings for the destructor. Only ECHO is
    // cleared; line editing still works.
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) fd_ = -1;
  }
  ~EchoOff() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the terminal a second time at its own destruction.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

// GET "/api/me" with `token`: whether the server accepts it, and whose it is.
Error fetchCurrentUser(const LoginSession& s, const std::string& serverURL,
                       const std::string& token, Json& me) {
  auto client = NewAPIClient(serverURL, "", token, s.env);
  auto [ctx, cancel] = APIContext(s.ctx, s.env);
  Error err = client->GetJSON(ctx, "/api/me", &me);
  cancel();
  return err;
}

// Call it only after the save has succeeded, since it says so. Name and e-mail come from the
// server and go through TerminalSafe before they reach the terminal.
void printAuthenticated(const LoginSession& s, const Json& me) {
  s.err() << "Authenticated as " << TerminalSafe(stringMember(me, "name")) << " ("
          << TerminalSafe(stringMember(me, "email")) << ")\nToken saved to config.\n";
}

// One line of the token prompt, read at most kMaxTokenLine + 1 bytes far: a longer
// line is refused at once, without reading (or keeping) the rest of it.
Result<std::string> readTokenLine(std::istream* in) {
  std::string line;
  if (!in) return Fail(NewError("no input"));
  std::streambuf* buf = in->rdbuf();
  for (;;) {
    int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      // Input that ends without a newline still counts as a line, so a piped token needs none;
      // only an end before the first character is an error.
      if (line.empty()) return Fail(NewError("no input"));
      return line;
    }
    // An empty line is returned as it is; the caller turns it into "token is required".
    if (c == '\n') return line;
    if (line.size() == kMaxTokenLine) return Fail(NewError("token too long"));
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

// --- decisions -----------------------------------------------------------------

Error validateLoginTokenPrefix(std::string_view token) {
  // Collects the prefixes tried so far, so a token that matches none gets an error listing them
  // all, joined by " or ".
  std::string joined;
  for (const char* prefix : kLoginTokenPrefixes) {
    if (HasPrefix(token, prefix)) return {};
    if (!joined.empty()) joined += " or ";
    joined += prefix;
  }
  return Errorf("invalid token format: must start with {}", joined);
}

// Decides whether to avoid the browser flow. The SSH and terminal checks apply on every system,
// the display check only on those named below; elsewhere a local terminal means the browser flow.
bool shouldUseDeviceFlow(std::string_view os, const Env& env, bool stdinIsTTY) {
  if (platform::runningInSSHSession(env)) return true;
  if (!stdinIsTTY) return true;
  if (os == "linux" || os == "freebsd" || os == "openbsd" || os == "netbsd") {
    bool noDisplay = true;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER"}) {
      // One variable that is not blank is enough: DISPLAY=":0" selects the browser flow, while
      // DISPLAY=" " counts as unset.
      if (!TrimSpace(env.Get(name)).empty()) noDisplay = false;
    }
    return noDisplay;
  }
  return false;
}

// The environment wins over the profile. A configuration that cannot be loaded gives an empty
// string here, not an error.
std::string tryResolveAppURL(const Env& env, std::string_view profile, std::string_view configPath) {
  for (const char* name : {"TAVIX_APP_URL", "FRONTEND_ORIGIN"}) {
    std::string v = TrimSpace(env.Get(name));
    if (!v.empty()) return TrimRight(v, "/");
  }
  auto cfg = LoadCLIConfigForInstance(env, profile, configPath);
  if (cfg && !cfg->AppURL.empty()) return TrimRight(cfg->AppURL, "/");
  return "";
}

// --- flows ---------------------------------------------------------------------

Error finishLoginWithPAT(const LoginSession& s, const std::string& serverURL,
                         const std::string& appURL, const std::string& pat) {
  // The credential is tried before anything is written, so a refused one leaves the saved login as
  // it was.
  Json me;
  if (Error err = fetchCurrentUser(s, serverURL, pat, me)) {
    return WithUserMessage(
        "Sign-in did not complete: the server did not accept the new credential. Run `tavix "
        "login` again.",
        err);
  }
  std::string userID = stringMember(me, "id");
  if (Error e = saveLogin(s, [&](CLIConfig& c) -> Error {
        // autoWatchWorkspaces fills in only an empty workspace, so one left from an earlier
        // account or server would otherwise stay the default.
        c.WorkspaceID.clear();
        c.Token = pat;
        c.UserID = userID;
        c.ServerURL = serverURL;
        c.AppURL = appURL;
        return {};
      })) {
    return e;
  }
  printAuthenticated(s, me);
  return {};
}

Error runAuthLoginToken(const LoginSession& s, std::string token) {
  // The bare flag is recorded as "prompt"; cleared here, it takes the same path as a blank value.
  if (token == "prompt") token.clear();
  token = TrimSpace(token);
  if (token.empty()) {
    // A prompt is for the person, not for a script reading the output.
    s.err() << "Enter your personal access token: ";
    s.err().flush();
    Result<std::string> line;
    {
      // A pasted token is a secret: keep it off the screen while it is typed.
      EchoOff quiet(s.io.inIsTerminal ? s.io.inFd : -1);
      line = readTokenLine(s.io.in);
    }
    // With echo off the user's Enter does not show, so the line is ended here. The scope above has
    // already restored the terminal.
    if (s.io.inIsTerminal) s.err() << "\n";
    if (!line) return line.error();
    token = TrimSpace(*line);
    if (token.empty()) return NewError("token is required");
  }
  // Checked before any request, so text with the wrong prefix is not sent to a server.
  if (Error e = validateLoginTokenPrefix(token)) return e;

  auto known = s.serverURLIfKnown();
  // A refused address must not send the token to the default server instead.
  if (!known) return known.error();
  std::string serverURL = *known;
  // An empty address without an error means none is configured, and only then is the default used.
  if (serverURL.empty()) serverURL = s.services.defaultCloudServerURL;

  Json me;
  if (Error e = fetchCurrentUser(s, serverURL, token, me)) {
    return WithUserMessage(
        "Could not sign in with that token — make sure it is valid and not expired, then run "
        "`tavix login --token <token>` again.",
        e);
  }
  std::string cloud = s.services.defaultCloudServerURL;
  if (Error se = saveLogin(s, [&](CLIConfig& c) -> Error {
        c.WorkspaceID.clear();
        c.Token = token;
        c.ServerURL = serverURL;
        // An app address already set is kept. A missing one is filled in only for the default
        // server, where it equals the server's address.
        if (c.AppURL.empty() && serverURL == cloud) c.AppURL = serverURL;
        return {};
      })) {
    return se;
  }
  printAuthenticated(s, me);
  return {};
}

Error runAuthLogin(const LoginSession& s, const LoginOptions& opts) {
  // A configuration that exists but cannot be read stops every flow before any
  // request: the server URL in it is unknown, and the new token must not go elsewhere.
  if (auto cfg = LoadCLIConfigForInstance(s.env, s.profile, s.configPath); !cfg) {
    return cfg.error();
  }
  // The order is the precedence: --token wins over --device, and both win over the automatic
  // choice.
  if (opts.tokenGiven) {
    std::string value = opts.token;
    // In `login --token abc` the flag records "prompt" and abc arrives as the argument, so it is
    // picked up here. With `--token=abc` the value is already abc and the argument is ignored.
    if (value == "prompt" && opts.args.size() == 1) value = opts.args[0];
    return runAuthLoginToken(s, value);
  }
  if (opts.device) return runAuthLoginDevice(s);
  if (shouldUseDeviceFlow(platform::OSName(), s.env, s.io.inIsTerminal)) {
    if (!s.io.inIsTerminal) {
      // Chosen for the missing terminal, not by the user: say so before any request,
      // so a run whose output nobody watches closely still tells what it waits for.
      s.err() << "Standard input is not a terminal: signing in with a device code. Open the link shown below in "
                 "any browser and confirm the code there, or sign in with `tavix login --token <token>`.\n";
      s.err().flush();
    }
    return runAuthLoginDevice(s);
  }
  return runAuthLoginBrowser(s, opts.callbackHost);
}

// Polls until a workspace exists. An empty list without an error means no app address is known, so
// there was nothing to open or wait for.
Result<std::vector<Json>> waitForWorkspaceCreation(const LoginSession& s, const APIClient& client) {
  std::ostream& err = s.err();
  std::string appURL = tryResolveAppURL(s.env, s.profile, s.configPath);
  if (appURL.empty()) {
    err << "\nNo workspaces found.\n"
        << "Create a workspace in the web dashboard, then run 'tavix login' again.\n";
    return std::vector<Json>{};
  }
  std::string url = net::JoinURLPath(appURL, "/workspaces/new");
  err << "\nNo workspaces found. Opening workspace creation in your browser...\n";
  if (s.services.openBrowser(url, s.env)) err << "Could not open browser automatically.\n";
  err << "If the browser didn't open, visit:\n  " << TerminalSafe(net::RedactURL(url)) << "\n";
  err << "\nWaiting for workspace creation...\n";
  auto end = s.services.now() + std::chrono::seconds(300);
  while (s.services.now() < end) {
    // Sleeping comes before each request, and cancelling the session ends the loop here.
    if (Error e = s.services.sleep(s.ctx, std::chrono::seconds(2))) return Fail(e);
    auto [ctx, cancel] = WithTimeout(s.ctx, AtLeastAPITimeout(std::chrono::seconds(10), s.env));
    auto list = listWorkspaces(ctx, client);
    cancel();
    // A failed request counts as "not yet": polling goes on until the 300 seconds are over.
    if (list && !list->empty()) return list;
  }
  return Fail(NewError("timed out waiting for workspace creation"));
}

// Makes the first listed workspace the default when none is set. Server and token are resolved
// again here, and a token that cannot be resolved counts as not authenticated.
Error autoWatchWorkspaces(const LoginSession& s) {
  auto server = s.serverURL();
  if (!server) return server.error();
  auto tokenRes = s.token();
  std::string token = tokenRes ? *tokenRes : "";
  if (token.empty()) return NewError("not authenticated");
  auto client = NewAPIClient(*server, "", token, s.env);

  auto [ctx, cancel] = APIContext(s.ctx, s.env);
  auto list = listWorkspaces(ctx, *client);
  cancel();
  if (!list) return Wrap(list.error(), "list workspaces");
  std::vector<Json> workspaces = std::move(*list);
  if (workspaces.empty()) {
    auto waited = waitForWorkspaceCreation(s, *client);
    if (!waited) return waited.error();
    // The user has already been told to create a workspace, so this ends without an error.
    if (waited->empty()) return {};
    workspaces = std::move(*waited);
  }

  std::string first = stringMember(workspaces.front(), "id");
  auto saved = UpdateCLIConfigForInstance(
      s.env, s.profile, s.configPath,
      [&](CLIConfig& c) -> Error {
        // Sign-in clears this field, so a value found after it was set in the meantime and is
        // kept.
        if (!c.WorkspaceID.empty()) return ErrCLIConfigUnchanged;
        c.WorkspaceID = first;
        return {};
      },
      s.ctx);
  if (!saved) return saved.error();

  std::ostream& err = s.err();
  err << "\nFound " << workspaces.size() << " workspace(s):\n";
  for (const Json& w : workspaces) {
    std::string id = stringMember(w, "id");
    // The mark follows the configuration the update returned, which may name a workspace other
    // than the first.
    err << (id == saved->WorkspaceID ? "* " : "  ") << TerminalSafe(stringMember(w, "name")) << " ("
        << TerminalSafe(id) << ")\n";
  }
  if (workspaces.size() > 1) {
    err << "\nUse 'tavix workspace switch <id|slug>' to change the default workspace.\n";
  }
  return {};
}

// Only a failed sign-in is returned as an error. By the time workspaces are set up the token is
// saved, so a failure there is printed with the manual steps and the login still succeeds.
Error runLogin(const LoginSession& s, const LoginOptions& opts) {
  if (Error e = runAuthLogin(s, opts)) return e;
  std::ostream& err = s.err();
  if (Error e = autoWatchWorkspaces(s)) {
    err << "\nCould not auto-configure workspaces: "
        << net::RedactURLsIn(TerminalSafe(e.Message())) << "\n";
    err << "Run 'tavix workspace list' and 'tavix workspace watch <id>' to set up manually.\n";
  } else if (!opts.daemonStartFollows && s.has("daemon start")) {
    // Shown only when workspace setup succeeded and the caller will not start the daemon itself.
    err << "\n→ Run 'tavix daemon start' to start your local agent runtime.\n";
  }
  return {};
}

}  // namespace tavix::cmd
