#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <vector>

#include "agent/acp/acp.h"
#include "agent/acp/copilot.h"
#include "agent/acp/gated.h"
#include "agent/agent.h"
#include "agent/backends.h"
#include "agent/claude/claude.h"
#include "agent/codex/codex.h"
#include "agent/oneshot/oneshot.h"
#include "agent/stream/stream.h"
#include "agent/deepseek/deepseek.h"
#include "agent/mmx/mmx.h"
#include "agent/opencode/opencode.h"
#include "agent/openclaw/openclaw.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

struct KindCase {
  const char* kind;
  const char* defaultExecutable;
  const char* provider;     // OpenClaw family only
  bool newFillsExecutable;  // the desktop agents
};

// Every kind the factory accepts, in the order of SupportedTypes, `ziverer` last.
const KindCase kKinds[] = {
    {"claude", "claude", "", false},          {"codebuddy", "codebuddy", "", false},
    {"codex", "codex", "", false},            {"copilot", "copilot", "", false},
    {"opencode", "opencode", "", false},      {"deveco", "deveco", "", false},
    {"openclaw", "openclaw", "", false},      {"vazazodiv", "vazazodiv", "", true},
    {"hermes", "hermes", "", false},          {"pi", "pi", "", false},
    {"cursor", "cursor-agent", "", false},    {"kimi", "kimi", "", false},
    {"kiro", "kiro-cli", "", false},          {"DeepSeek-TUI", "deepseek-tui", "", false},
    {"antigravity", "agy", "", false},        {"qoder", "qodercli", "", false},
    {"qoderclicn", "qoderclicn", "", false},  {"mmx", "mmx", "", false},
    {"traecli", "traecli", "", false},        {"grok", "grok", "", false},
    {"zcode", "zcode-acp-server", "", false}, {"ziverer", "ziverer", "ziverer", true},
};

const Config& configOf(const Backend& b) {
  if (auto* c = dynamic_cast<const claudeBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const codebuddyBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const qoderclicnBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const cursorBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const antigravityBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const piBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const opencodeBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const devecoBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const deepseekBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const mmxBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const openclawBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const codexBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const hermesBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const kimiBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const zcodeBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const kiroBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const qoderBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const traecliBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const grokBackend*>(&b)) return c->config();
  if (auto* c = dynamic_cast<const copilotBackend*>(&b)) return c->config();
  return dynamic_cast<const unavailableBackend&>(b).config();
}

