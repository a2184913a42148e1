// The built executable's daemon answering document requests from heartbeat
// acknowledgements through the vendor programs' stand-in on PATH: every kind posts
// its result (a 5xx answer retried, a 4xx one not), a DingTalk setup installs `dws`
// from a loopback release whose digest the test supplies and signs in while a
// phishing address is never shown, hostile release archives install nothing, and the
// Feishu skills land in the three agent roots with a local edit rolling every root
// back.
#include <atomic>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "connectorskill/bundle.h"
#include "daemon/connectors/install.h"
#include "daemon_task_fixture.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/tar_fixture.h"

namespace tavix::cmd::testing {
namespace {

// Each key joins a method to a path pattern. The same string registers a responder and later looks
// up its recorded calls, and the {runtime} and {request} parts are read back through Param.
constexpr std::string_view kHeartbeat = "POST /api/daemon/heartbeat";
constexpr std::string_view kDingtalk = "POST /api/daemon/runtimes/{runtime}/dingtalk-docs/{request}/result";
constexpr std::string_view kFeishu = "POST /api/daemon/runtimes/{runtime}/feishu-docs/{request}/result";
constexpr std::string_view kSkills = "GET /api/daemon/runtimes/{runtime}/connector-skills/feishu";

// Covers the plain case of arguments and output; rules that also need a condition, stderr lines or
// a state file are written out as Json by the test.
Json rule(const std::string& args, const std::string& out) { return Json{{"args", args}, {"stdout", out}}; }

class DocumentConnectorsBinaryTest : public DaemonTaskBinaryTest {
 protected:
  // The assignment to extraEnv replaces the whole list, so a test that sets it again has to repeat
  // FAKE_CONNECTOR_DIR.
  void SetUp() override {
    DaemonTaskBinaryTest::SetUp();
    scenarios = home.Join("scenarios");
    ASSERT_FALSE(MkdirAll(scenarios, 0755));
    extraEnv = {"FAKE_CONNECTOR_DIR=" + scenarios};
  }
  void installProgram(const std::string& name) {
    testsupport::MakeSymlink(testsupport::FakeAgentBinary("fake-connector-cli"), JoinPath(PathDir(claude.Path()), name));
  }
  // Takes one rule or an array of them; a lone rule is wrapped, so the file always holds a "rules"
  // array.
  void scenario(const std::string& name, const Json& rules) {
    ASSERT_FALSE(WriteFileAtomic(JoinPath(scenarios, name + ".json"), Json{{"rules", rules.is_array() ? rules : Json::array({rules})}}.dump(), 0644));
  }
  // Creates an empty state file beside the scenarios, where a rule can refer to it by name, as the
  // login rule does with "approved".
  void touch(const std::string& state) { ASSERT_FALSE(WriteFileAtomic(JoinPath(scenarios, state), "", 0644)); }

  // Heartbeat answers carrying a request made from the heartbeat's number (0, 1, ...)
  // for `member` ("pending_dingtalk_docs", "pending_feishu_docs").
  void heartbeatsAsk(const std::string& member, std::function<Json(int)> request) {
    // The responder is stored as a copyable function and an atomic cannot be copied, so the
    // counter sits behind a shared pointer that every copy shares.
    auto n = std::make_shared<std::atomic<int>>(0);
    api.Respond(kHeartbeat, [member, request, n](const DaemonCall&) {
      Json ack = {{"status", "online"}};
      // A null request leaves the member out, giving a plain acknowledgement. The count still
      // advances, so the number is that of the heartbeat and not of the request.
      if (Json r = request((*n)++); !r.is_null()) ack[member] = r;
      return Reply::JSON(200, ack);
    });
  }

