// Reading the vendor programs' output: node lists found wherever they sit, has-more
// indications, Markdown bodies and their 2 MiB cut, versions, sign-in states, node
// identifiers and the command plans built from them.
#include "daemon/connectors/parse.h"

#include <gtest/gtest.h>

namespace tavix::daemon::connectors {
namespace {

// Puts the reason and the text into one string, so a table row can check both with one comparison.
// An error of another type comes back in angle brackets with its message, which can't equal an
// expected "reason: text" and still shows what happened.
std::string reasonOf(const Error& err) {
  const connectorFailure* f = As<connectorFailure>(err);
  return f ? f->Reason + ": " + f->Text : "<not a connector failure: " + err.Message() + ">";
}

// Writes all five fields even when they are empty, so the bars show which one is missing:
// "[42|a.md|other||]" is a node with neither URL nor update time. No nodes at all gives "".
std::string describe(const std::vector<docNode>& nodes) {
  std::string out;
  for (const docNode& n : nodes) out += "[" + n.ID + "|" + n.Name + "|" + n.Type + "|" + n.URL + "|" + n.UpdatedAt + "]";
  return out;
}

TEST(ConnectorParse, NodeLists) {
  struct Case {
    const char* name;
    const vendorSpec* v;
    const char* output;
    listMode mode;
    const char* workspace;
    const char* nodes;  // as describe() prints them, or the failure
    // Compared only after a successful parse; in rows that expect a failure the value is never
    // read.
    bool hasMore;
  };
  // The has-more rows differ in form: a cursor "c2" alone means more, the text "false" means more,
  // the number 0 does not. Wiki rows show how identifiers are built: space sp1 becomes "wiki:sp1",
  // and its node n9 becomes "wiki:sp1/n9", so the node's identifier carries its space along.
  const Case cases[] = {
      {"empty items deep inside data", &dwsSpec(), R"({"data":{"items":[]}})", listMode::Personal, "", "", false},
      {"a nameless element spoils its array", &dwsSpec(), R"({"items":[{"name":"a","id":"1"},{"id":"2"}]})",
       listMode::Personal, "", "unexpected_output: could not find a document list in the dws response", false},
      {"numbers as ids, the name's suffix is not a type", &dwsSpec(),
       R"({"result":{"files":[{"fileName":"a.md","fileId":42}],"nextCursor":"c2"}})", listMode::Personal, "",
       "[42|a.md|other||]", true},
      {"container keys before the others, first found wins", &dwsSpec(),
       R"({"aaa":[{"name":"x"}],"nodes":[{"title":"T","url":"u","modifiedTime":"2026-01-01"}]})", listMode::Personal,
       "", "[|T|other|u|2026-01-01]", false},
      {"has_more as the text false still means more", &dwsSpec(), R"({"has_more":"false","items":[]})",
       listMode::Personal, "", "", true},
      {"has_more as a number means nothing", &dwsSpec(), R"({"has_more":0,"items":[]})", listMode::Personal, "", "",
       false},
      {"wiki spaces", &dwsSpec(), R"({"wikiSpaces":[{"name":"Team","spaceId":"sp1"}]})", listMode::WikiSpaces, "",
       "[wiki:sp1|Team|folder||]", false},
      {"a wiki space without its id is no node", &dwsSpec(), R"({"items":[{"name":"Team"}]})", listMode::WikiSpaces, "",
       "unexpected_output: could not find a document list in the dws response", false},
      {"wiki nodes are scoped to their space", &dwsSpec(), R"({"nodes":[{"title":"Plan","nodeId":"n9","type":"DOC"}]})",
       listMode::WikiNodes, "sp1", "[wiki:sp1/n9|Plan|document||]", false},
      {"Feishu tokens come first", &larkSpec(), R"({"data":{"files":[{"name":"F","token":"t1","id":"9","type":"folder"}],"has_more":true}})",
       listMode::Personal, "", "[t1|F|folder||]", true},
      {"not JSON", &larkSpec(), "lark-cli: boom", listMode::Personal, "",
       "unexpected_output: lark-cli output was not valid JSON", false},
      {"beyond the depth limit nothing is found", &dwsSpec(),
       R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"items":[{"name":"deep"}]}}}}}}}}}}}}})",
       listMode::Personal, "", "unexpected_output: could not find a document list in the dws response", false},
  };
  for (const Case& c : cases) {
    Result<nodeList> got = parseNodeList(*c.v, c.output, c.mode, c.workspace);
    // The failure goes into the same column as the nodes. A row that expects nodes, even the empty
    // list "", therefore fails with the reason printed, because reasonOf() never returns an empty
    // string.
    if (!got) {
      EXPECT_EQ(reasonOf(got.error()), c.nodes) << c.name;
      continue;
    }
    EXPECT_EQ(describe(got->nodes), c.nodes) << c.name;
    EXPECT_EQ(got->hasMore, c.hasMore) << c.name;
  }
}