TEST(FactoryTest, NewMakesTheBackendOfEveryKind) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.kind);
    for (const std::string exe : {"", "/opt/agents/bin/tool"}) {
      Config cfg;
      cfg.ExecutablePath = exe;
      cfg.TaskID = "task-1";
      cfg.Env = {{"A", "1"}};
      auto b = New(c.kind, cfg);
      ASSERT_TRUE(b) << b.error().Message();
      const Config& held = configOf(**b);
      EXPECT_EQ(held.TaskID, "task-1");
      EXPECT_EQ(held.Env, cfg.Env);
      EXPECT_TRUE(held.Logger.has_value()) << "the default logger is put in";
      // Only the desktop agents get their program from New; a configured one is kept.
      std::string want = !exe.empty() ? exe : c.newFillsExecutable ? c.defaultExecutable : "";
      EXPECT_EQ(held.ExecutablePath, want);

      if (std::string_view(c.kind) == "claude") {
        EXPECT_NE(dynamic_cast<const claudeBackend*>(b->get()), nullptr);
        continue;
      }
      // These kinds have their drivers (their own tests run them).
      if (std::string_view(c.kind) == "codebuddy" || std::string_view(c.kind) == "qoderclicn" ||
          std::string_view(c.kind) == "cursor" || std::string_view(c.kind) == "antigravity" ||
          std::string_view(c.kind) == "pi") {
        EXPECT_EQ(dynamic_cast<const unavailableBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "opencode") {
        EXPECT_NE(dynamic_cast<const opencodeBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "DeepSeek-TUI") {
        EXPECT_NE(dynamic_cast<const deepseekBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "mmx") {
        EXPECT_NE(dynamic_cast<const mmxBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "codex") {
        EXPECT_NE(dynamic_cast<const codexBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "hermes" || std::string_view(c.kind) == "kimi" ||
          std::string_view(c.kind) == "zcode" || std::string_view(c.kind) == "kiro" ||
          std::string_view(c.kind) == "qoder" || std::string_view(c.kind) == "traecli" ||
          std::string_view(c.kind) == "grok") {
        EXPECT_EQ(dynamic_cast<const unavailableBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "deveco") {
        EXPECT_NE(dynamic_cast<const devecoBackend*>(b->get()), nullptr);
        continue;
      }
      if (std::string_view(c.kind) == "copilot") {
        EXPECT_NE(dynamic_cast<const copilotBackend*>(b->get()), nullptr);
        continue;
      }
      if (auto* oc = dynamic_cast<const openclawBackend*>(b->get())) {
        // The desktop agent ziverer names itself; the other two speak as "openclaw".
        EXPECT_EQ(oc->providerName(), std::string(c.provider).empty() ? "openclaw" : c.provider);
        continue;
      }
      auto* rec = dynamic_cast<const unavailableBackend*>(b->get());
      ASSERT_NE(rec, nullptr);
      EXPECT_STREQ(rec->kind(), c.kind);
      EXPECT_STREQ(rec->defaultExecutable(), c.defaultExecutable);
      EXPECT_EQ(rec->providerName(), c.provider);
      auto s = (*b)->Execute(Context::Background(), "prompt", ExecOptions{});
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), std::string(c.kind) + " backend is not available in this build");
    }
  }
}

TEST(FactoryTest, KindsAreExactAndZivererIsNotOffered) {
  std::vector<std::string> offered;
  for (const KindCase& c : kKinds) {
    if (std::string_view(c.kind) != "ziverer") offered.emplace_back(c.kind);
  }
  EXPECT_EQ(SupportedTypes, offered);
  for (const std::string& k : offered) EXPECT_TRUE(IsSupportedType(k)) << k;
  for (const char* k : {"ziverer", "Claude", "deepseek-tui", "", "claude "}) EXPECT_FALSE(IsSupportedType(k)) << k;

  for (const char* k : {"Claude", "gemini", ""}) {
    auto b = New(k, Config{});
    ASSERT_FALSE(b) << k;
    EXPECT_EQ(b.error().Message(), "unknown agent type: \"" + std::string(k) + "\" (supported: " +
                                       JoinStrings(offered, ", ") + ")");
  }
}

TEST(FactoryTest, KeepsAGivenLogger) {
  auto sink = std::make_shared<StringLogSink>();
  Config cfg;
  TerminalHandlerOptions opts;
  opts.level = LogLevel::Debug;
  cfg.Logger = Logger(std::make_shared<TerminalHandler>(sink, opts));
  auto b = New("codex", cfg);
  ASSERT_TRUE(b);
  configOf(**b).Logger->Info("hello");
  EXPECT_NE(sink->Contents().find("hello"), std::string::npos);
}

TEST(ApprovalChoiceTest, EncodeAndSplit) {
  struct Case {
    const char* option;
    const char* reply;
    std::string encoded;
  };
  for (const Case& c : {Case{"allow", "   ", "allow"}, Case{"deny", "  not now \n", "deny\x1fnot now"},
                        Case{"", "", ""}}) {
    EXPECT_EQ(EncodeApprovalChoice(c.option, c.reply), c.encoded);
  }
  struct SplitCase {
    std::string choice;
    std::string option, reply;
  };
  for (const SplitCase& c : {SplitCase{"allow", "allow", ""}, SplitCase{"deny\x1f  why ", "deny", "why"},
                             SplitCase{" a \x1f b \x1f c ", " a ", "b \x1f c"}, SplitCase{"\x1f", "", ""}}) {
    auto [option, reply] = SplitApprovalChoice(c.choice);
    EXPECT_EQ(option, c.option) << c.choice;
    EXPECT_EQ(reply, c.reply) << c.choice;
  }
}

TEST(RunContextTest, DeadlineOnlyForAPositiveTimeout) {
  for (Duration t : {Duration(0), Duration(-1s)}) {
    auto [ctx, cancel] = runContext(Context::Background(), t);
    EXPECT_FALSE(ctx.Deadline());
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
  auto [ctx, cancel] = runContext(Context::Background(), 1h);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + 59min);
  cancel();
}

TEST(SessionTest, DroppingASessionCancelsAndJoinsItsWorkers) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = NewSession(cancel);
  EXPECT_EQ(s->Messages->Capacity(), kMessageQueueCapacity);
  EXPECT_EQ(s->Messages->ByteBudget(), kMessageQueueBytes);
  EXPECT_EQ(s->Result->Capacity(), 1u);
  bool sawEnd = false;
  s->workers->Start([ctx = ctx, &sawEnd] {
    ctx.Wait();
    sawEnd = true;
  });
  s.reset();  // would hang if the worker were not told to stop
  EXPECT_TRUE(sawEnd);
}

// The allocator's free pages go back when a session whose queue held its workers
// back is dropped, and not for one that never filled its queue; the pass runs at most
// once a second however many sessions end.
TEST(SessionTest, ADroppedSessionGivesMemoryBackOnlyWhenItsQueueHeldTheWorkersBack) {
  detail::forgetLastMemoryGiveBack();
  {
    auto s = NewSession([] {});
    s->workers->Start([m = s->Messages] { m->TrySend(Message{.Type = std::string(MessageText), .Content = "x"}); });
  }
  EXPECT_TRUE(giveFreeMemoryBack()) << "the drop of a session that never filled its queue made a pass";
  EXPECT_FALSE(giveFreeMemoryBack()) << "a second pass right after the first";

  detail::forgetLastMemoryGiveBack();
  {
    auto s = NewSession([] {});
    auto messages = s->Messages;
    s->workers->Start([messages] {
      while (messages->TrySend(Message{.Type = std::string(MessageText), .Content = "x"})) {
      }
    });
    while (messages->WaitingSenders() == 0) std::this_thread::yield();
  }  // the drop releases the waiting worker, then makes the pass
  EXPECT_FALSE(giveFreeMemoryBack()) << "the drop of a session whose queue held its worker back made no pass";
  detail::forgetLastMemoryGiveBack();
}

TEST(SessionTest, AWorkerWaitingForRoomReturnsAtCancelOrWhenTheSessionIsDropped) {
  enum class Release { kRunCancelled, kSessionDropped };
  for (Release how : {Release::kRunCancelled, Release::kSessionDropped}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [runCtx, cancelRun] = WithCancel(parent);
    // Dropping the session must release the sender without help from the context.
    auto s = how == Release::kRunCancelled ? NewSession(cancelRun, runCtx) : NewSession([] {});
    auto messages = s->Messages;
    Queue<std::size_t> sent(1);
    s->workers->Start([messages, &sent] {
      std::size_t n = 0;
      while (messages->TrySend(Message{.Type = std::string(MessageText), .Content = "x"})) ++n;
      sent.TrySend(n);
    });
    while (messages->WaitingSenders() == 0) std::this_thread::yield();
    EXPECT_EQ(messages->Size(), kMessageQueueCapacity) << "held by the count, nothing dropped so far";
    EXPECT_EQ(messages->Dropped(), 0u);
    if (how == Release::kRunCancelled) {
      cancelParent();  // the caller's cancellation reaches the run's context
      auto n = sent.Recv(Context::Background());
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, kMessageQueueCapacity);
    }
    s.reset();  // joins the worker: hangs if it were still waiting
    EXPECT_EQ(messages->Dropped(), 1u);
    EXPECT_EQ(messages->TryRecvAll().size(), kMessageQueueCapacity) << "what was queued stays readable";
    cancelParent();
  }
}

}  // namespace
}  // namespace tavix::agent