  // The results posted on `route` so far, by request id (the last one of each).
  std::map<std::string, Json> results(std::string_view route) {
    std::map<std::string, Json> out;
    // Later posts overwrite earlier ones, so a retried request shows its last body; count attempts
    // from api.Calls instead.
    for (const DaemonCall& c : api.Calls(route)) out[c.Param("request")] = c.Body();
    return out;
  }
  // Waits for a result on `route` that satisfies `done`; the first such.
  Json resultWhere(std::string_view route, const std::function<bool(const Json&)>& done) {
    // Every pass rescans the full call history, so a stage posted before this was called is still
    // found. On timeout the failure is not fatal: the caller receives a null Json and carries on.
    const auto end = std::chrono::steady_clock::now() + 2 * kStep;
    while (std::chrono::steady_clock::now() < end) {
      for (const DaemonCall& c : api.Calls(route)) {
        if (done(c.Body())) return c.Body();
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no such result on " << route << "\n" << daemonLog();
    return Json();
  }
  // A result without an environment is treated as having an empty one, and a missing setup comes
  // back as null.
  static Json setupOf(const Json& r) { return r.value("environment", Json::object()).value("setup", Json()); }

  // Release digests for this machine, read by the daemon at its start.
  void pinRelease(const testsupport::FakeServer& releases, const std::string& dws, const std::string& lark = "") {
    // The digest is taken over the exact archive bytes the test serves and filed under program,
    // then platform.
    const std::string key = daemon::connectors::platformKey();
    Json sums = {{"dws", {{key, Sha256Hex(dws)}}}};
    if (!lark.empty()) sums["lark-cli"] = {{key, Sha256Hex(lark)}};
    ASSERT_FALSE(WriteFileAtomic(home.Join("sums.json"), sums.dump(), 0644));
    // Set before startForeground, since the daemon gets these at launch. The /mirror suffix must
    // agree with the path the test registers on the release server.
    extraEnv = {"FAKE_CONNECTOR_DIR=" + scenarios, "TAVIX_CONNECTOR_CHECKSUMS_FILE=" + home.Join("sums.json"),
                "TAVIX_CONNECTOR_RELEASE_BASE_URL=" + releases.URL() + "/mirror"};
  }

  std::string scenarios;
};

TEST_F(DocumentConnectorsBinaryTest, EveryKindOfRequestPostsItsResult) {
  installProgram("dws");
  installProgram("lark-cli");
  // These are the command lines the requests should turn into: d3 asks for wiki:sp1/n1 and the
  // program is called with node n1 alone.
  scenario("dws", {rule("doc list --format json", R"({"data":{"items":[{"name":"Notes","dentryId":"d1"}]}})"),
                   rule("wiki space list --type orgWikiSpace --limit 50 --format json",
                        R"({"wikiSpaces":[{"name":"Team","workspaceId":"sp1"}]})"),
                   rule("doc read --node n1 --format json", R"({"title":"Plan","markdown":"# Plan"})")});
  // Likewise f3 asks for wiki:sp9 and the listing runs with space id sp9, while f1's plain dx is
  // passed through unchanged.
  scenario("lark-cli", {rule("docs +fetch --doc dx --doc-format markdown --as user --format json", R"({"data":{"markdown":"# F"}})"),
                        rule("--version", "lark-cli version 1.0.90\n"),
                        rule("auth status --json", R"({"appId":"cli_1","identity":"user"})"),
                        rule("wiki +node-list --space-id sp9 --as user --format json",
                             R"({"data":{"items":[{"title":"N","node_token":"nt1","obj_type":"docx"}],"has_more":true}})")});
  const std::vector<std::pair<Json, Json>> asks = {
      {Json{{"id", "d1"}, {"kind", "list"}}, Json{{"id", "f1"}, {"kind", "read"}, {"node_id", "dx"}}},
      {Json{{"id", "d2"}, {"kind", "spaces"}}, Json{{"id", "f2"}, {"kind", "check"}}},
      {Json{{"id", "d3"}, {"kind", "read"}, {"node_id", "wiki:sp1/n1"}}, Json{{"id", "f3"}, {"kind", "list"}, {"node_id", "wiki:sp9"}}},
  };
  auto n = std::make_shared<std::atomic<int>>(0);
  // heartbeatsAsk fills a single member, and here both vendors must be asked in the same
  // acknowledgement.
  api.Respond(kHeartbeat, [asks, n](const DaemonCall&) {
    Json ack = {{"status", "online"}};
    const int i = (*n)++;
    // Heartbeat 0 asks nothing, 1 to 3 hand out asks[0] to asks[2], and later ones are plain
    // again, so each request is issued once.
    if (i >= 1 && i <= static_cast<int>(asks.size())) {
      ack["pending_dingtalk_docs"] = asks[i - 1].first;
      ack["pending_feishu_docs"] = asks[i - 1].second;
    }
    return Reply::JSON(200, ack);
  });
  // d1's first post meets a server error and is retried; f1's is refused and is not.
  api.Respond(kDingtalk, [this](const DaemonCall& call) {
    // The call being answered is already in the history, so d1's first post counts 1 and gets the
    // 503, while its second counts 2 and gets the 200.
    std::size_t seen = 0;
    for (const DaemonCall& c : api.Calls(kDingtalk)) seen += c.Param("request") == call.Param("request");
    return call.Param("request") == "d1" && seen == 1 ? Reply::Status(503, "busy") : Reply::JSON(200, Json::object());
  });
  api.Respond(kFeishu, [](const DaemonCall& call) {
    return call.Param("request") == "f1" ? Reply::Status(400, "gone") : Reply::JSON(200, Json::object());
  });
  startForeground();
  // Four posts are d1 twice plus d2 and d3; the three Feishu posts are one for each request.
  ASSERT_TRUE(waitFor(kDingtalk, 4));
  ASSERT_TRUE(waitFor(kFeishu, 3));
  // The refusal ends f1's retries; the daemon says so.
  const auto end = std::chrono::steady_clock::now() + kStep;
  while (!Contains(daemonLog(), "runtime async report rejected") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(Contains(daemonLog(), "runtime async report rejected")) << daemonLog();

  std::map<std::string, Json> d = results(kDingtalk), f = results(kFeishu);
  // The listed item gives no kind, so its type is "other", and an absent has_more is reported as
  // false.
  EXPECT_EQ(d["d1"], Json::parse(R"({"status":"completed","nodes":[{"id":"d1","name":"Notes","type":"other"}],"has_more":false})"));
  EXPECT_EQ(d["d2"], Json::parse(R"({"status":"completed","nodes":[{"id":"wiki:sp1","name":"Team","type":"folder"}],"has_more":false})"));
  EXPECT_EQ(d["d3"], Json::parse(R"({"status":"completed","doc":{"id":"wiki:sp1/n1","markdown":"# Plan","name":"Plan"}})"));
  EXPECT_EQ(f["f1"], Json::parse(R"({"status":"completed","doc":{"id":"dx","markdown":"# F"}})"));
  EXPECT_EQ(f["f2"]["environment"]["authenticated"], true) << f["f2"].dump();
  EXPECT_EQ(f["f2"]["environment"]["version"], "1.0.90");
  // The child's id is built from the space asked for and its node token, title becomes name, and
  // docx becomes "document".
  EXPECT_EQ(f["f3"], Json::parse(R"({"status":"completed","nodes":[{"id":"wiki:sp9/nt1","name":"N","type":"document"}],"has_more":true})"));
  // Counted from the raw calls because results() folds repeated posts into one.
  std::size_t d1Posts = 0, f1Posts = 0;
  for (const DaemonCall& c : api.Calls(kDingtalk)) d1Posts += c.Param("request") == "d1";
  for (const DaemonCall& c : api.Calls(kFeishu)) f1Posts += c.Param("request") == "f1";
  EXPECT_EQ(d1Posts, 2u) << "a 5xx answer is retried";
  EXPECT_EQ(f1Posts, 1u) << "a 4xx answer is not";
  for (const DaemonCall& c : api.Calls(kDingtalk)) EXPECT_EQ(c.Param("runtime"), "rt-1");
}

// No dws is linked beforehand, so the connect request has to download and install it before
// signing in. The test then follows the setup through preparing, awaiting authorization and
// finally signed in.
TEST_F(DocumentConnectorsBinaryTest, ADingTalkSetupInstallsFromTheReleaseAndSignsIn) {
  testsupport::FakeServer releases;
  const std::string program = ReadFile(testsupport::FakeAgentBinary("fake-connector-cli")).value_or("");
  ASSERT_FALSE(program.empty());
  const std::string archive = testsupport::Gzip(testsupport::TarOf({{"dws", '0', program, 0755}}));
  releases.On("GET", "/mirror/dws-" + daemon::connectors::platformKey() + ".tar.gz", Reply::Status(200, archive));
  pinRelease(releases, archive);
  // The sign-in state is carried by files. Login prints its lines, waits for "approved" and then
  // creates "in"; the auth status rule conditional on "in" reports true, and the other reports
  // false. The first address printed merely begins with the real host name and carries a different
  // code, so choosing the first link or matching a prefix would fail the test.
  scenario("dws",
           {rule("version --format json", R"({"version":"v1.0.59"})"),
            rule("skill setup --mode multi --yes --format json", ""),
            Json{{"args", "auth status --format json"}, {"if", "in"}, {"stdout", R"({"authenticated":true})"}},
            rule("auth status --format json", R"({"authenticated":false})"),
            Json{{"args", "auth login --device --no-browser --recommend --format json"},
                 {"stderr_lines",
                  {"Open https://login.dingtalk.com.evil.example/device?user_code=QQ to continue",
                   "user code: QWER-1234", "Open https://login.dingtalk.com/device?user_code=QWER-1234"}},
                 {"wait_for", "approved"},
                 {"touch", "in"}}});
  // After the single connect, each heartbeat asks for a check under a new id, so fresh environment
  // reports keep arriving once the sign-in is done.
  heartbeatsAsk("pending_dingtalk_docs", [](int i) -> Json {
    if (i == 0) return nullptr;
    if (i == 1) return Json{{"id", "setup-1"}, {"kind", "connect"}};
    return Json{{"id", "check-" + std::to_string(i)}, {"kind", "check"}};
  });
  startForeground();

  Json connect = resultWhere(kDingtalk, [](const Json& r) { return setupOf(r).value("id", "") == "setup-1" && setupOf(r).value("stage", "") == "preparing"; });
  EXPECT_EQ(connect["environment"]["installed"], false);
  Json waiting = resultWhere(kDingtalk, [](const Json& r) { return setupOf(r).value("stage", "") == "awaiting_authorization"; });
  EXPECT_EQ(setupOf(waiting)["verification_url"], "https://login.dingtalk.com/device?user_code=QWER-1234");
  EXPECT_EQ(setupOf(waiting)["user_code"], "QWER-1234");
  // By the time a code is shown the program must already be in place, byte for byte as packed.
  EXPECT_EQ(ReadFile(home.Join(".local/bin/dws")).value_or(""), program);
  // Login is held until this file exists, which keeps the waiting stage open while the assertions
  // above run.
  touch("approved");
  // The finished state is an environment with no setup left in it and authenticated true.
  Json ready = resultWhere(kDingtalk, [](const Json& r) {
    return r.contains("environment") && !r["environment"].contains("setup") && r["environment"].value("authenticated", false);
  });
  EXPECT_EQ(ready["environment"]["version"], "v1.0.59");
  // Looks through every post, since the lookalike address could slip out at any stage and not just
  // in the final waiting report.
  for (const DaemonCall& c : api.Calls(kDingtalk)) {
    EXPECT_EQ(c.request.body.find("evil"), std::string::npos) << c.request.body;
  }
  // The repeated checks must not cause a second download.
  EXPECT_EQ(releases.RequestsTo("GET", "/mirror/dws-" + daemon::connectors::platformKey() + ".tar.gz").size(), 1u);
}

TEST_F(DocumentConnectorsBinaryTest, HostileReleaseArchivesInstallNothing) {
  // The entry has no content but declares 128 MiB plus one byte, 134217729, so the refusal has to
  // come from the declared size.
  testsupport::TarEntry oversize("dws", '0');
  oversize.rawSize = true;
  oversize.size = (std::int64_t{128} << 20) + 1;
  // One entry climbs out of the target directory by name, one is a symbolic link (tar type 2) to
  // /bin/sh, and one declares too large a size.
  const std::vector<std::pair<const char*, std::vector<testsupport::TarEntry>>> archives = {
      {"traversal", {{"../dws", '0', "#!/bin/sh\n"}}},
      {"link", {{"dws", '2', "", 0777, "/bin/sh"}}},
      {"oversize", {oversize}},
  };
  for (const auto& [name, entries] : archives) {
    SCOPED_TRACE(name);
    // A new server for each round starts its request count at zero, which the single-download
    // check below relies on.
    testsupport::FakeServer releases;
    const std::string archive = testsupport::Gzip(testsupport::TarOf(entries));
    releases.On("GET", "/mirror/dws-" + daemon::connectors::platformKey() + ".tar.gz", Reply::Status(200, archive));
    // The digest matches the hostile archive, so the checksum cannot be what stops it; the refusal
    // must come from handling the contents.
    pinRelease(releases, archive);
    // The three rounds share api, and resultWhere searches its whole history, so a distinct id
    // keeps one round from matching an earlier failure.
    const std::string id = std::string("setup-") + name;
    heartbeatsAsk("pending_dingtalk_docs", [id](int i) -> Json {
      if (i == 0) return nullptr;
      if (i == 1) return Json{{"id", id}, {"kind", "connect"}};
      return Json{{"id", id + "-check-" + std::to_string(i)}, {"kind", "check"}};
    });
    startForeground();
    Json failed = resultWhere(kDingtalk, [&id](const Json& r) {
      return setupOf(r).value("id", "") == id && setupOf(r).value("stage", "") == "failed";
    });
    EXPECT_EQ(setupOf(failed)["reason"], "install_failed");
    // One request shows the archive was really fetched and then refused, and that the failure did
    // not set off another download.
    EXPECT_EQ(releases.RequestsTo("GET", "/mirror/dws-" + daemon::connectors::platformKey() + ".tar.gz").size(), 1u);
    EXPECT_FALSE(PathExists(home.Join(".local/bin/dws")));
    // The daemon must be gone before the next round, which starts another with a new digest file
    // and release address.
    stopForeground();
    foreground.reset();
  }
}

// Installs revision 1, edits one installed file, then offers revision 2 and checks that files and
// manifest stay as they were.
TEST_F(DocumentConnectorsBinaryTest, FeishuSkillsLandInEveryRootAndALocalEditRollsThemBack) {
  installProgram("lark-cli");
  // The digest is computed last because it has to cover the finished bundle. The ordered form is
  // dumped and parsed again to get the Json type that the reply takes.
  auto bundle = [](std::int64_t revision, const std::string& text) {
    connectorskill::Bundle b;
    b.Connector = "feishu";
    b.Revision = revision;
    b.Version = "r" + std::to_string(revision);
    b.MinCLI = "1.0.0";
    b.Files = {{"lark-doc/SKILL.md", text}, {"lark-wiki/SKILL.md", "# Wiki\n"}};
    b.SHA256 = b.Digest();
    OrderedJson j;
    to_json(j, b);
    return Json::parse(j.dump());
  };
  api.Script(kSkills, Reply::JSON(200, bundle(1, "# Doc v1\n")));
  scenario("lark-cli", {rule("--version", "lark-cli version 1.0.90\n"),
                        rule("auth status --json", R"({"appId":"cli_1","identity":"user"})"),
                        rule("auth status --json --verify", R"({"appId":"cli_1","identity":"user","verified":true})")});
  heartbeatsAsk("pending_feishu_docs", [](int i) -> Json {
    if (i == 0) return nullptr;
    if (i == 1) return Json{{"id", "fs-1"}, {"kind", "connect"}};
    return Json{{"id", "fc-" + std::to_string(i)}, {"kind", "check"}};
  });
  startForeground();
  // Used only to wait: the files may be read once a report without a setup says the skills are
  // installed.
  resultWhere(kFeishu, [](const Json& r) {
    return r.contains("environment") && !r["environment"].contains("setup") && r["environment"].value("skills_installed", false);
  });
  const std::vector<std::string> roots = {".agents", ".codex", ".claude"};
  for (const std::string& root : roots) {
    EXPECT_EQ(ReadFile(home.Join(root + "/skills/lark-doc/SKILL.md")).value_or(""), "# Doc v1\n") << root;
  }
  // Kept whole so the end of the test can show the record of the installed revision did not change
  // by a byte.
  const std::string manifest = ReadFile(home.Join(".local/share/tavix/connector-skills/feishu.json")).value_or("");
  ASSERT_FALSE(manifest.empty());

  // The user edits the last root's copy; the next bundle must not overwrite it.
  ASSERT_FALSE(WriteFileAtomic(home.Join(".claude/skills/lark-wiki/SKILL.md"), "# Wiki, mine\n", 0644));
  // Proves the message is not in the log yet, so finding it below can only be due to what follows
  // the edit.
  ASSERT_FALSE(Contains(daemonLog(), "Feishu skill update deferred"));
  // Revision 2 changes only lark-doc, while the edit is in lark-wiki, so a conflict in one file
  // has to hold back a change to another.
  api.Script(kSkills, Reply::JSON(200, bundle(2, "# Doc v2\n")));
  const auto end = std::chrono::steady_clock::now() + kStep;
  while (!Contains(daemonLog(), "Feishu skill update deferred; retaining installed skills") &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(Contains(daemonLog(), "Feishu skill update deferred; retaining installed skills")) << daemonLog();
  // The first two roots were never edited, so v1 there shows the update is withdrawn everywhere
  // and not just in the conflicting root.
  for (const std::string& root : roots) {
    EXPECT_EQ(ReadFile(home.Join(root + "/skills/lark-doc/SKILL.md")).value_or(""), "# Doc v1\n") << root << " rolled back";
  }
  EXPECT_EQ(ReadFile(home.Join(".claude/skills/lark-wiki/SKILL.md")).value_or(""), "# Wiki, mine\n");
  EXPECT_EQ(ReadFile(home.Join(".local/share/tavix/connector-skills/feishu.json")).value_or(""), manifest);
}

}  // namespace
}  // namespace tavix::cmd::testing
