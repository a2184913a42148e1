// Signing in: the browser, device and token flows that obtain a credential for one
// profile and store it in the profile's configuration, and the choice of a default
// workspace afterwards. The `login` command binds its flags into LoginOptions, builds
// a LoginSession from the per-command resolvers and hands both to runLogin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The hosted service's API, used by the token flow when no server is configured.
inline constexpr const char* kDefaultCloudServerURL = "https://api.tavix.app";

// The token prefixes accepted for login: the product's, the former product's and the
// cloud node's personal access tokens (task-scoped tokens: cli/task_token.h).
inline constexpr const char* kLoginTokenPrefixes[] = {"tavix_pat_", "pellumo_pat_", "tavix_node_pat_"};

// Nothing when `token` starts with one of the login prefixes; else "invalid token
// format: must start with <the prefixes joined by " or ">".
Error validateLoginTokenPrefix(std::string_view token);

// What the flows reach outside the streams and the environment: the browser, the
// clock and the host name. Tests replace them so that no browser opens and no test
// waits real seconds.
struct LoginServices {
  std::function<Error(const std::string& url, const Env& env)> openBrowser;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Error(const Context& ctx, Duration d)> sleep;
  std::function<std::string()> hostname;
  std::string defaultCloudServerURL = kDefaultCloudServerURL;
  Duration callbackWait = std::chrono::seconds(300);
  // How long a connection to the callback may take to send its request head, and to
  // stay silent between requests, before the callback server cuts it.
  Duration callbackHeaderTimeout = std::chrono::seconds(10);

  static LoginServices System();
};

// Everything a flow reads: streams, environment, the instance, the command's own
// resolvers of server URL, app URL and token (they print their hint and end the
// command when a required value is missing) and the outside services.
struct LoginSession {
  cmdkit::IOStreams io;
  Env env;
  Context ctx = Context::Background();
  std::string profile;
  std::string configPath;
  std::function<Result<std::string>()> serverURL;
  std::function<Result<std::string>()> appURL;
  // The server URL without ending the command: "" when none is known.
  std::function<Result<std::string>()> serverURLIfKnown;
  std::function<Result<std::string>()> token;
  // Whether this build has the command at a path ("workspace list"), so that hints
  // name only commands that exist; unset means every command exists.
  std::function<bool(std::string_view path)> hasCommand;
  LoginServices services = LoginServices::System();

  bool has(std::string_view path) const { return !hasCommand || hasCommand(path); }

  std::ostream& out() const { return *io.out; }
  std::ostream& err() const { return *io.err; }
};

// The longest line the token prompt reads; a longer one is refused at once.
inline constexpr std::size_t kMaxTokenLine = std::size_t{64} << 10;

// The flags of `login`.
struct LoginOptions {
  bool tokenGiven = false;  // --token was on the command line
  std::string token;        // its value; "prompt" when given alone
  bool device = false;      // --device
  // --callback-host as given (the browser flow trims it); a caller with a flag of its
  // own (setup) hands its value in.
  std::string callbackHost;
  std::vector<std::string> args;
  // The caller starts the daemon right after the sign-in (setup): no hint to start it.
  bool daemonStartFollows = false;
};

Error runLogin(const LoginSession& s, const LoginOptions& opts);
Error runAuthLogin(const LoginSession& s, const LoginOptions& opts);
Error runAuthLoginBrowser(const LoginSession& s, std::string_view flagHost);
Error runAuthLoginDevice(const LoginSession& s);
Error runAuthLoginToken(const LoginSession& s, std::string token);
Error finishLoginWithPAT(const LoginSession& s, const std::string& serverURL,
                         const std::string& appURL, const std::string& pat);
Error autoWatchWorkspaces(const LoginSession& s);
Result<std::vector<Json>> waitForWorkspaceCreation(const LoginSession& s, const cli::APIClient& client);

// TAVIX_APP_URL, FRONTEND_ORIGIN, then the instance's app_url, without trailing "/";
// empty when none is known.
std::string tryResolveAppURL(const Env& env, std::string_view profile, std::string_view configPath);

// The pieces of the flows that decide without doing any I/O.
bool shouldUseDeviceFlow(std::string_view os, const Env& env, bool stdinIsTTY);
using OutboundIPLookup = std::function<std::optional<std::string>(const std::string& serverURL)>;
// (the host the browser is told to call back, the address the callback listens on)
std::pair<std::string, std::string> resolveCallbackBinding(std::string_view flagHost,
                                                           const std::string& serverURL,
                                                           const std::string& appURL,
                                                           const OutboundIPLookup& lookup);
std::optional<std::string> urlPrivateIP(std::string_view url);
std::optional<std::string> detectOutboundIP(const std::string& serverURL);
bool callbackHostIsLoopback(std::string_view host);
std::string browserLoginInstructions(std::string_view loginURL, std::string_view callbackHost,
                                     int port, bool sshSession);

struct deviceAuthStartResponse {
  std::string DeviceCode;               // "device_code"
  std::string UserCode;                 // "user_code"
  std::string VerificationURI;          // "verification_uri"
  std::string VerificationURIComplete;  // "verification_uri_complete"
  std::int64_t ExpiresIn = 0;           // "expires_in"
  std::int64_t Interval = 0;            // "interval"
};
std::string deviceVerificationURL(std::string_view appURL, const deviceAuthStartResponse& start);

}  // namespace tavix::cmd
