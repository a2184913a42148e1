// The daemon's token: renewed at start and every 72 hours; the server answers only
// with the expiry, the token itself stays.
#include "daemon/daemon.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {

namespace {
constexpr Duration kTokenRenewalTimeout = std::chrono::seconds(15);
constexpr Duration kTokenRenewalInterval = std::chrono::hours(72);
}  // namespace

// Makes one attempt and reports the outcome only through the log, so no failure here can end the
// renewal loop.
void Daemon::tryRenewToken(const Context& ctx) {
  auto [renewCtx, cancel] = WithTimeout(ctx, kTokenRenewalTimeout);
  auto resp = client_->RenewToken(renewCtx);
  cancel();
  if (resp) {
    if (resp->Renewed) {
      logger_.Info("auth token renewed", {{"expires_at", resp->ExpiresAt}});
    } else {
      logger_.Debug("auth token not yet eligible for renewal", {{"expires_at", resp->ExpiresAt}});
    }
    return;
  }
  // A 401 is the server refusing the token, which needs a new login, so it is logged as a warning.
  // Other errors stay at debug level and wait for the next cycle.
  if (const requestError* re = As<requestError>(resp.error()); re && re->StatusCode == 401) {
    // An empty profile gives 'tavix login'; a profile "work" gives 'tavix login --profile work'.
    const std::string hint = cfg_.Profile.empty() ? "'tavix login'" : "'tavix login --profile " + cfg_.Profile + "'";
    logger_.Warn("auth token rejected by server \u2014 run " + hint + " to re-authenticate, then restart the daemon",
                 {{"error", resp.error()}});
    return;
  }
  logger_.Debug("token renewal failed; will retry on next cycle", {{"error", resp.error()}});
}

// Waits before each attempt, so the loop's first renewal comes 72 hours in.
void Daemon::tokenRenewalLoop(const Context& ctx) {
  while (loopWait(ctx, kTokenRenewalInterval, {})) tryRenewToken(ctx);
}

}  // namespace tavix::daemon
