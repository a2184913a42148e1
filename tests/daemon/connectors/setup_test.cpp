// Connector setup jobs: a DingTalk setup that installs `dws` from a loopback release,
// publishes only the vendor's verification address and ends ready; the slot shown as
// "busy" to other runtimes; cancellation by the owner, by the watchdog and by the
// job's deadline; a Feishu setup through app configuration and login; and the
// device-login line readers.
#include "base/sha256.h"
#include "connectors_fixture.h"
#include "support/fake_server.h"
#include "support/tar_fixture.h"

namespace tavix::daemon::connectors::testing {
namespace {

// Gives the test of a plain listing request its own suite name, apart from the setup jobs, on the
// same fixture.
class DocumentRequests_Shutdown : public ConnectorsTest {};

class SetupJobs : public ConnectorsTest {
 protected:
  static bool stageIs(const Json& answer, const std::string& stage) { return stageOf(answer) == stage; }
  // Returns null when the environment has no setup entry, which is how an ordinary environment
  // check differs from the answer about a job.
  static Json setupOf(const Json& answer) { return answer["environment"].value("setup", Json()); }

  // dws signs in once the test approves the device login.
  void dwsScenario(const Json& loginLines, bool hang = false) {
    Json login = {{"args", "auth login --device --no-browser --recommend --format json"},
                  {"stderr_lines", loginLines},
                  {"wait_for", "approved"},
                  {"touch", "in"}};
    // Tests that ask for this never touch "approved", so their login can end only by being stopped
    // from outside.
    if (hang) login["hang"] = true;
    // The two auth status answers have the same arguments, so the conditional one must come first;
    // behind the unconditional one it would never be chosen and the setup would never see a
    // signed-in user.
    scenario("dws", {rule("version --format json", R"({"version":"v1.0.59"})"),
                     rule("skill setup --mode multi --yes --format json", ""),
                     Json{{"args", "auth status --format json"}, {"stdout", R"({"authenticated":true})"}, {"if", "in"}},
                     rule("auth status --format json", R"({"authenticated":false})"), login});
  }
};

TEST_F(SetupJobs, ADingTalkSetupInstallsSignsInAndEndsReady) {
  // The release holds the stand-in itself, so the installed program answers too.
  const std::string program = ReadFile(testsupport::FakeAgentBinary("fake-connector-cli")).value_or("");
  ASSERT_FALSE(program.empty());
  // One regular file with mode 0755, so that it can be run after unpacking, inside a folder that
  // carries the platform's name.
  const std::string archive =
      testsupport::Gzip(testsupport::TarOf({{"dws-test-os/dws", '0', program, 0755}}));
  testsupport::FakeServer releases;
  // The path is the source address given below, then "dws-", the platform and ".tar.gz"; changing
  // the platform name means changing this too.
  releases.On("GET", "/rel/dws-test-os.tar.gz", testsupport::Reply::Status(200, archive));
  // The lines arrive as a person would see them: first a look-alike host that merely begins with
  // the vendor's name, then the real address in colour codes but without a query, the code and the
  // lifetime on lines of their own, and last the full address inside a box frame. Only the last
  // one is the address the test waits for.
  dwsScenario({"请访问 https://login.dingtalk.com.evil.example/verify?user_code=ABCD-1234 完成授权",
               "\x1b[32mOpen https://login.dingtalk.com/oauth2/device/verify\x1b[0m",
               "授权码: ABCD-1234", "The code expires in 900 seconds",
               "│ https://login.dingtalk.com/oauth2/device/verify?user_code=ABCD-1234 │"});
  // The platform name is both part of the archive's name and the key of its checksum. The checksum
  // covers the packed archive, not the program inside.
  start([&](DocumentConnectorsDeps& d) {
    d.platform = "test-os";
    d.releases.dws.sources = {releases.URL() + "/rel"};
    d.releases.dws.checksums["test-os"] = Sha256Hex(archive);
  });

  Json first = ask(Vendor::DingTalk, "s1", "connect");
  // The first answer comes back while the installation is still to be done. Comparing the whole
  // object also shows that no address or code is present yet.
  EXPECT_EQ(setupOf(first), Json::parse(R"({"id":"s1","stage":"preparing"})"));
  EXPECT_EQ(first["environment"]["installed"], false);

  // Gathers each address seen while polling, since one that was shown briefly and then replaced
  // would be missing from the last answer.
  std::set<std::string> shown;
  // Waits for the address with its query, because the shorter one from an earlier line may be
  // published first.
  Json waiting = checkUntil(Vendor::DingTalk, [&](const Json& a) {
    if (auto url = setupOf(a).value("verification_url", ""); !url.empty()) shown.insert(url);
    return setupOf(a).value("verification_url", "") ==
           "https://login.dingtalk.com/oauth2/device/verify?user_code=ABCD-1234";
  });
  EXPECT_EQ(setupOf(waiting)["stage"], "awaiting_authorization");
  EXPECT_EQ(setupOf(waiting)["user_code"], "ABCD-1234");
  // The test's clock has not been advanced, so its present time is also the time at which the line
  // was read.
  EXPECT_EQ(setupOf(waiting)["expires_at"], FormatRFC3339(clock->Now() + 600s)) << "900 s is capped at 600";
  EXPECT_EQ(waiting["environment"]["installed"], true);
  EXPECT_EQ(waiting["environment"]["version"], "v1.0.59");
  for (const std::string& url : shown) EXPECT_EQ(url.find("evil"), std::string::npos) << url;
  EXPECT_EQ(ReadFile(home.Join(".local/bin/dws")).value_or(""), program);

  touch("approved");
  // Once ready, checks are answered by the ordinary environment check.
  Json ready = checkUntil(Vendor::DingTalk, [](const Json& a) { return !a["environment"].contains("setup"); });
  EXPECT_EQ(ready["environment"]["authenticated"], true);
  // The identifier must be the same one: a connect with a new identifier after the end would start
  // another job, as "s4" does in the deadline test.
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "s1", "connect")), Json::parse(R"({"id":"s1","stage":"ready"})"))
      << "the same connect again shows the final state";
}

