// Codex live input: the handler registered for a running turn steers it, and tells
// whether the message got in ("accepted"), certainly did not ("not_sent") or may have
// ("uncertain").
#include <mutex>
#include <thread>

#include "agent/codex/harness.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// Stands in for the daemon's poller: on registration one message is handed to the
// handler from a thread of its own, which the stop function joins.
struct pollerRig {
  std::mutex mu;
  std::vector<std::string> registrations, statuses;
  int stops = 0;
  Context callCtx = Context::Background();

  LiveInputRegistrar registrar() {
    return [this](const Context&, const std::string& thread, const std::string& turn, LiveInputHandler handler) {
      {
        std::lock_guard lk(mu);
        registrations.push_back(thread + "/" + turn);
      }
      auto caller = std::make_shared<std::jthread>([this, handler] {
        std::string status = handler(callCtx, "msg-1", "also check the tests");
        std::lock_guard lk(mu);
        statuses.push_back(status);
      });
      return std::function<void()>([this, caller] {
        caller->join();
        std::lock_guard lk(mu);
        ++stops;
      });
    };
  }
};

std::string steerScript(const std::string& answer) {
  std::string s = codexOpening("th-1") +
                  "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
                  "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"tu-1\"}}}\n";
  if (!answer.empty()) s += "@expect turn/steer\n" + answer + "\n";
  return s + "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"tu-1\",\"status\":"
             "\"completed\"}}}\n@eof\n";
}

class CodexLiveInputTest : public CodexFixture {};

TEST_F(CodexLiveInputTest, SteerStatuses) {
  struct row {
    const char* name;
    std::string answer;  // the app-server's side after the steer request; empty: none comes
    bool cancelled;      // the daemon's context has ended before the call
    std::string status;
  };
  const std::vector<row> rows = {
      {"accepted into the turn", R"({"id":$ID,"result":{"turnId":"tu-1"}})", false, "accepted"},
      {"another turn", R"({"id":$ID,"result":{"turnId":"tu-2"}})", false, "uncertain"},
      {"no turn id", R"({"id":$ID,"result":{}})", false, "uncertain"},
      {"invalid request", R"({"id":$ID,"error":{"code":-32600,"message":"bad"}})", false, "not_sent"},
      {"unknown method", R"({"id":$ID,"error":{"code":-32601,"message":"no such method"}})", false, "not_sent"},
      {"invalid params", R"({"id":$ID,"error":{"code":-32602,"message":"no active turn"}})", false, "not_sent"},
      {"internal error", R"({"id":$ID,"error":{"code":-32603,"message":"boom"}})", false, "uncertain"},
      {"process exits while waiting", "@exit 0", false, "uncertain"},
      {"context already ended", "", true, "not_sent"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    pollerRig poller;
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancelled) cancel();
    poller.callCtx = ctx;
    ExecOptions opts;
    opts.OnLiveInput = poller.registrar();
    CodexRun r = runScript(steerScript(c.answer), opts);
    std::lock_guard lk(poller.mu);
    EXPECT_EQ(poller.registrations, (std::vector<std::string>{"th-1/tu-1"}));
    EXPECT_EQ(poller.statuses, (std::vector<std::string>{c.status}));
    EXPECT_EQ(poller.stops, 1) << "the registration ends with the turn";
    auto steers = r.framesOf("turn/steer");
    if (c.cancelled) {
      EXPECT_TRUE(steers.empty());
      continue;
    }
    ASSERT_EQ(steers.size(), 1u);
    EXPECT_EQ(steers[0]["params"], Json::parse(R"({"threadId":"th-1","expectedTurnId":"tu-1",
        "clientUserMessageId":"msg-1","input":[{"type":"text","text":"also check the tests"}]})"));
    cancel();
  }
}

// With live input, an approval that waits for a person must not hold up the reply to
// a steer: server requests run off the reader, one at a time.
TEST_F(CodexLiveInputTest, AWaitingApprovalDoesNotHoldUpTheSteerReply) {
  pollerRig poller;
  ExecOptions opts;
  Queue<std::monostate> steered(1);
  std::atomic<int> approvals{0}, concurrent{0}, most{0};
  opts.OnApproval = [&](const Context& ctx, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
    int now = ++concurrent;
    if (now > most.load()) most = now;
    // The first approval answers only once the steer has its reply.
    if (approvals++ == 0) {
      auto [bounded, release] = WithTimeout(ctx, 30s);
      (void)Select(bounded, {steered.DiscardCase()});
      release();
    }
    --concurrent;
    return ApprovalAnswer{"accept_once", true};
  };
  auto registrar = poller.registrar();
  opts.OnLiveInput = [&, registrar](const Context& c, const std::string& th, const std::string& tu,
                                    LiveInputHandler h) {
    return registrar(c, th, tu, [h, &steered](const Context& ctx, const std::string& id, const std::string& text) {
      std::string s = h(ctx, id, text);
      steered.Close();
      return s;
    });
  };
  std::string script = codexOpening("th-1") +
                       "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
                       "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"tu-1\"}}}\n"
                       "{\"id\":70,\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"threadId\":"
                       "\"th-1\",\"command\":\"make\"}}\n"
                       "{\"id\":71,\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"threadId\":"
                       "\"th-1\",\"command\":\"make test\"}}\n"
                       "@expect turn/steer\n{\"id\":$ID,\"result\":{\"turnId\":\"tu-1\"}}\n"
                       "@read\n@read\n"  // both answers, in the order the requests got the lock
                       "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"tu-1\","
                       "\"status\":\"completed\"}}}\n@eof\n";
  CodexRun r = runScript(script, opts);
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  std::lock_guard lk(poller.mu);
  EXPECT_EQ(poller.statuses, (std::vector<std::string>{"accepted"}));
  EXPECT_EQ(approvals.load(), 2);
  EXPECT_EQ(most.load(), 1) << "approvals are asked one at a time";
}

}  // namespace
}  // namespace tavix::agent
