// One whole turn of the published Codex program through this backend, the way the
// daemon runs it: a task home and Codex home prepared by the daemon's own code, the
// model provider pinned to a loopback stand-in of the model API, and an approver on the
// other end. The stand-in model asks to run two commands outside the sandbox: a plain
// `tavix` command, which our side accepts by rule without asking, and a command that
// creates a file, which the program puts to our approver; the file exists afterwards
// exactly when the approver accepted. The login shell the program runs commands in
// finds `tavix` only through the task home's profile: the daemon's directory is not on
// the agent's PATH here.
//
// The program sends no usage with turn/completed, so the usage in the result is the
// one the rollout scan reads from the thread's session file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/codex/codex.h"
#include "agent/codex_interop_kit.h"
#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/codex_config.h"
#include "daemon/execenv/codex_fixture.h"
#include "daemon/execenv/codex_home.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGatewayKey = "interop-gateway-key";
constexpr const char* kFinalText = "The file is in place.";

// A shell call asking to run unsandboxed, which the program puts to the approver
// unless our side accepts it by rule.
Json escalatedCall(const std::string& callID, const std::string& cmd) {
  Json args = {{"cmd", cmd}, {"sandbox_permissions", "require_escalated"}, {"justification", "Run " + cmd + "?"}};
  return Json{{"type", "function_call"},
              {"id", "fc_" + callID},
              {"call_id", callID},
              {"name", "exec_command"},
              {"arguments", args.dump()}};
}

// The model, by how many command results the request carries: first a plain `tavix`
// command (accepted by rule, unasked), then the command that makes the file (asked),
// then the final message.
net::ServerResponse modelAnswer(const net::ServerRequest& req) {
  auto body = ParseJSON(req.body);
  int results = 0;
  if (body && body->contains("input") && (*body)["input"].is_array()) {
    for (const Json& item : (*body)["input"]) results += item.value("type", "") == "function_call_output" ? 1 : 0;
  }
  net::ServerResponse r;
  r.headers.Set("Content-Type", "text/event-stream");
  if (results == 0) {
    r.body = interop::modelResponse("resp_1", escalatedCall("call_1", "tavix --version"),
                                    interop::modelUsage(1200, 200, 30), kFinalText);
  } else if (results == 1) {
    r.body = interop::modelResponse("resp_2",
                                    escalatedCall("call_2", "touch made.txt && command -v tavix"),
                                    interop::modelUsage(1300, 600, 20), kFinalText);
  } else {
    r.body = interop::modelResponse("resp_3", interop::modelMessage("msg_1", kFinalText),
                                    interop::modelUsage(1400, 1000, 50), kFinalText);
  }
  return r;
}

// The command results the program sent back to the model, by call id.
std::map<std::string, std::string> commandResultsSent(const testsupport::FakeServer& model) {
  std::map<std::string, std::string> out;
  for (const auto& req : model.RequestsTo("POST", "/v1/responses")) {
    Json body = req.JSONBody();
    if (body.is_discarded() || !body.contains("input") || !body["input"].is_array()) continue;
    for (const Json& item : body["input"]) {
      if (item.value("type", "") != "function_call_output") continue;
      out[item.value("call_id", "")] = item.contains("output") ? item["output"].dump() : "";
    }
  }
  return out;
}

struct turnRun {
  agent::Result result;
  std::vector<Message> messages;
  std::vector<ApprovalRequest> asked;
  bool fileMade = false;
  std::string tavixDir;
  std::map<std::string, std::string> sentBack;  // the commands' results as the model got them
  std::vector<testsupport::RecordedRequest> modelRequests;
};

// How a run answers its approvals and which model stands in.
struct turnSetup {
  bool accept = true;
  std::function<net::ServerResponse(const net::ServerRequest&)> model = modelAnswer;
  std::string runMode;        // "plan" for a planning run
  std::string planDecision;   // the answer to the plan approval
  std::string prompt = "Create made.txt, then say so.";
};

