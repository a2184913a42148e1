// The device authorization flow: a code shown here is confirmed in any browser while
// this machine polls for the outcome.
#include <algorithm>
#include <cstdint>
#include <ostream>

#include "base/strings.h"
#include "cli/errors.h"
#include "cmd/auth/login_flows.h"
#include "cmd/auth/login_internal.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The server's numbers of seconds are held within these bounds before any arithmetic,
// so neither a hostile nor a broken answer can overflow a deadline or make the flow
// poll without pause.
constexpr std::int64_t kMinPollSeconds = 5;
constexpr std::int64_t kMaxSeconds = 24 * 60 * 60;
constexpr std::int64_t kDefaultLifetimeSeconds = 900;

// A whole number of seconds under `key`, clamped to [0, kMaxSeconds]; 0 when absent or
// not a number. Fractions are cut, as a decoder into an integer would refuse them.
std::int64_t jsonSeconds(const Json& j, const char* key) {
  const Json* v = FindKey(j, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxSeconds));
  if (v->is_number_integer()) return std::clamp<std::int64_t>(v->get<std::int64_t>(), 0, kMaxSeconds);
  double d = v->get<double>();
  if (!(d > 0)) return 0;  // NaN included
  if (d >= static_cast<double>(kMaxSeconds)) return kMaxSeconds;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::string deviceVerificationURL(std::string_view appURL, const deviceAuthStartResponse& start) {
  std::string base = TrimRight(TrimSpace(appURL), "/");
  if (!base.empty() && !start.UserCode.empty()) {
    return net::JoinURLPath(base, "/device-auth?user_code=" + net::QueryEscape(start.UserCode));
  }
  return !start.VerificationURIComplete.empty() ? start.VerificationURIComplete
                                                : start.VerificationURI;
}

Error runAuthLoginDevice(const LoginSession& s) {
  const LoginServices& svc = s.services;
  std::ostream& err = s.err();
  auto server = s.serverURL();
  if (!server) return server.error();
  std::string appURL = tryResolveAppURL(s.env, s.profile, s.configPath);
  auto client = NewAPIClient(*server, "", "", s.env);

  Json startJSON;
  {
    auto [ctx, cancel] = APIContext(s.ctx, s.env);
    OrderedJson body = {{"client_name", "tavix-cli (" + loginHostName(s) + ")"}};
    Error e = client->PostJSON(ctx, "/api/cli/device-auth", body, &startJSON);
    cancel();
    if (e) {
      return WithUserMessage(
          "Could not start device sign-in. Check that the server is reachable and up to date, or "
          "use `tavix login --token <token>`.",
          e);
    }
  }
  deviceAuthStartResponse start;
  start.DeviceCode = stringMember(startJSON, "device_code");
  start.UserCode = stringMember(startJSON, "user_code");
  start.VerificationURI = stringMember(startJSON, "verification_uri");
  start.VerificationURIComplete = stringMember(startJSON, "verification_uri_complete");
  start.ExpiresIn = jsonSeconds(startJSON, "expires_in");
  start.Interval = jsonSeconds(startJSON, "interval");

  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "═";
  err << "\n"
      << rule << "\n"
      << "  Sign in on any device with a browser:\n"
      << "    " << TerminalSafe(net::RedactURL(deviceVerificationURL(appURL, start))) << "\n"
      << "  Confirm the code matches: " << TerminalSafe(start.UserCode) << "\n"
      << rule << "\n"
      << "Waiting for authorization... (Ctrl+C to cancel; fallback: tavix login --token "
         "<token>)\n";
  err.flush();

  std::int64_t lifetime = start.ExpiresIn > 0 ? start.ExpiresIn : kDefaultLifetimeSeconds;
  auto deadline = svc.now() + std::chrono::seconds(lifetime) + std::chrono::seconds(30);
  Duration interval = std::chrono::seconds(std::max<std::int64_t>(start.Interval, kMinPollSeconds));
  const Duration maxInterval = std::chrono::seconds(kMaxSeconds);
  Duration pollTimeout = AtLeastAPITimeout(std::chrono::seconds(10), s.env);
  auto expired = [&] { return svc.now() > deadline; };

  for (;;) {
    if (Error e = svc.sleep(s.ctx, interval)) return e;
    Json poll;
    auto [ctx, cancel] = WithTimeout(s.ctx, pollTimeout);
    // The answer may carry the new token: a broken one is never quoted back.
    Error e = withoutExcerpt(client->PostJSON(ctx, "/api/cli/device-auth/poll",
                                              OrderedJson{{"device_code", start.DeviceCode}}, &poll),
                             "POST /api/cli/device-auth/poll");
    cancel();
    if (e) {
      if (auto* h = As<HTTPError>(e); h && h->StatusCode == 429) {
        interval = std::min(interval + std::chrono::seconds(5), maxInterval);
      }
      // A server that only ever says "slow down" must not keep the flow alive past
      // the code's lifetime, so the deadline holds after a 429 as well.
      if (expired()) return Wrap(e, "timed out waiting for authorization");
      continue;
    }
    std::string status = stringMember(poll, "status");
    if (status == "pending") {
      if (expired()) {
        return NewError(
            "timed out waiting for authorization — the code has expired. Run `tavix login` "
            "again");
      }
      continue;
    }
    if (status == "authorized") {
      std::string token = stringMember(poll, "token");
      if (token.empty()) return NewError("server reported authorization but returned no token");
      return finishLoginWithPAT(s, *server, appURL, token);
    }
    std::string reason = stringMember(poll, "error");
    if (reason.empty()) reason = "device code expired";
    return Errorf("sign-in failed: {}. Run `tavix login` again", TerminalSafe(reason));
  }
}

}  // namespace tavix::cmd