TEST_F(SetupJobs, OtherRuntimesSeeBusyAndTheWatchdogEndsAnUnwatchedJob) {
  installProgram("dws");
  // The login hangs, so the job stays in its waiting stage until something ends it.
  dwsScenario({"open https://login.dingtalk.com/device?x=1"}, true);
  start();
  ask(Vendor::DingTalk, "s2", "connect");
  checkUntil(Vendor::DingTalk, [](const Json& a) { return stageIs(a, "awaiting_authorization"); });

  // The exact comparison matters: another runtime learns neither the owner's job identifier nor
  // the address or code of its login.
  const Json busy = Json::parse(R"({"id":"busy","stage":"busy"})");
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "b1", "connect", "", "rt-2")), busy);
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "b2", "check", "", "rt-2")), busy);
  // The cancel names the right job, so the runtime is the only thing that can make it fail.
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "b3", "cancel", "s2", "rt-2")), busy) << "not the owner: nothing cancelled";
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "b4", "connect", "", "rt-1"))["stage"], "awaiting_authorization")
      << "a connect while it runs joins the running job";

  // No check from the owner for more than 120 s.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // 125 s is past the watchdog's 120 s but far from the job's 15 minutes, so the deadline can't be
  // what ends it.
  clock->Advance(125s);
  // Watched by another runtime only (its checks keep nothing alive): once the job
  // ended, that runtime gets the ordinary check and the owner the final state.
  checkUntil(Vendor::DingTalk, [](const Json& a) { return !a["environment"].contains("setup"); }, "rt-2");
  // The watchdog leaves the same stage and reason as a cancel asked for by the owner.
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "b5", "check")),
            Json::parse(R"({"id":"s2","stage":"cancelled","reason":"cancelled"})"));
}

