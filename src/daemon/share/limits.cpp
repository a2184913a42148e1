/*
 * Decides whether a model may take one more request and counts the tokens it has used. Allow and
 * Record share one entry per model under a single mutex, and a model's entry is created on first
 * use by either.
 */
#include "daemon/share/limits.h"

#include "base/int_bounds.h"
#include "base/timefmt.h"

namespace tavix::shareendpoint {

Limiter::Limiter(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  if (clock_) clockStart_ = clock_->Now();
}

Limiter::Instant Limiter::now() const {
  if (!clock_) return {std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()),
                       std::chrono::steady_clock::now()};
  const SysTime t = clock_->Now();
  return {t, Mono(std::chrono::duration_cast<Mono::duration>(t - clockStart_))};
}

Limiter::Verdict Limiter::Allow(const std::string& model, int rpm, std::int64_t dailyLimit,
                                std::int64_t todaysSpent) {
  std::lock_guard lock(mu_);
  ModelLimit& m = models_[model];
  const Instant t = now();
  // With a limit of 1000, 600 tokens spent elsewhere and 400 recorded here reach 1000, so the
  // request is refused.
  if (dailyLimit > 0 && AddHeld(todaysSpent, spentToday(m, t.wall)) >= dailyLimit) return {false, kQuotaExhausted};
  if (rpm > 0 && !takeSlot(m, t.mono, rpm)) return {false, kRateLimited};
  return {};
}

void Limiter::Record(const std::string& model, std::int64_t tokens) {
  if (tokens <= 0) return;
  std::lock_guard lock(mu_);
  ModelLimit& m = models_[model];
  // Called for its effect: it clears a previous day's count before the tokens are added.
  spentToday(m, now().wall);
  m.spent = AddHeld(m.spent, tokens);
}

std::int64_t Limiter::spentToday(ModelLimit& m, SysTime wall) {
  std::string day = FormatRFC3339(wall).substr(0, 10);
  if (day != m.day) {
    m.day = std::move(day);
    m.spent = 0;
  }
  return m.spent;
}

bool Limiter::takeSlot(ModelLimit& m, Mono now, int rpm) {
  const Mono cutoff = now - std::chrono::seconds(60);
  while (!m.admitted.empty() && m.admitted.front() <= cutoff) m.admitted.pop_front();
  // A request admitted at second 0 frees its slot at exactly second 60. Refused requests are not
  // stored, so retries do not prolong the wait.
  if (m.admitted.size() >= static_cast<std::size_t>(rpm)) return false;
  m.admitted.push_back(now);
  return true;
}

}  // namespace tavix::shareendpoint
