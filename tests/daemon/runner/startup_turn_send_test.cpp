// The start-up observer measures from the first turn an attempt sends: a backend that
// reports a later turn must not move the start past the first output.
#include <gtest/gtest.h>

#include "daemon/runner/startup_observer.h"

namespace tavix::daemon {
namespace {

TEST(StartupTurnSend, TheFirstTurnSendTimeIsKept) {
  SysTime now = SysTime{} + std::chrono::hours(10);
  auto obs = newStartupObserver("claude", "local", [&now] { return now; });
  agent::StartupStageCallback stage = obs->StageCallback();
  const SysTime first = now;
  stage("turn_send", first, first + std::chrono::seconds(1), {{"result", "success"}});
  now += std::chrono::seconds(4);
  ASSERT_TRUE(obs->MarkFirstAssistantOutput());
  // A second turn after the output, as a retry inside one attempt reports it.
  stage("turn_send", now + std::chrono::seconds(10), now + std::chrono::seconds(11), {{"result", "success"}});

  StartupObservationsPayload p = obs->Build();
  bool found = false;
  for (const StartupObservationData& d : p.Observations) {
    if (d.Stage != "turn_to_first_assistant_output") continue;
    found = true;
    EXPECT_DOUBLE_EQ(d.DurationSecs, 4.0);
  }
  EXPECT_TRUE(found);
}

TEST(StartupTurnSend, AnEndBeforeTheSendNeverGivesANegativeDuration) {
  SysTime now = SysTime{} + std::chrono::hours(10);
  auto obs = newStartupObserver("codex", "local", [&now] { return now; });
  agent::StartupStageCallback stage = obs->StageCallback();
  stage("turn_send", now, now - std::chrono::seconds(3), {{"result", "error"}});
  for (const StartupObservationData& d : obs->Build().Observations) {
    if (d.Stage == "turn_to_first_assistant_output") {
      EXPECT_GE(d.DurationSecs, 0.0);
    }
  }
}

}  // namespace
}  // namespace tavix::daemon