turnRun runTurn(const std::string& program, const turnSetup& setup) {
  const bool accept = setup.accept;
  turnRun out;
  testsupport::TempHome tmp(interop::codexScratchBase());
  const std::string user = tmp.Join("user"), shared = tmp.Join("user/.codex");
  const std::string root = tmp.Join("env"), home = tmp.Join("env/codex-home"), work = tmp.Join("env/workdir");
  // Stands in for the daemon's own directory, where `tavix` lives.
  out.tavixDir = tmp.Join("daemon-bin");
  execenv::testing::ScopedEnv homeVar("HOME", user);
  execenv::testing::ScopedEnv codexVar("CODEX_HOME", shared);
  // Started after the variables are set, and stopped before they are restored.
  testsupport::FakeServer model;
  model.OnHandler("POST", "/v1/responses", setup.model);
  EXPECT_FALSE(MkdirAll(shared, 0755));
  EXPECT_FALSE(MkdirAll(work, 0755));
  EXPECT_FALSE(MkdirAll(out.tavixDir, 0755));
  EXPECT_FALSE(WriteFileAtomic(JoinPath(out.tavixDir, "tavix"), "#!/bin/sh\necho \"tavix stand-in $*\"\n", 0755));
  EXPECT_FALSE(WriteFileAtomic(JoinPath(shared, "config.toml"), "model = \"gpt-5\"\n", 0644));

  auto taskHome = execenv::prepareCodexSandboxHome(root, "linux", "0.177.3", Logger());
  if (!taskHome) {
    ADD_FAILURE() << taskHome.error().Message();
    return out;
  }
  EXPECT_FALSE(execenv::writeTaskHomeProfile(taskHome->taskHome, out.tavixDir));
  execenv::CodexHomeOptions homeOpts;
  homeOpts.GOOS = "linux";
  homeOpts.CodexVersion = "0.177.3";
  homeOpts.WritableRoots = taskHome->writableRoots;
  homeOpts.GatewayProvider = execenv::CodexGatewayProvider{model.URL()};
  EXPECT_FALSE(execenv::prepareCodexHomeWithOpts(home, Logger(), homeOpts));

  // The agent's environment as the runner builds it, without the daemon's directory on
  // PATH: `tavix` is to be found through the task home's profile alone.
  std::map<std::string, std::string> agentEnv = {{"CODEX_HOME", home},
                                                 {"HOME", taskHome->taskHome},
                                                 {"PATH", Getenv("PATH")},
                                                 {"TAVIX_CODEX_GATEWAY_KEY", kGatewayKey},
                                                 {"TAVIX_GATEWAY_TASK_ID", "task-1"},
                                                 {"TAVIX_TASK_ID", "task-1"}};
  auto includeOnly = execenv::configureCodexTaskShellEnvironment("codex", home, Environ(), agentEnv, nullptr);
  if (!includeOnly) {
    ADD_FAILURE() << includeOnly.error().Message();
    return out;
  }

  Config cfg;
  cfg.ExecutablePath = program;
  cfg.Env = agentEnv;
  cfg.TaskID = "task-1";
  cfg.CodexVersion = "0.177.3";
  cfg.Logger = Logger();
  ExecOptions opts;
  opts.Cwd = work;
  opts.ThreadName = "Interop task";
  opts.Timeout = 60s;
  opts.SemanticInactivityTimeout = 40s;
  opts.ApprovalPolicy = "prompt";
  opts.CodexShellEnvIncludeOnly = *includeOnly;
  opts.CodexGatewayPinned = true;
  std::mutex askedMu;
  opts.OnApproval = [&](const Context&, const ApprovalRequest& req) -> tavix::Result<ApprovalAnswer> {
    std::lock_guard lk(askedMu);
    out.asked.push_back(req);
    if (req.Type == "plan_approval") return ApprovalAnswer{setup.planDecision, true};
    return accept ? ApprovalAnswer{"accept_once", true} : ApprovalAnswer{"decline", false};
  };
  if (!setup.runMode.empty()) {
    opts.RunMode = setup.runMode;
    opts.NormalApproval = opts.OnApproval;
  }

  codexBackend backend(cfg);
  auto session = backend.Execute(Context::Background(), setup.prompt, opts);
  if (!session) {
    ADD_FAILURE() << session.error().Message();
    return out;
  }
  while (auto m = (*session)->Messages->Recv(Context::Background())) out.messages.push_back(*m);
  auto r = (*session)->Result->Recv(Context::Background());
  EXPECT_TRUE(r) << "no result";
  if (r) out.result = *r;
  out.fileMade = PathExists(JoinPath(work, "made.txt"));
  out.sentBack = commandResultsSent(model);
  out.modelRequests = model.RequestsTo("POST", "/v1/responses");
  return out;
}