TEST(ConnectorParse, MoreThanFiveHundredNodesAreCutAndSayMore) {
  Json items = Json::array();
  // Each identifier equals its index, so the last node kept out of 501 must be "499" if the cut
  // takes the tail and keeps the order.
  for (int i = 0; i < 501; ++i) items.push_back({{"name", "n" + std::to_string(i)}, {"id", std::to_string(i)}});
  Result<nodeList> got = parseNodeList(dwsSpec(), Json{{"items", items}, {"hasMore", false}}.dump(), listMode::Personal);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->nodes.size(), 500u);
  EXPECT_EQ(got->nodes.back().ID, "499");
  // The input itself says hasMore is false, so true can only come from the cut.
  EXPECT_TRUE(got->hasMore);
}

TEST(ConnectorParse, NodeTypes) {
  struct Case {
    const vendorSpec* v;
    const char* node;
    const char* type;
  };
  // The rows fix which hint wins when several are present. An extension beats the type (pdf with
  // type doc is "other"), and isDir beats the extension (a directory with md is "folder"). A
  // shortcut depends on the vendor: "other" for dws, "folder" for lark-cli. Extensions and type
  // names match whatever their case, as ".MD" and "Space" show.
  const Case cases[] = {
      {&dwsSpec(), R"({"name":"a","extension":".MD"})", "document"},
      {&dwsSpec(), R"({"name":"a","extension":"pdf","type":"doc"})", "other"},
      {&dwsSpec(), R"({"name":"a","type":"shortcut"})", "other"},
      {&larkSpec(), R"({"name":"a","type":"shortcut"})", "folder"},
      {&dwsSpec(), R"({"name":"a","hasChildren":true})", "folder"},
      {&dwsSpec(), R"({"name":"a","isDir":true,"extension":"md"})", "folder"},
      {&dwsSpec(), R"({"name":"a","dentryType":"Space"})", "folder"},
      {&larkSpec(), R"({"name":"a","obj_type":"docx"})", "document"},
  };
  for (const Case& c : cases) {
    // The node is wrapped in a bare array, which the parser accepts as a list without any
    // container key around it.
    Result<nodeList> got = parseNodeList(*c.v, std::string("[") + c.node + "]", listMode::Personal);
    ASSERT_TRUE(got) << c.node;
    // Has to stop the test on a mismatch, because the next line indexes the first node.
    ASSERT_EQ(got->nodes.size(), 1u);
    EXPECT_EQ(got->nodes[0].Type, c.type) << c.v->program << " " << c.node;
  }
}

TEST(ConnectorParse, MarkdownBodies) {
  struct Case {
    const char* output;
    const char* markdown;  // or the failure
    const char* title;
    const char* url;
  };
  // Empty bodies are judged by where they sit: blank plain text and a JSON string of spaces are
  // failures, while an object whose content is "" is a valid empty document. With several
  // candidate texts, "the longer one" is taken over "short", and of the equally long "aa" and "bb"
  // the first is kept.
  const Case cases[] = {
      {"  # Plain text\n", "# Plain text", "", ""},
      {R"("   ")", "unexpected_output: dws returned an empty document body", "", ""},
      {"", "unexpected_output: dws returned an empty document body", "", ""},
      {R"({"title":"T","url":"https://d/1","data":{"content":"short","markdown":"the longer one"}})", "the longer one",
       "T", "https://d/1"},
      {R"({"content":""})", "", "", ""},
      {R"({"items":[1,2]})", "unexpected_output: could not find document content in the dws response", "", ""},
      {R"([{"text":"aa"},{"body":"bb"}])", "aa", "", ""},
  };
  for (const Case& c : cases) {
    Result<markdownDoc> got = parseMarkdown(dwsSpec(), c.output);
    if (!got) {
      EXPECT_EQ(reasonOf(got.error()), c.markdown) << c.output;
      continue;
    }
    EXPECT_EQ(got->markdown, c.markdown) << c.output;
    EXPECT_EQ(got->title, c.title) << c.output;
    EXPECT_EQ(got->url, c.url) << c.output;
    // Every body in the table is far below the size limit, so the flag must stay down on each
    // success.
    EXPECT_FALSE(got->truncated);
  }
}

