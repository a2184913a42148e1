/*
 * Checks runKnowledgeSearch in both directions: how its options become a request, and how the
 * reply becomes JSON or a table. The options are filled by position as query, issue, limit and
 * output format. The table test feeds in incomplete records to pin down the fallbacks for each
 * cell, and the truncation those cells rely on is also tested alone.
 */
#include "cmd/knowledge/search.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using testing::IssueKit;
using testsupport::Reply;

class KnowledgeTest : public IssueKit {};

TEST_F(KnowledgeTest, RequestBodyAndRoute) {
  server.On("POST", "/api/knowledge/search", Reply::JSON(200, {{"results", Json::array()}}));
  // The double space inside the query must survive, while the issue key is trimmed.
  ASSERT_FALSE(runKnowledgeSearch(env(), {"flaky  test", "  PEL-1 ", 3, "json"}));
  auto sent = requests("POST", "/api/knowledge/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/knowledge/search?workspace_id=ws-1");
  EXPECT_EQ(sent[0].body, R"({"query":"flaky  test","limit":3,"issue_id":"PEL-1"})");
  EXPECT_EQ(out.str(), "{\n  \"results\": []\n}\n");
  // Without a workspace the query parameter disappears, and a blank issue is left out of the body.
  // No results still print the header row.
  ASSERT_FALSE(runKnowledgeSearch(env(""), {"q", "   ", 5, "table"}));
  sent = requests("POST", "/api/knowledge/search");
  EXPECT_EQ(sent.back().target, "/api/knowledge/search");
  EXPECT_EQ(sent.back().body, R"({"query":"q","limit":5})");
  EXPECT_EQ(out.str(), "ID  TITLE  SCORE  CONFIDENCE  STATUS  SCOPE  SOURCE  SUMMARY\n");
}

TEST_F(KnowledgeTest, RefusalsSendNothing) {
  for (long long limit : {0LL, -3LL}) {
    EXPECT_EQ(runKnowledgeSearch(env(), {"q", "", limit, "json"}).Message(), "--limit must be greater than 0");
  }
  EXPECT_EQ(runKnowledgeSearch(env(), {"q", "", 5, "JSON"}).Message(),
            "unsupported output format \"JSON\" (expected table or json)");
  // This has to stand before the next run, which does send a request.
  EXPECT_TRUE(server.Requests().empty());
  server.On("POST", "/api/knowledge/search", Reply::Status(500, "boom"));
  EXPECT_THAT(runKnowledgeSearch(env(), {"q", "", 5, "json"}).Message(),
              ::testing::StartsWith("search knowledge: POST /api/knowledge/search"));
}

TEST_F(KnowledgeTest, TableCells) {
  std::string id36 = "12345678-aaaa-bbbb-cccc-000000000000";
  // The rows cover the fallbacks. A blank problem_pattern gives way to recommended_practice,
  // missing applicability to the joined domain labels, and a source title wins over its type. A
  // source with only an ID shows "-", a missing score prints 0.00, and the string entry yields no
  // row.
  Json results = Json::array({
      {{"final_score", 0.876},
       {"item", {{"id", "k-1"}, {"title", "Retry <flaky>"}, {"confidence_status", "high"},
                 {"lifecycle_status", "active"}, {"applicability", std::string(81, 'a')},
                 {"problem_pattern", "  "}, {"recommended_practice", "Use\n\n a   backoff"}}},
       {"source_summary", {{"primary_source_type", "issue"}, {"primary_source_id", id36}}}},
      {{"item", {{"id", "k-2"}, {"domain_labels", {"ops", " ", "db"}}}},
       {"source_summary", {{"primary_source_id", "x"}}}},
      {{"item", {{"id", "k-3"}, {"applicability", std::string(80, 'b')},
                 {"diagnostic_steps", std::string(130, 'd')}}},
       {"source_summary", {{"primary_source_title", " Postmortem "}, {"primary_source_type", "doc"}}}},
      "junk",
  });
  server.On("POST", "/api/knowledge/search", Reply::JSON(200, {{"results", results}}));
  ASSERT_FALSE(runKnowledgeSearch(env(), {"q", "", 5, "table"}));
  // SCOPE holds at most 80 characters: 81 become 77 plus three dots, while exactly 80 stay whole.
  // SUMMARY does the same at 120, so 130 become 117 plus dots.
  std::string a77 = std::string(77, 'a') + "...";
  std::string b80(80, 'b');
  std::string d117 = std::string(117, 'd') + "...";
  std::string pad80(80 - 6, ' ');
  EXPECT_EQ(out.str(),
            "ID   TITLE          SCORE  CONFIDENCE  STATUS  SCOPE" + std::string(80 - 5 + 2, ' ') +
                "SOURCE          SUMMARY\n"
                "k-1  Retry <flaky>  0.88   high        active  " + a77 + "  issue:12345678  Use a backoff\n"
                "k-2                 0.00                       ops,db" + std::string(80 - 6 + 2, ' ') +
                "-               -\n"
                "k-3                 0.00                       " + b80 + "  Postmortem      " + d117 + "\n");
}

TEST(TruncateTableValue, CutsAtCodePoints) {
  EXPECT_EQ(truncateTableValue(" a \n\t b ", 10), "a b");
  // Length is counted in code points, not bytes: a limit of 4 leaves one two-byte letter and three
  // dots. A limit of 3 has no room for text beside the dots, so the next case is cut without them.
  EXPECT_EQ(truncateTableValue("ééééé", 4), "é...");
  EXPECT_EQ(truncateTableValue("abcdef", 3), "abc");
}

}  // namespace
}  // namespace tavix::cli
