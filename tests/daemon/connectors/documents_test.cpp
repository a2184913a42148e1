// Document requests answered through the vendor programs' stand-in: the environment
// check, listings of folders, spaces and knowledge-base nodes, reads, and the requests
// refused before any program runs.
#include "connectors_fixture.h"

namespace tavix::daemon::connectors::testing {
namespace {

class DocumentRequests : public ConnectorsTest {};

// The first two requests run before dws exists and the later ones after it is installed, with one
// connectors object throughout. A "not installed" answer must therefore not be kept for later
// requests.
TEST_F(DocumentRequests, TheCheckReportsWhatTheMachineHas) {
  start();
  EXPECT_EQ(ask(Vendor::DingTalk, "c1", "check"),
            Json::parse(R"({"status":"completed","environment":{"setup_supported":true,"installed":false,
              "authenticated":false,"platform":")" + osName() + R"("}})"));
  // Without the program every other kind, unknown ones too, says it is missing.
  EXPECT_EQ(ask(Vendor::DingTalk, "c2", "Check"),
            Json::parse(R"({"status":"failed","reason":"dws_not_installed","error":"the dws CLI was not found on this machine"})"));

  installProgram("dws");
  // Two rules share the auth status command line. The first, with exit status 2, applies until a
  // state file named "in" exists; after touch("in") the second one answers. That plays a sign-in
  // happening between two checks.
  scenario("dws", {rule("version --format json", R"({"version":"v1.0.59"})"),
                   Json{{"args", "auth status --format json"}, {"exit", 2}, {"unless", "in"}},
                   rule("auth status --format json", R"({"authenticated":true,"token_valid":true})")});
  // Exit status 2 from the auth status command does not fail the check: it still completes, with
  // authenticated false beside the version it read.
  Json out = ask(Vendor::DingTalk, "c3", "check");
  EXPECT_EQ(out["environment"]["installed"], true);
  EXPECT_EQ(out["environment"]["authenticated"], false);
  EXPECT_EQ(out["environment"]["version"], "v1.0.59");
  touch("in");
  EXPECT_EQ(ask(Vendor::DingTalk, "c4", "check")["environment"]["authenticated"], true);
  EXPECT_EQ(kinds["c4"], "dingtalk_docs@rt-1");
}

TEST_F(DocumentRequests, ListingsFoldersSpacesAndNodes) {
  installProgram("dws");
  // The args must match the command line the connector builds, so these rules also pin its flags
  // and their order. The node rules tell a space's root (no --folder) from a folder inside it.
  scenario("dws",
           {rule("doc list --format json", R"({"data":{"items":[{"name":"Notes","dentryId":"d1","extension":"md","url":"https://x/d1"}]}})"),
            rule("wiki space list --type orgWikiSpace --limit 50 --format json",
                 R"({"wikiSpaces":[{"name":"Team","workspaceId":"sp1"}],"nextToken":"t"})"),
            rule("wiki node list --workspace sp1 --format json", R"({"nodes":[{"name":"Root","nodeId":"n1","type":"folder"}]})"),
            rule("wiki node list --workspace sp1 --folder n1 --format json", R"({"nodes":[{"name":"Child","nodeId":"n2"}]})"),
            Json{{"args", "doc list --node wiki: --format json"}, {"stderr", "unknown flag: --node"}, {"exit", 1}},
            rule("drive list --node wiki: --format json", R"([])")});
  start();
  EXPECT_EQ(ask(Vendor::DingTalk, "l1", "list"),
            Json::parse(R"({"status":"completed","nodes":[{"id":"d1","name":"Notes","type":"document","url":"https://x/d1"}],"has_more":false})"));
  // The node "ignored" appears in no rule, so passing it on would leave the request without a
  // match. The nextToken in the answer is what turns has_more to true; the listing in l1 has none
  // and gives false.
  EXPECT_EQ(ask(Vendor::DingTalk, "l2", "spaces", "ignored"),
            Json::parse(R"({"status":"completed","nodes":[{"id":"wiki:sp1","name":"Team","type":"folder"}],"has_more":true})"));
  // Identifiers go round: "wiki:sp1" becomes --workspace sp1, and its child n1 comes back as
  // "wiki:sp1/n1".
  EXPECT_EQ(ask(Vendor::DingTalk, "l3", "list", "wiki:sp1")["nodes"][0]["id"], "wiki:sp1/n1");
  // "wiki:sp1/n1" splits into --workspace sp1 --folder n1. The child is "wiki:sp1/n2", not
  // "wiki:sp1/n1/n2": an identifier holds the space and one node, not the path to it.
  EXPECT_EQ(ask(Vendor::DingTalk, "l4", "list", "wiki:sp1/n1")["nodes"][0]["id"], "wiki:sp1/n2");
  // "wiki:" alone is a plain identifier, and the rejected form falls back to drive.
  EXPECT_EQ(ask(Vendor::DingTalk, "l5", "list", "wiki:"), Json::parse(R"({"status":"completed","nodes":[],"has_more":false})"));
}

TEST_F(DocumentRequests, ReadsAndTheirRefusals) {
  installProgram("dws");
  installProgram("lark-cli");
  // The first read form is rejected as an unknown command, so the second plan must run. Both get
  // the bare n2, with the "wiki:sp1/" prefix taken off.
  scenario("dws", {Json{{"args", "doc read --node n2 --format json"}, {"stderr", "Error: unknown command \"read\""}, {"exit", 1}},
                   rule("doc +fetch --node n2 --format json", R"({"title":"Plan","url":"https://x/n2","content":"# Plan"})")});
  scenario("lark-cli", {rule("docs +fetch --doc dx --doc-format markdown --as user --format json",
                             R"({"ok":true,"data":{"markdown":"# Feishu","title":"F"}})")});
  start();
  // The answer carries the identifier as it was asked for, prefix included, so the requester can
  // match it to its own node.
  EXPECT_EQ(ask(Vendor::DingTalk, "r1", "read", "wiki:sp1/n2"),
            Json::parse(R"({"status":"completed","doc":{"id":"wiki:sp1/n2","markdown":"# Plan","name":"Plan","url":"https://x/n2"}})"));
  // The program's title "F" is not passed on: a Feishu document comes back here without a name or
  // url.
  EXPECT_EQ(ask(Vendor::Feishu, "r2", "read", "dx"),
            Json::parse(R"({"status":"completed","doc":{"id":"dx","markdown":"# Feishu"}})"));
  EXPECT_EQ(kinds["r2"], "feishu_docs@rt-1");
  // Taken after the successful read, so that any dws run caused by a refusal below shows up as an
  // extra entry.
  const std::vector<std::string> before = callsOf("dws");

  struct Refusal {
    Vendor vendor;
    const char* kind;
    std::string node;
    const char* error;
  };
  // The rows also fix the order of the checks. "connect" with "-rf" is refused for its identifier,
  // while "connect" with the well-formed "n1" gets as far as the setup error. A leading dash
  // matters because a program could take the identifier for an option. Kinds are case-sensitive:
  // "Check" is unsupported here, where dws is installed.
  const Refusal refusals[] = {
      {Vendor::DingTalk, "read", "wiki:sp1", "cannot read a knowledge base space as a document"},
      {Vendor::DingTalk, "read", "wiki:sp1/", "cannot read a knowledge base space as a document"},
      {Vendor::DingTalk, "read", "", "a document identifier is required to read a document"},
      {Vendor::DingTalk, "read", std::string(513, 'a'), "rejected malformed document identifier"},
      {Vendor::DingTalk, "connect", "-rf", "rejected malformed document identifier"},
      {Vendor::Feishu, "list", "a b", "rejected malformed document identifier"},
      {Vendor::DingTalk, "connect", "n1", "invalid setup request"},
      {Vendor::Feishu, "connect", "n1", "Invalid setup request"},
      {Vendor::DingTalk, "Check", "", "unsupported dingtalk docs request kind \"Check\""},
      {Vendor::Feishu, "", "", "unsupported feishu docs request kind \"\""},
  };
  // Reusing the id "x" works because ask() drops the earlier results for an id before it sends the
  // request.
  for (const Refusal& r : refusals) {
    Json out = ask(r.vendor, "x", r.kind, r.node);
    // Comparing the whole object also shows that a refusal carries no extra fields.
    EXPECT_EQ(out, (Json{{"status", "failed"}, {"reason", "command_failed"}, {"error", r.error}})) << r.kind << " " << r.node;
  }
  EXPECT_EQ(callsOf("dws"), before) << "no refusal ran the program";
}

TEST_F(DocumentRequests, FailuresCarryTheirReasonAndAShortMessage) {
  installProgram("dws");
  // One rule for each way to fail: 601 bytes of error text, one more than is kept; a silent exit
  // with status 2; and a successful exit whose output cannot be parsed.
  scenario("dws", {Json{{"args", "doc list --format json"}, {"stderr", std::string(601, 'e')}, {"exit", 1}},
                   Json{{"args", "doc list --node n1 --format json"}, {"exit", 2}},
                   rule("doc list --node n2 --format json", "not json")});
  start();
  EXPECT_EQ(ask(Vendor::DingTalk, "f1", "list"),
            (Json{{"status", "failed"}, {"reason", "command_failed"}, {"error", std::string(600, 'e') + "\u2026"}}));
  EXPECT_EQ(ask(Vendor::DingTalk, "f2", "list", "n1")["reason"], "not_authenticated");
  // The program exited with 0, so this reason comes from parsing its output and not from the
  // command's failure.
  EXPECT_EQ(ask(Vendor::DingTalk, "f3", "list", "n2"),
            Json::parse(R"({"status":"failed","reason":"unexpected_output","error":"dws output was not valid JSON"})"));
}

TEST_F(DocumentRequests, AFeishuCheckWithoutAnAppOrWithAFailingSkillSyncStillAnswers) {
  installProgram("lark-cli");
  // Until the state file "app" exists, even --version fails with the missing-app message;
  // afterwards the second --version rule answers.
  scenario("lark-cli", {Json{{"args", "--version"}, {"stderr", "no app configured: run lark-cli config init"}, {"exit", 1}, {"unless", "app"}},
                        rule("--version", "lark-cli version 1.0.90\n"),
                        rule("auth status --json", R"({"appId":"cli_a","identity":"user"})")});
  start();
  // A missing app is a state to report, not a failure: the check completes with installed true and
  // configured false, and the version stays empty because the program never printed one.
  EXPECT_EQ(ask(Vendor::Feishu, "k1", "check"),
            Json::parse(R"({"status":"completed","environment":{"skills_installed":false,"setup_supported":true,
              "installed":true,"configured":false,"authenticated":false,"version":"","platform":")" +
                        osName() + R"("}})"));
  touch("app");
  // Skills were installed before, but their manifest no longer checks out.
  testsupport::WriteTestFile(connectorSkillMarker(home.Path()), R"({"connector":"feishu","revision":1,"version":"1","min_cli":"1.0.0","sha256":"x","files":{"lark-doc/SKILL.md":"x"}})", 0600);
  // The failed skill sync must not spoil the check. The marker written above keeps
  // skills_installed true, and the failure is visible in the log line expected below.
  Json out = ask(Vendor::Feishu, "k2", "check");
  EXPECT_EQ(out["environment"]["skills_installed"], true) << out.dump();
  EXPECT_EQ(out["environment"]["configured"], true);
  EXPECT_EQ(out["environment"]["authenticated"], true);
  // The number is cut out of "lark-cli version 1.0.90\n", whereas the dws version is reported just
  // as its JSON gives it.
  EXPECT_EQ(out["environment"]["version"], "1.0.90");
  EXPECT_NE(logText().find("Feishu skill update deferred; retaining installed skills"), std::string::npos);
}

}  // namespace
}  // namespace tavix::daemon::connectors::testing