TEST(ConnectorParse, MarkdownIsCutAtTwoMebibytesOnAWholeCharacter) {
  // 2 * 1024 * 1024 bytes. The limit counts bytes, not characters, which is why the cases below
  // place a three-byte character around it.
  const std::size_t limit = 2097152;
  auto [exact, cutExact] = clipMarkdown(std::string(limit, 'a'));
  EXPECT_EQ(exact.size(), limit);
  // A body of exactly the limit is whole; only a longer one counts as cut.
  EXPECT_FALSE(cutExact);

  // "€" is three bytes; the limit falls on its second byte.
  std::string body = std::string(limit - 1, 'a') + "\xE2\x82\xAC" + std::string(1 << 20, 'b');
  auto [cut, truncated] = clipMarkdown(body);
  EXPECT_TRUE(truncated);
  // The cut keeps limit - 1 bytes: taking one more would leave the first byte of the three-byte
  // character alone and make the text invalid UTF-8.
  EXPECT_EQ(cut, std::string(limit - 1, 'a'));
  // A character that ends exactly at the limit stays.
  auto [whole, truncatedWhole] = clipMarkdown(std::string(limit - 3, 'a') + "\xE2\x82\xAC" + "tail");
  EXPECT_TRUE(truncatedWhole);
  // (limit - 3) + 3 bytes fill the limit exactly, so only "tail" is dropped.
  EXPECT_EQ(whole.size(), limit);
}

TEST(ConnectorParse, VersionsAndSignInStates) {
  EXPECT_EQ(parseDwsVersion(R"({"version":" v1.0.59 "})").value_or("?"), "v1.0.59");
  EXPECT_EQ(reasonOf(parseDwsVersion("dws 1.0").error()), "unexpected_output: dws version returned invalid JSON");
  EXPECT_EQ(reasonOf(parseDwsVersion(R"({"version":""})").error()), "unexpected_output: dws version returned no version");

  // The fallback in these two checks is the opposite of the expected value, so a failed parse
  // can't pass for the right answer.
  EXPECT_EQ(parseDwsAuthStatus(R"({"authenticated":true})").value_or(false), true);
  // A token_valid of false overrides authenticated; when it is absent, as in the check above,
  // authenticated decides alone.
  EXPECT_EQ(parseDwsAuthStatus(R"({"authenticated":true,"token_valid":false})").value_or(true), false);
  EXPECT_EQ(reasonOf(parseDwsAuthStatus(R"({"token_valid":true})").error()),
            "unexpected_output: dws auth status omitted authenticated");
  // A value of the wrong type is reported as invalid JSON, unlike a missing key, which has its own
  // text.
  EXPECT_EQ(reasonOf(parseDwsAuthStatus(R"({"authenticated":"yes"})").error()),
            "unexpected_output: dws auth status returned invalid JSON");

  struct VersionCase {
    const char* output;
    const char* version;
  };
  // Plain text is accepted as a bare version or after "lark-cli version ". "lark-cli 1.0.90" has
  // neither form and is reported as bad JSON. In JSON the version may sit inside data.
  for (const VersionCase& c : std::initializer_list<VersionCase>{
           {"lark-cli version 1.0.90\n", "1.0.90"},
           {"1.0.90", "1.0.90"},
           {"lark-cli 1.0.90", "unexpected_output: lark-cli version returned invalid JSON"},
           {R"({"ok":true,"data":{"version":"1.0.88"}})", "1.0.88"},
           {R"({"ok":true})", "unexpected_output: lark-cli version returned no version"},
       }) {
    Result<std::string> got = parseLarkVersion(c.output);
    EXPECT_EQ(got ? *got : reasonOf(got.error()), c.version) << c.output;
  }

  struct AuthCase {
    const char* output;
    bool configured, signedIn;
  };
  // Configured and signed in are worked out separately, so a valid user token gives signedIn
  // without configured. Neighbouring rows differ by one hint: the note "please re-login" turns a
  // valid token into signed out, and adding identity "user" outweighs a false token_valid. A user
  // token marked "missing" in turn outweighs identity "user".
  for (const AuthCase& c : std::initializer_list<AuthCase>{
           {R"({"appId":"cli_1","identity":"bot"})", true, false},
           {R"({"ok":false})", true, false},
           {R"({})", false, false},
           {R"({"identities":{"user":{"userName":"Ada","tokenStatus":"valid"}}})", false, true},
           {R"({"identities":{"user":{"userName":"Ada","tokenStatus":"valid"}},"note":"please re-login"})", false, false},
           {R"({"authenticated":true,"token_valid":false})", false, false},
           {R"({"authenticated":true,"token_valid":false,"identity":"user"})", true, true},
           {R"({"identity":"user","identities":{"user":{"tokenStatus":"missing"}}})", true, false},
       }) {
    Result<larkAuthState> got = parseLarkAuthStatus(c.output);
    ASSERT_TRUE(got) << c.output;
    EXPECT_EQ(got->configured, c.configured) << c.output;
    EXPECT_EQ(got->signedIn, c.signedIn) << c.output;
  }
  EXPECT_EQ(reasonOf(parseLarkAuthStatus(R"({"ok":"yes"})").error()),
            "unexpected_output: lark-cli auth status returned invalid JSON");
}