// The exec_command tool messages of one call, in order (use, then result).
std::vector<const Message*> callMessages(const turnRun& run, const std::string& callID) {
  std::vector<const Message*> out;
  for (const Message& m : run.messages) {
    if (m.CallID == callID && m.Tool == "exec_command") out.push_back(&m);
  }
  return out;
}

void innerRun(const std::string& program) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "approver accepts" : "approver declines");
    turnSetup setup;
    setup.accept = accept;
    turnRun run = runTurn(program, setup);
    const agent::Result& r = run.result;
    ASSERT_EQ(r.Status, "completed") << r.Error;
    EXPECT_EQ(r.Output, kFinalText);
    EXPECT_FALSE(r.SessionID.empty());

    // The model saw our prompt and our gateway key, and a request per command result.
    ASSERT_EQ(run.modelRequests.size(), 3u);
    EXPECT_EQ(run.modelRequests[0].Header("Authorization"), std::string("Bearer ") + kGatewayKey);
    EXPECT_TRUE(Contains(run.modelRequests[0].body, "Create made.txt, then say so.")) << run.modelRequests[0].body;

    // The plain `tavix` command ran unasked, found through the task home's profile.
    std::vector<const Message*> platform = callMessages(run, "call_1");
    ASSERT_EQ(platform.size(), 2u);
    EXPECT_EQ(platform[0]->Type, MessageToolUse);
    EXPECT_TRUE(Contains(platform[0]->Input.Doc().dump(), "tavix --version")) << platform[0]->Input.Doc().dump();
    EXPECT_EQ(platform[1]->Type, MessageToolResult);
    EXPECT_TRUE(Contains(platform[1]->Output, "tavix stand-in --version")) << platform[1]->Output;

    // One approval round trip, about the command that makes the file.
    ASSERT_EQ(run.asked.size(), 1u);
    EXPECT_EQ(run.asked[0].Type, "command_approval");
    EXPECT_TRUE(Contains(run.asked[0].Detail, "touch made.txt")) << run.asked[0].Detail;
    EXPECT_EQ(run.fileMade, accept);
    std::vector<const Message*> asked = callMessages(run, "call_2");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]->Type, MessageToolUse);
    const std::string found = JoinPath(run.tavixDir, "tavix");
    if (accept) {
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_TRUE(Contains(asked[1]->Output, found)) << asked[1]->Output;
      EXPECT_TRUE(Contains(run.sentBack["call_2"], found)) << run.sentBack["call_2"];
    } else {
      EXPECT_TRUE(Contains(run.sentBack["call_2"], "rejected")) << run.sentBack["call_2"];
    }

    std::vector<std::string> texts;
    for (const Message& m : run.messages) {
      if (m.Type == MessageText) texts.push_back(m.Content);
    }
    EXPECT_EQ(texts, std::vector<std::string>{kFinalText});

    // 1200+1300+1400 input of which 200+600+1000 cached, 30+20+50 output, filed under
    // the model the session file names.
    ASSERT_EQ(r.Usage.size(), 1u);
    auto u = r.Usage.find("gpt-5");
    ASSERT_NE(u, r.Usage.end()) << r.Usage.begin()->first;
    EXPECT_EQ(u->second.InputTokens, 2100);
    EXPECT_EQ(u->second.CacheReadTokens, 1800);
    EXPECT_EQ(u->second.OutputTokens, 100);
  }
}