TEST_F(SetupJobs, TheOwnerCancelsAndTheDeadlineExpires) {
  installProgram("dws");
  dwsScenario({"open https://login.dingtalk.com/device?x=1"}, true);
  start();
  ask(Vendor::DingTalk, "s3", "connect");
  checkUntil(Vendor::DingTalk, [](const Json& a) { return stageIs(a, "awaiting_authorization"); });
  EXPECT_EQ(setupOf(ask(Vendor::DingTalk, "c0", "cancel", "nope"))["stage"], "awaiting_authorization")
      << "a cancel naming another job changes nothing";
  Json cancelling = ask(Vendor::DingTalk, "c1", "cancel", "s3");
  // Stopping the program runs beside the answer, so either stage may be seen here; the wait below
  // insists on the final one.
  EXPECT_TRUE(stageIs(cancelling, "cancelling") || stageIs(cancelling, "cancelled")) << cancelling.dump();
  // The address is withdrawn with the cancel itself, without waiting for the program to end.
  EXPECT_FALSE(setupOf(cancelling).contains("verification_url"));
  checkUntil(Vendor::DingTalk, [](const Json& a) { return stageIs(a, "cancelled"); });

  // A new connect replaces the finished job; kept alive by checks, it runs into its
  // 15-minute deadline.
  ask(Vendor::DingTalk, "s4", "connect");
  // The identifier is part of the condition so that the stage is known to belong to the new job
  // and not to the one it replaced.
  checkUntil(Vendor::DingTalk, [](const Json& a) { return setupOf(a).value("id", "") == "s4" && stageIs(a, "awaiting_authorization"); });
  // Nine steps of 100 s make 900 s, exactly the deadline. Each step stays below the watchdog's 120
  // s and is followed by the owner's check, so the job can't end as unwatched. The loop stops
  // early once anything has failed.
  for (int i = 0; i < 9 && !HasFailure(); ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(100s);
    ask(Vendor::DingTalk, "keep-" + std::to_string(i), "check");
  }
  Json expired = checkUntil(Vendor::DingTalk, [](const Json& a) { return stageIs(a, "failed"); });
  // A deadline ends in "failed" with a reason of its own, whereas the watchdog and the owner end
  // in "cancelled".
  EXPECT_EQ(setupOf(expired), Json::parse(R"({"id":"s4","stage":"failed","reason":"authorization_expired"})"));
}

TEST_F(SetupJobs, AJobOutlivesItsRequestAndEndsWithTheDaemon) {
  installProgram("dws");
  dwsScenario({"open https://login.dingtalk.com/device?x=1"}, true);
  start();
  // The request comes with a heartbeat's context, which ends when that runtime's
  // heartbeats do; the job it starts does not go with it.
  auto [request, endRequest] = WithCancel(root);
  Runtime rt;
  rt.ID = "rt-1";
  // The handler is called directly so that the test can hand it a context it controls.
  connectors->handleDingtalkDocs(request, {"s5", "connect", ""}, rt);
  // Ended before the wait, so the checks that follow ask about a job whose request is already
  // over.
  endRequest();
  checkUntil(Vendor::DingTalk, [](const Json& a) { return stageIs(a, "awaiting_authorization"); });
  // The recorded calls prove that the login program really ran, not merely that a stage was
  // reported.
  const std::vector<std::string> calls = callsOf("dws");
  ASSERT_NE(std::find(calls.begin(), calls.end(), "auth login --device --no-browser --recommend --format json"),
            calls.end()) << ::testing::PrintToString(calls);

  cancelRoot();  // the daemon stops
  // An empty answer means that no background task is left after 30 s.
  ASSERT_TRUE(async.JoinWithin(30s).empty()) << "the job and its watchdog end with the daemon";
  // Answers may be posted from other threads, so the map is read under its lock.
  std::lock_guard lk(mu);
  // The connect was answered once; neither the job's progress nor its end posts a second result
  // under the same identifier.
  EXPECT_EQ(results["s5"].size(), 1u);
}

