// The device authorization flow: a code shown here is confirmed in any browser while
// this machine polls for the outcome.
#include <algorithm>
#include <ostream>

#include "base/strings.h"
#include "cli/errors.h"
#include "cli/login.h"
#include "cli/login_internal.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// A missing, non-numeric or non-object input gives 0, which the caller treats as "not stated". A
// fraction is cut off, so 5.9 gives 5.
std::int64_t jsonInt(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                               : it->get<std::int64_t>();
}

}  // namespace

// Prefers the configured app address with the code in its query, and falls back to the server's
// own links when either the address or the code is missing. The code is escaped because it comes
// from the server.
std::string deviceVerificationURL(std::string_view appURL, const deviceAuthStartResponse& start) {
  std::string base = TrimRight(TrimSpace(appURL), "/");
  if (!base.empty() && !start.UserCode.empty()) {
    return net::JoinURLPath(base, "/device-auth?user_code=" + net::QueryEscape(start.UserCode));
  }
  return !start.VerificationURIComplete.empty() ? start.VerificationURIComplete
                                                : start.VerificationURI;
}

// Asks the server for a code, shows it, then polls until the sign-in is authorized, refused or out
// of time. The server URL used for polling is also the one handed to finishLoginWithPAT.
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
  start.DeviceCode = jsonText(startJSON, "device_code");
  start.UserCode = jsonText(startJSON, "user_code");
  start.VerificationURI = jsonText(startJSON, "verification_uri");
  start.VerificationURIComplete = jsonText(startJSON, "verification_uri_complete");
  start.ExpiresIn = jsonInt(startJSON, "expires_in");
  start.Interval = jsonInt(startJSON, "interval");

  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "═";
  err << "\n"
      << rule << "\n"
      << "  Sign in on any device with a browser:\n"
      << "    " << deviceVerificationURL(appURL, start) << "\n"
      << "  Confirm the code matches: " << start.UserCode << "\n"
      << rule << "\n"
      << "Waiting for authorization... (Ctrl+C to cancel; fallback: tavix login --token "
         "<token>)\n";
  // The loop below can wait for minutes, so the code has to reach the user before it starts.
  err.flush();

  // Without a positive lifetime from the server, 900 seconds are assumed. The extra 30 seconds let
  // a confirmation made at the last moment still be picked up: a lifetime of 600 ends the wait
  // after 630.
  std::int64_t lifetime = start.ExpiresIn > 0 ? start.ExpiresIn : 900;
  auto deadline = svc.now() + std::chrono::seconds(lifetime) + std::chrono::seconds(30);
  // Polls are at least 5 seconds apart, even when the server gives no interval or a shorter one.
  Duration interval = std::chrono::seconds(std::max<std::int64_t>(start.Interval, 5));
  Duration pollTimeout = AtLeastAPITimeout(std::chrono::seconds(10), s.env);
  auto expired = [&] { return svc.now() > deadline; };

  for (;;) {
    // Sleeping comes first, since nobody can have confirmed the code yet. An error from the sleep
    // ends the flow at once.
    if (Error e = svc.sleep(s.ctx, interval)) return e;
    Json poll;
    auto [ctx, cancel] = WithTimeout(s.ctx, pollTimeout);
    Error e = client->PostJSON(ctx, "/api/cli/device-auth/poll",
                               OrderedJson{{"device_code", start.DeviceCode}}, &poll);
    cancel();
    if (e) {
      // The slower pace stays for the rest of the flow: after two such answers an interval of 5
      // seconds has become 15.
      if (auto* h = As<HTTPError>(e); h && h->StatusCode == 429) interval += std::chrono::seconds(5);
      // A server that only ever says "slow down" must not keep the flow alive past
      // the code's lifetime, so the deadline holds after a 429 as well.
      if (expired()) return Wrap(e, "timed out waiting for authorization");
      // Other failed requests are retried too, so a short network break does not cost the user the
      // code already shown.
      continue;
    }
    std::string status = jsonText(poll, "status");
    // The deadline is looked at only after an answer, so an authorization that arrives late is
    // still accepted.
    if (status == "pending") {
      if (expired()) {
        return NewError(
            "timed out waiting for authorization — the code has expired. Run `tavix login` "
            "again");
      }
      continue;
    }
    if (status == "authorized") {
      std::string token = jsonText(poll, "token");
      if (token.empty()) return NewError("server reported authorization but returned no token");
      return finishLoginWithPAT(s, *server, appURL, token);
    }
    // Any status other than the two above ends the flow, a missing one included.
    std::string reason = jsonText(poll, "error");
    if (reason.empty()) reason = "device code expired";
    return Errorf("sign-in failed: {}. Run `tavix login` again", reason);
  }
}

}  // namespace tavix::cli