TEST(CodexTurnInterop, OneTurnWithAnApprovalRoundTrip) {
  if (const char* program = interop::codexInteropProgramInside()) return innerRun(program);
  interop::codexInteropRunInside("CodexTurnInterop.OneTurnWithAnApprovalRoundTrip", 150s);
}

// "Run this plan": the planning turn runs read-only, and the approved plan runs in the
// sandbox the task's configuration gives (workspace-write here), so the command that
// the stand-in model asks for in the execution turn, run inside the sandbox without
// asking, writes its file in the work directory. Both choices that run the plan are
// taken.
net::ServerResponse planThenWrite(const net::ServerRequest& req) {
  auto body = ParseJSON(req.body);
  int results = 0;
  if (body && body->contains("input") && (*body)["input"].is_array()) {
    for (const Json& item : (*body)["input"]) results += item.value("type", "") == "function_call_output" ? 1 : 0;
  }
  const std::string text = body ? body->dump() : "";
  net::ServerResponse r;
  r.headers.Set("Content-Type", "text/event-stream");
  // The plan is in what the model is sent once it runs: as the thread's earlier answer,
  // or in the fresh thread's first input.
  const bool executing = Contains(text, "1. Create made.txt in the work directory.");
  if (!executing) {
    r.body = interop::modelResponse(
        "resp_p", interop::modelMessage("msg_p", "1. Create made.txt in the work directory."),
        interop::modelUsage(100, 0, 10), kFinalText);
  } else if (results == 0) {
    Json args = {{"cmd", "touch made.txt && echo written"}};
    r.body = interop::modelResponse("resp_x",
                                    Json{{"type", "function_call"},
                                         {"id", "fc_w"},
                                         {"call_id", "call_w"},
                                         {"name", "exec_command"},
                                         {"arguments", args.dump()}},
                                    interop::modelUsage(100, 0, 10), kFinalText);
  } else {
    r.body = interop::modelResponse("resp_f", interop::modelMessage("msg_f", kFinalText),
                                    interop::modelUsage(100, 0, 10), kFinalText);
  }
  return r;
}

void innerPlanRun(const std::string& program) {
  for (const char* decision : {"allow", "allow_clear_context"}) {
    SCOPED_TRACE(decision);
    turnSetup setup;
    setup.model = planThenWrite;
    setup.runMode = "plan";
    setup.planDecision = decision;
    setup.prompt = "Plan how to create made.txt.";
    turnRun run = runTurn(program, setup);
    ASSERT_EQ(run.result.Status, "completed") << run.result.Error;
    ASSERT_FALSE(run.asked.empty());
    EXPECT_EQ(run.asked[0].Type, "plan_approval");
    EXPECT_TRUE(run.fileMade) << "the command's result: " << run.sentBack["call_w"];
    EXPECT_FALSE(Contains(run.sentBack["call_w"], "Read-only")) << run.sentBack["call_w"];
    EXPECT_TRUE(Contains(run.sentBack["call_w"], "written")) << run.sentBack["call_w"];
  }
}

TEST(CodexTurnInterop, RunThisPlanWritesInTheWorkDirectory) {
  if (const char* program = interop::codexInteropProgramInside()) return innerPlanRun(program);
  interop::codexInteropRunInside("CodexTurnInterop.RunThisPlanWritesInTheWorkDirectory", 200s);
}

}  // namespace
}  // namespace tavix::agent
