// `tavix login`: the browser, device and token sign-in flows, and the choice of a
// default workspace afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The hosted service's API, used by the token flow when no server is configured.
inline constexpr const char* kDefaultCloudServerURL = "https://api.tavix.app";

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

  static LoginServices System();
};

// An invocation that carries its own LoginServices; any other invocation gets the
// system ones.
struct LoginInvocation : cmdkit::Invocation {
  LoginServices login = LoginServices::System();
};

std::unique_ptr<cmdkit::Command> newLoginCmd();

Error runLogin(cmdkit::Command& cmd, const std::vector<std::string>& args);
Error runAuthLogin(cmdkit::Command& cmd, const std::vector<std::string>& args);
Error runAuthLoginBrowser(cmdkit::Command& cmd);
Error runAuthLoginDevice(cmdkit::Command& cmd);
Error runAuthLoginToken(cmdkit::Command& cmd, std::string token);
Error finishLoginWithPAT(cmdkit::Command& cmd, const std::string& serverURL,
                         const std::string& appURL, const std::string& pat);
Error autoWatchWorkspaces(cmdkit::Command& cmd);

// TAVIX_APP_URL, FRONTEND_ORIGIN, then the profile's app_url, without trailing "/";
// empty when none is known.
std::string tryResolveAppURL(cmdkit::Command& cmd);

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

// Equality whose time depends only on the lengths, so the callback's state cannot be
// guessed byte by byte from response times.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavix::cmd