TEST_F(DocumentRequests_Shutdown, ARequestCutShortByTheDaemonsStopPostsNothing) {
  installProgram("dws");
  scenario("dws", Json{{"args", "doc list --format json"}, {"hang", true}});
  start();
  // The handler below runs in the test's own thread and blocks on the hanging program, so the stop
  // has to come from another one.
  std::thread stopper([this] {
    // Once the program runs, the daemon stops.
    for (int i = 0; i < 500 && callsOf("dws").empty(); ++i) std::this_thread::sleep_for(10ms);
    // Reached after at most 500 waits of 10 ms, about 5 s, even if the program never starts, so
    // the test can't block here for good.
    cancelRoot();
  });
  Runtime rt;
  rt.ID = "rt-1";
  connectors->handleDingtalkDocs(root, {"q1", "list", ""}, rt);
  // Joined before anything is checked, and before the fixture that the thread uses goes away.
  stopper.join();
  std::lock_guard lk(mu);
  EXPECT_TRUE(results.empty());
  // An empty result map alone could also mean that the request was never handled; the log line
  // shows that it was dropped on purpose.
  EXPECT_NE(logText().find("dingtalk docs request abandoned on shutdown"), std::string::npos);
}

TEST_F(SetupJobs, AFeishuSetupConfiguresAnAppSignsInAndInstallsSkills) {
  installProgram("lark-cli");
  connectorskill::Bundle bundle;
  bundle.Connector = "feishu";
  bundle.Revision = 1;
  bundle.Version = "2026.1";
  bundle.MinCLI = "1.0.0";
  bundle.Files = {{"lark-doc/SKILL.md", "# Docs\n"}};
  // Taken once the other fields are set, since a file changed afterwards would no longer match the
  // digest.
  bundle.SHA256 = bundle.Digest();
  OrderedJson encoded;
  to_json(encoded, bundle);
  // The bundle is written as ordered JSON and parsed again, because the scripted reply takes the
  // ordinary kind.
  api.Script("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu",
             testsupport::Reply::JSON(200, Json::parse(encoded.dump())));
  const std::string verified = R"({"appId":"cli_1","identity":"user","verified":true})";
  // The status answers run from the furthest state back: after the login both markers "app" and
  // "user" exist, so "user" has to be tried first. With neither marker the program fails as not
  // configured. Configuration leaves "app" and the login leaves "user", which moves the job on.
  scenario("lark-cli",
           {rule("--version", "lark-cli version 1.0.90\n"),
            Json{{"args", "auth status --json"}, {"prefix", true}, {"if", "user"}, {"stdout", verified}},
            Json{{"args", "auth status --json"}, {"prefix", true}, {"if", "app"}, {"stdout", R"({"appId":"cli_1"})"}},
            Json{{"args", "auth status --json"}, {"prefix", true}, {"stderr", "not configured"}, {"exit", 1}},
            Json{{"args", "config init --new --name tavix-f1 --brand feishu --lang zh"},
                 {"stderr_lines", {"create the app at https://open.feishu.cn.example/app?x=1",
                                   "create the app at https://open.feishu.cn/page/cli?from=tavix"}},
                 {"wait_for", "app-ok"},
                 {"touch", "app"}},
            Json{{"args", "auth login --scope docx:document:readonly drive:drive.metadata:readonly "
                          "wiki:space:retrieve wiki:node:retrieve --json"},
                 {"stdout_lines",
                  {R"({"event":"device_authorization","verification_uri_complete":"https://evil.example/d","user_code":"EVIL","expires_in":60})",
                   R"({"event":"device_authorization","verification_uri_complete":"https://accounts.feishu.cn/oauth/device?code=1","user_code":"WXYZ-1234","expires_in":1200})"}},
                 {"wait_for", "user-ok"},
                 {"touch", "user"}}});
  start();
  ask(Vendor::Feishu, "f1", "connect");
  Json configuring = checkUntil(Vendor::Feishu, [](const Json& a) { return stageIs(a, "awaiting_configuration"); });
  // The first line's host only begins like the vendor's and is passed over; the second line
  // supplies the address.
  EXPECT_EQ(setupOf(configuring)["verification_url"], "https://open.feishu.cn/page/cli?from=tavix");
  EXPECT_FALSE(setupOf(configuring).contains("user_code"));
  // The skills are already in place while the user is still configuring the app, so they don't
  // depend on a sign-in.
  EXPECT_EQ(configuring["environment"]["skills_installed"], true);
  // Ends the configuration program; the status then reports an app identifier, and the job goes on
  // to the login.
  touch("app-ok");
  Json authorizing = checkUntil(Vendor::Feishu, [](const Json& a) { return stageIs(a, "awaiting_authorization"); });
  EXPECT_EQ(setupOf(authorizing)["verification_url"], "https://accounts.feishu.cn/oauth/device?code=1");
  // The first event's address is on a foreign host, so the whole event is dropped and its code is
  // not shown either.
  EXPECT_EQ(setupOf(authorizing)["user_code"], "WXYZ-1234");
  // The event says 1200 s; the lifetime is capped at 600.
  EXPECT_EQ(setupOf(authorizing)["expires_at"], FormatRFC3339(clock->Now() + 600s));
  EXPECT_EQ(authorizing["environment"]["configured"], true);
  touch("user-ok");
  Json ready = checkUntil(Vendor::Feishu, [](const Json& a) { return !a["environment"].contains("setup"); });
  EXPECT_EQ(ready["environment"]["authenticated"], true);
  for (const char* root : {".agents", ".codex", ".claude"}) {
    EXPECT_EQ(ReadFile(home.Join(std::string(root) + "/skills/lark-doc/SKILL.md")).value_or(""), "# Docs\n") << root;
  }
}

TEST(DeviceLoginLines, DingTalkLinesCarryTheirStateForward) {
  const SysTime now = SysTime(std::chrono::seconds(1767323045));
  dwsLoginState st;
  // A value that no parse could produce, so it is plain whether a line left the expiry alone.
  st.expiresAt = "before";
  // An address without a query is accepted as long as none is known yet.
  parseDwsAuthorizationLine("visit https://login.dingtalk.com/device now", st, now);
  EXPECT_EQ(st.verificationURL, "https://login.dingtalk.com/device");
  parseDwsAuthorizationLine("or https://oapi.dingtalk.com/device/other", st, now);
  EXPECT_EQ(st.verificationURL, "https://login.dingtalk.com/device") << "no query: never replaces";
  // Each address breaks one rule: a port, a user name, a secret parameter, plain http or a foreign
  // host. All of them carry a query, so it isn't the missing query that keeps them from replacing
  // the stored one.
  for (const char* foreign : {"https://login.dingtalk.com:8443/d?x=1", "https://user@login.dingtalk.com/d?x=1",
                              "https://login.dingtalk.com/d?device_code=secret", "http://login.dingtalk.com/d?x=1",
                              "https://evil.example/d?x=1"}) {
    parseDwsAuthorizationLine(std::string("open ") + foreign, st, now);
    EXPECT_EQ(st.verificationURL, "https://login.dingtalk.com/device") << foreign;
  }
  // An address with a query does replace the one without, and the quotes around it are left off.
  // The code comes from the text, in the case it was written, and not from the address's own
  // user_code.
  parseDwsAuthorizationLine("\"https://login.dingtalk.com/device?user_code=AB12\" user code: ab12-cd", st, now);
  EXPECT_EQ(st.verificationURL, "https://login.dingtalk.com/device?user_code=AB12");
  EXPECT_EQ(st.userCode, "ab12-cd");
  // A lifetime of zero is ignored rather than stored as an expiry of now.
  parseDwsAuthorizationLine("expires in 0 seconds", st, now);
  EXPECT_EQ(st.expiresAt, "before");
  parseDwsAuthorizationLine("授权码将在 120 秒后过期", st, now);
  EXPECT_EQ(st.expiresAt, FormatRFC3339(now + 120s));
}

TEST(DeviceLoginLines, FeishuEventsAndConfigurationAddresses) {
  struct Case {
    const char* line;
    bool configuration;
    const char* url;
    const char* code;
    std::int64_t lifetime;
  };
  // An event counts whole or not at all: a code of 33 characters, a token in the address, another
  // event name or a lifetime of 0 leaves every field empty. Otherwise the lifetime is the smaller
  // of its value and 600, so 1200 gives 600 and 30 stays 30. Configuration lines are free text,
  // where the first acceptable address is taken and the lifetime is 600.
  const Case cases[] = {
      {R"({"event":"device_authorization","verification_uri_complete":"https://open.larksuite.com/d?c=1","user_code":"AB","expires_in":1200})",
       false, "https://open.larksuite.com/d?c=1", "AB", 600},
      {R"({"event":"device_authorization","verification_uri_complete":"https://open.feishu.cn/d","user_code":"AB","expires_in":30})",
       false, "https://open.feishu.cn/d", "AB", 30},
      {R"({"event":"device_authorization","verification_uri_complete":"https://open.feishu.cn/d","user_code":"123456789012345678901234567890123","expires_in":30})",
       false, "", "", 0},
      {R"({"event":"device_authorization","verification_uri_complete":"https://open.feishu.cn/d?access_token=t","expires_in":30})",
       false, "", "", 0},
      {R"({"event":"other","verification_uri_complete":"https://open.feishu.cn/d","expires_in":30})", false, "", "", 0},
      {R"({"event":"device_authorization","verification_uri_complete":"https://open.feishu.cn/d","expires_in":0})",
       false, "", "", 0},
      {"not json https://open.feishu.cn/d", false, "", "", 0},
      {"go to https://open.feishu.cn:444/x then https://accounts.feishu.cn/x?y=1", true,
       "https://accounts.feishu.cn/x?y=1", "", 600},
      {"\x1b[1mhttps://open.feishu.cn/app\x1b[0m", true, "https://open.feishu.cn/app", "", 600},
  };
  for (const Case& c : cases) {
    feishuAuthorizationEvent ev = parseFeishuAuthorizationEvent(c.line, c.configuration);
    EXPECT_EQ(ev.url, c.url) << c.line;
    EXPECT_EQ(ev.userCode, c.code) << c.line;
    EXPECT_EQ(ev.lifetime, c.lifetime) << c.line;
  }
}

TEST(DeviceLoginLines, ALineIsBoundedAndOnlyCompleteLinesCount) {
  std::vector<std::string> lines;
  // Its second argument decides whether a carriage return before the line break is removed: here
  // it stays, while the splitter further down drops it.
  lineSplitter feishu(65536, false, [&](std::string l) { lines.push_back(std::move(l)); });
  EXPECT_FALSE(feishu.Write("one\r\ntw"));
  // Completes "two" and leaves 65536 bytes pending, which is exactly the limit and still no error.
  EXPECT_FALSE(feishu.Write("o\n" + std::string(65536, 'x')));
  // One byte more makes the unfinished line too long, although no line break has come yet.
  EXPECT_EQ(feishu.Write("y").Message(), "authorization output line too long");
  // With false the unfinished rest is discarded; the second splitter ends with true and delivers
  // its last line without a break.
  feishu.Finish(false);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "two"}));

  lines.clear();
  lineSplitter dingtalk(65535, true, [&](std::string l) { lines.push_back(std::move(l)); });
  EXPECT_FALSE(dingtalk.Write("a\r\nlast"));
  dingtalk.Finish(true);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "last"}));
}

}  // namespace
}  // namespace tavix::daemon::connectors::testing