TEST(ConnectorParse, NodeIdentifiers) {
  // Empty is valid because listing without a starting node is a normal request; the list plans
  // below take "" for it.
  EXPECT_TRUE(validNodeID(""));
  EXPECT_TRUE(validNodeID("wiki:space1/node-2"));
  EXPECT_TRUE(validNodeID(std::string(512, 'a')));
  // 513 is one past the longest accepted length. A leading dash would let a program read the
  // identifier as an option, and the last value is a non-ASCII letter in UTF-8.
  for (const std::string& bad : {std::string(513, 'a'), std::string("-rf"), std::string("a b"), std::string("a;b"),
                                 std::string("a\nb"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(validNodeID(bad)) << bad;
  }
  auto parsed = parseWikiNodeID("wiki:space1/node-2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->workspace, "space1");
  EXPECT_EQ(parsed->node, "node-2");
  // With or without the closing slash the identifier means the space itself, so the node part is
  // empty.
  for (const char* whole : {"wiki:space1", "wiki:space1/"}) {
    auto space = parseWikiNodeID(whole);
    ASSERT_TRUE(space) << whole;
    EXPECT_EQ(space->node, "");
  }
  // These are not wiki identifiers: the prefix must be lower case, and the space must be present
  // and must not begin with a dash.
  for (const char* plain : {"wiki:", "wiki:/x", "WIKI:space1", "doc1", "wiki:-x"}) {
    EXPECT_FALSE(parseWikiNodeID(plain)) << plain;
  }
}

TEST(ConnectorParse, CommandPlans) {
  // Renders one plan as its family and its arguments. at() throws if the plan is missing, so an
  // index past the end fails the test. Joining with spaces hides where one argument ends and the
  // next begins.
  auto args = [](const std::vector<commandPlan>& plans, std::size_t i) {
    std::string out = plans.at(i).family + ":";
    for (const std::string& a : plans.at(i).args) out += " " + a;
    return out;
  };
  // An empty node leaves the --node option out altogether instead of passing an empty value.
  EXPECT_EQ(args(dwsListPlans(""), 0), "doc-list: doc list --format json");
  EXPECT_EQ(args(dwsListPlans("n1"), 1), "drive-list: drive list --node n1 --format json");
  EXPECT_EQ(args(dwsWikiNodeListPlans("sp", ""), 0), "wiki-node-list: wiki node list --workspace sp --format json");
  EXPECT_EQ(args(dwsWikiNodeListPlans("sp", "f"), 0),
            "wiki-node-list: wiki node list --workspace sp --folder f --format json");
  EXPECT_EQ(args(dwsReadPlans("d"), 1), "doc-fetch: doc +fetch --node d --format json");
  // The folder travels inside a JSON object given to --params, not as an option of its own.
  EXPECT_EQ(args(larkDriveListPlans("fld"), 1),
            R"(drive-api-files: api GET /open-apis/drive/v1/files --params {"folder_token":"fld"} --as user --format json)");
  EXPECT_EQ(args(larkWikiNodeListPlans("sp", "p"), 1),
            R"(wiki-nodes-list: wiki nodes list --params {"space_id":"sp","parent_node_token":"p"} --as user --format json)");
  EXPECT_EQ(args(larkReadPlans("d"), 0),
            "docs-fetch: docs +fetch --doc d --doc-format markdown --as user --format json");
}

}  // namespace
}  // namespace tavix::daemon::connectors
