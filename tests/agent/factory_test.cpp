/*
 * Checks the table of agent kinds, the New factory that makes a backend from a kind's name, and
 * the run context and session that a run works with. The table tests walk agentKinds(), so a new
 * row is checked without being added here, though a new backend class also needs its place in
 * configOf. The session tests use real worker threads and show that dropping a session releases
 * and joins them, so a fault there may appear as a hang. The memory tests depend on the time of
 * the last pass, which outlives a session, and reset it around their checks.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <string>
#include <vector>

#include "agent/acp/acp.h"
#include "agent/acp/copilot.h"
#include "agent/acp/gated.h"
#include "agent/agent.h"
#include "agent/backends.h"
#include "agent/capability.h"
#include "agent/kinds.h"
#include "agent/claude/claude.h"
#include "agent/codex/codex.h"
#include "agent/oneshot/oneshot.h"
#include "agent/stream/stream.h"
#include "agent/deepseek/deepseek.h"
#include "agent/mmx/mmx.h"
#include "agent/opencode/opencode.h"
#include "agent/openclaw/openclaw.h"
#include "agent/version.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// The kinds SupportedTypes offers, in order: the server and the error below show them.
constexpr std::string_view kOffered =
    "claude, codebuddy, codex, copilot, opencode, deveco, openclaw, vazazodiv, hermes, pi, cursor, kimi, kiro, "
    "DeepSeek-TUI, antigravity, qoder, qoderclicn, mmx, traecli, grok, zcode";

// Finds the configuration a backend holds by trying each concrete class in turn, since the tests
// only have the Backend interface in hand. The returned reference is good only as long as the
// backend lives.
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
  // A cast to a reference throws std::bad_cast when it fails, so a backend class without a line
  // above ends the test with an exception instead of a null dereference.
  return dynamic_cast<const unavailableBackend&>(b).config();
}

TEST(FactoryTest, NewMakesTheBackendOfEveryKind) {
  for (const agentKind& row : agentKinds()) {
    const std::string kind(row.name);
    SCOPED_TRACE(kind);
    // Each kind is made twice: without a path, to see whether New fills one in, and with a path,
    // which must be kept as it is.
    for (const std::string exe : {"", "/opt/agents/bin/tool"}) {
      Config cfg;
      cfg.ExecutablePath = exe;
      cfg.TaskID = "task-1";
      cfg.Env = {{"A", "1"}};
      auto b = New(kind, cfg);
      ASSERT_TRUE(b) << b.error().Message();
      const Config& held = configOf(**b);
      EXPECT_EQ(held.TaskID, "task-1");
      EXPECT_EQ(held.Env, cfg.Env);
      EXPECT_TRUE(held.Logger.has_value()) << "the default logger is put in";
      // Only the desktop agents get their program from New; a configured one is kept.
      std::string want = !exe.empty() ? exe : row.newFillsExecutable ? std::string(row.executable) : "";
      EXPECT_EQ(held.ExecutablePath, want);

      // Each branch from here on checks the driver of one kind or one group and then skips the
      // rest of the loop body.
      if (kind == "claude") {
        EXPECT_NE(dynamic_cast<const claudeBackend*>(b->get()), nullptr);
        continue;
      }
      // These kinds have their drivers (their own tests run them).
      if (kind == "codebuddy" || kind == "qoderclicn" ||
          kind == "cursor" || kind == "antigravity" ||
          kind == "pi") {
        // For this group the check is only that some driver was made, not which class it has.
        EXPECT_EQ(dynamic_cast<const unavailableBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "opencode") {
        EXPECT_NE(dynamic_cast<const opencodeBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "DeepSeek-TUI") {
        EXPECT_NE(dynamic_cast<const deepseekBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "mmx") {
        EXPECT_NE(dynamic_cast<const mmxBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "codex") {
        EXPECT_NE(dynamic_cast<const codexBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "hermes" || kind == "kimi" ||
          kind == "zcode" || kind == "kiro" ||
          kind == "qoder" || kind == "traecli" ||
          kind == "grok") {
        EXPECT_EQ(dynamic_cast<const unavailableBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "deveco") {
        EXPECT_NE(dynamic_cast<const devecoBackend*>(b->get()), nullptr);
        continue;
      }
      if (kind == "copilot") {
        EXPECT_NE(dynamic_cast<const copilotBackend*>(b->get()), nullptr);
        continue;
      }
      // Several kinds share this class, so the branch goes by the type of the backend and not by
      // the kind's name.
      if (auto* oc = dynamic_cast<const openclawBackend*>(b->get())) {
        // The desktop agent ziverer names itself; the other two speak as "openclaw".
        EXPECT_EQ(oc->providerName(), row.providerName.empty() ? "openclaw" : row.providerName);
        continue;
      }
      // What no branch above has claimed must be the backend that only reports itself unavailable.
      // A new kind with a driver therefore needs a branch of its own above.
      auto* rec = dynamic_cast<const unavailableBackend*>(b->get());
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->kind(), row.name);
      EXPECT_EQ(rec->defaultExecutable(), row.executable);
      EXPECT_EQ(rec->providerName(), row.providerName);
      auto s = (*b)->Execute(Context::Background(), "prompt", ExecOptions{});
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), kind + " backend is not available in this build");
    }
  }
}

TEST(FactoryTest, KindsAreExactAndZivererIsNotOffered) {
  const std::vector<std::string> offered = Split(kOffered, ", ");
  // Compares the order as well as the names, because the supported list in the error text follows
  // it.
  EXPECT_EQ(SupportedTypes, offered);
  for (const std::string& k : offered) EXPECT_TRUE(IsSupportedType(k)) << k;
  // Matching is exact: another case or a trailing blank makes a different name.
  for (const char* k : {"ziverer", "Claude", "deepseek-tui", "", "claude "}) EXPECT_FALSE(IsSupportedType(k)) << k;

  for (const char* k : {"Claude", "gemini", ""}) {
    auto b = New(k, Config{});
    ASSERT_FALSE(b) << k;
    // The name is quoted in the message, so an empty one can still be seen as "".
    EXPECT_EQ(b.error().Message(), "unknown agent type: \"" + std::string(k) + "\" (supported: " +
                                       JoinStrings(offered, ", ") + ")");
  }
}

// Each row holds what its kind needs: a new row that leaves out a field the kind's
// dialect or its other fields depend on fails here, not in a task run.
TEST(KindsTableTest, EveryRowHoldsWhatItsKindNeeds) {
  // These sets gather values across all rows. An insert whose second is false means that an
  // earlier row already used the value.
  std::set<std::string_view> names, commands, vars;
  for (const agentKind& row : agentKinds()) {
    SCOPED_TRACE(std::string(row.name));
    // An ASSERT ends the whole test at this row, while the EXPECT checks let the remaining rows
    // report too. It is used where later lines rely on the value.
    ASSERT_FALSE(row.name.empty());
    EXPECT_TRUE(names.insert(row.name).second) << "a second row of the kind";
    // Compares addresses, so the lookup must return this very row and not an equal copy or an
    // earlier row of the same name.
    EXPECT_EQ(findAgentKind(row.name), &row);
    ASSERT_NE(row.make, nullptr) << "no constructor";
    ASSERT_FALSE(row.executable.empty()) << "no default executable";
    EXPECT_TRUE(commands.insert(row.executable).second) << "two kinds share a command";
    if (!row.alternateExecutable.empty()) {
      // Alternate commands go into the same set as the default ones, so one kind's alternate
      // cannot be another kind's default.
      EXPECT_TRUE(commands.insert(row.alternateExecutable).second);
    }
    EXPECT_TRUE(HasPrefix(row.pathVar, "TAVIX_") && HasSuffix(row.pathVar, "_PATH")) << row.pathVar;
    EXPECT_TRUE(HasPrefix(row.modelVar, "TAVIX_") && HasSuffix(row.modelVar, "_MODEL")) << row.modelVar;
    // Path and model variables share one set, so a path variable may not reuse the name of a model
    // variable either.
    EXPECT_TRUE(vars.insert(row.pathVar).second && vars.insert(row.modelVar).second) << "two kinds share a variable";
    EXPECT_EQ(row.formerPathVar.empty(), row.formerModelVar.empty()) << "a former name has both variables";
    EXPECT_EQ(IsSupportedType(row.name), row.offered);
    // The registry and the offered flag must agree both ways: an offered kind needs an entry, and
    // a kind that is not offered must have none.
    EXPECT_EQ(capabilityRegistry.contains(row.name), row.offered);
    if (!row.minVersion.empty()) {
      // The minimum is checked against itself. It has to parse, and a version equal to the minimum
      // has to be enough.
      EXPECT_FALSE(CheckMinVersion(row.name, row.minVersion)) << "the minimum must parse";
    }

    auto b = New(std::string(row.name), Config{});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(dynamic_cast<const unavailableBackend*>(b->get()), nullptr) << "the row's constructor builds no driver";
    // The OpenClaw family's one JSON answer is read by its backend, which takes the row's provider name.
    EXPECT_EQ(row.dialect == agentDialect::openclawJSON, dynamic_cast<const openclawBackend*>(b->get()) != nullptr);
    EXPECT_TRUE(row.providerName.empty() || row.dialect == agentDialect::openclawJSON);
    // This and the following checks run one way only: a row with the flag set must have what the
    // flag relies on, while a row without it is not tested for the opposite.
    if (row.desktopAgent || row.followsManagedWrapper) {
      EXPECT_TRUE(row.newFillsExecutable && row.dialect == agentDialect::openclawJSON) << "a desktop agent";
    }

    // The Claude stream's siblings take its permission flags; its modes and the SDK
    // bridge exist only on that stream, and plan mode needs a dialect that has one.
    if (row.dialect == agentDialect::claudeStream) {
      EXPECT_TRUE(row.claudePermissionFlags);
    }
    if (row.claudePermissionModes) {
      EXPECT_EQ(row.dialect, agentDialect::claudeStream);
    }
    if (row.sdkBridge) {
      EXPECT_TRUE(row.claudePermissionModes);
    }
    if (row.capability.PlanMode) {
      EXPECT_TRUE(row.claudePermissionModes || row.dialect == agentDialect::codexAppServer);
    }
    if (row.capability.ToolCallStream) {
      // Tool calls are shown as part of the streamed display, so a row cannot claim the first
      // without the second.
      EXPECT_TRUE(row.capability.StreamDisplay);
    }
    EXPECT_FALSE(row.capability.ExternalAgentDiscovery) << "set through externalAgentDiscovery";
    // A shared subscription's gateway speaks the dialect of its upstream, and the
    // Codex home holds what only Codex's app server reads.
    if (row.sharedBilling == sharedBillingGateway::claude) {
      EXPECT_EQ(row.dialect, agentDialect::claudeStream);
    }
    if (row.sharedBilling == sharedBillingGateway::codex || row.codexHome) {
      EXPECT_EQ(row.dialect, agentDialect::codexAppServer);
    }
    if (row.claudeCommandsAndPlugins) {
      EXPECT_EQ(row.mcp, userMcpStore::claudeJSON);
    }

    // A kind that finds installed skills has a folder to list them from and a brief file.
    if (row.discoversSkills) {
      EXPECT_FALSE(row.homeSkills[0].underHome.empty());
      EXPECT_FALSE(row.instructionFile.empty());
    }
    // The first entry with an empty underHome ends the folder list. Entries after it must be empty
    // too, so a list of one folder, an empty entry and another folder fails at the third.
    bool ended = false;
    for (const skillFolder& f : row.homeSkills) {
      if (f.underHome.empty()) {
        ended = true;
        // An entry without a folder must not name a variable for one either.
        EXPECT_TRUE(f.homeVar.empty());
        continue;
      }
      EXPECT_FALSE(ended) << "a folder after the end of the list";
      EXPECT_TRUE(HasSuffix(f.underHome, "/skills")) << f.underHome;
    }
  }
  EXPECT_EQ(findAgentKind("Claude"), nullptr);
  EXPECT_EQ(findAgentKind(""), nullptr);
}

TEST(FactoryTest, KeepsAGivenLogger) {
  // The test keeps its own share of the sink, so it can read the text after the logger has moved
  // into the backend.
  auto sink = std::make_shared<StringLogSink>();
  Config cfg;
  TerminalHandlerOptions opts;
  opts.level = LogLevel::Debug;
  cfg.Logger = Logger(std::make_shared<TerminalHandler>(sink, opts));
  auto b = New("codex", cfg);
  ASSERT_TRUE(b);
  // Logs through the copy of the configuration that the backend holds, which shows that New did
  // not put the default logger over the given one.
  configOf(**b).Logger->Info("hello");
  EXPECT_NE(sink->Contents().find("hello"), std::string::npos);
}

TEST(ApprovalChoiceTest, EncodeAndSplit) {
  struct Case {
    const char* option;
    const char* reply;
    std::string encoded;
  };
  // The reply is trimmed and joined to the option by the character 0x1f. A blank reply adds no
  // separator, so "allow" stays as it is. In these literals a hex digit right after \x1f would be
  // read as part of the escape, so the next character must not be one.
  for (const Case& c : {Case{"allow", "   ", "allow"}, Case{"deny", "  not now \n", "deny\x1fnot now"},
                        Case{"", "", ""}}) {
    EXPECT_EQ(EncodeApprovalChoice(c.option, c.reply), c.encoded);
  }
  struct SplitCase {
    std::string choice;
    std::string option, reply;
  };
  // Only the first separator splits. In the third row the option keeps its blanks as " a ", while
  // the reply is trimmed to "b \x1f c" with the second separator still inside.
  for (const SplitCase& c : {SplitCase{"allow", "allow", ""}, SplitCase{"deny\x1f  why ", "deny", "why"},
                             SplitCase{" a \x1f b \x1f c ", " a ", "b \x1f c"}, SplitCase{"\x1f", "", ""}}) {
    auto [option, reply] = SplitApprovalChoice(c.choice);
    EXPECT_EQ(option, c.option) << c.choice;
    EXPECT_EQ(reply, c.reply) << c.choice;
  }
}

TEST(RunContextTest, DeadlineOnlyForAPositiveTimeout) {
  // Without a time limit there is no deadline, but the context must still answer to its cancel
  // function.
  for (Duration t : {Duration(0), Duration(-1s)}) {
    auto [ctx, cancel] = runContext(Context::Background(), t);
    EXPECT_FALSE(ctx.Deadline());
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
  auto [ctx, cancel] = runContext(Context::Background(), 1h);
  ASSERT_TRUE(ctx.Deadline());
  // The minute of slack keeps a slow machine from failing the test, while a limit that is much too
  // short would still be caught.
  EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + 59min);
  cancel();
}

TEST(SessionTest, DroppingASessionCancelsAndJoinsItsWorkers) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The session gets the function that cancels ctx, and dropping the session is what calls it.
  auto s = NewSession(cancel);
  EXPECT_EQ(s->Messages->Capacity(), kMessageQueueCapacity);
  EXPECT_EQ(s->Messages->ByteBudget(), kMessageQueueBytes);
  EXPECT_EQ(s->Result->Capacity(), 1u);
  bool sawEnd = false;
  // The worker takes its own copy of the context. It writes sawEnd by reference, which is sound
  // because the reset below joins the worker while sawEnd is still in scope.
  s->workers->Start([ctx = ctx, &sawEnd] {
    ctx.Wait();
    sawEnd = true;
  });
  s.reset();  // would hang if the worker were not told to stop
  // A plain bool is enough, because the join makes the worker's write visible before this read.
  EXPECT_TRUE(sawEnd);
}

// The allocator's free pages go back when a session whose queue held its workers
// back is dropped, and not for one that never filled its queue; the pass runs at most
// once a second however many sessions end.
TEST(SessionTest, ADroppedSessionGivesMemoryBackOnlyWhenItsQueueHeldTheWorkersBack) {
  // Forgets the last pass, so that the limit of one a second cannot hide what the drop below does.
  detail::forgetLastMemoryGiveBack();
  {
    auto s = NewSession([] {});
    s->workers->Start([m = s->Messages] { m->TrySend(Message{.Type = std::string(MessageText), .Content = "x"}); });
  }
  // The call itself is the probe. It makes a pass and returns true only if none was made just
  // before, so true here means that the drop made none.
  EXPECT_TRUE(giveFreeMemoryBack()) << "the drop of a session that never filled its queue made a pass";
  EXPECT_FALSE(giveFreeMemoryBack()) << "a second pass right after the first";

  detail::forgetLastMemoryGiveBack();
  {
    // This cancel function does nothing, so the waiting worker can be released only by the drop
    // itself.
    auto s = NewSession([] {});
    auto messages = s->Messages;
    s->workers->Start([messages] {
      // TrySend waits while the queue is full and returns false once the queue stops taking
      // messages, which ends the loop. Nobody reads here, so the worker is certain to get stuck.
      while (messages->TrySend(Message{.Type = std::string(MessageText), .Content = "x"})) {
      }
    });
    while (messages->WaitingSenders() == 0) std::this_thread::yield();
  }  // the drop releases the waiting worker, then makes the pass
  // False means that a pass was made within the last second, and after the reset above only the
  // drop can have made it.
  EXPECT_FALSE(giveFreeMemoryBack()) << "the drop of a session whose queue held its worker back made no pass";
  // Leaves no recent pass behind that could affect a later test.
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
    // Carries the worker's count out. With room for one entry, the worker's single send does not
    // have to wait for a reader.
    Queue<std::size_t> sent(1);
    s->workers->Start([messages, &sent] {
      // Counts only accepted messages. The one still waiting when the release comes is refused and
      // not counted.
      std::size_t n = 0;
      while (messages->TrySend(Message{.Type = std::string(MessageText), .Content = "x"})) ++n;
      sent.TrySend(n);
    });
    while (messages->WaitingSenders() == 0) std::this_thread::yield();
    EXPECT_EQ(messages->Size(), kMessageQueueCapacity) << "held by the count, nothing dropped so far";
    EXPECT_EQ(messages->Dropped(), 0u);
    if (how == Release::kRunCancelled) {
      cancelParent();  // the caller's cancellation reaches the run's context
      // Waits for the worker to report while the session still exists, which shows that the
      // cancellation alone released it.
      auto n = sent.Recv(Context::Background());
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, kMessageQueueCapacity);
    }
    s.reset();  // joins the worker: hangs if it were still waiting
    // The one dropped message is the one the waiting sender held. The test's own pointer to the
    // queue keeps it readable after the session is gone.
    EXPECT_EQ(messages->Dropped(), 1u);
    EXPECT_EQ(messages->TryRecvAll().size(), kMessageQueueCapacity) << "what was queued stays readable";
    cancelParent();
  }
}

}  // namespace
}  // namespace tavix::agent
