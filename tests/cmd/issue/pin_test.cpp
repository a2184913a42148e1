/*
 * Runs the commands that pin, unpin and list pinned issues against scripted server replies. Status
 * messages are expected on err and data on out, so the two streams are checked separately. Pinning
 * twice is a success, whereas removing a pin that is not there is an error. For a table, the
 * listing fetches each pinned issue to fill in its title and status; JSON output prints the pins
 * without those fetches.
 */
#include "cmd/issue/pin.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testing::kOtherUUID;
using testsupport::Reply;

class PinTest : public IssueKit {};

TEST_F(PinTest, PinTwiceSucceeds) {
  // The replies are used up in order: the first POST creates the pin and the second meets a
  // conflict, which the command must treat as success.
  server.OnSequence("POST", "/api/pins",
                    {Reply::JSON(201, {{"item_type", "issue"}, {"item_id", kIssueUUID}}),
                     Reply::JSON(409, {{"error", "already pinned"}})});
  ASSERT_FALSE(runIssuePin(env(), {"PEL-1", "json"}));
  EXPECT_EQ(err.str(), "Pinned issue PEL-1.\n");
  EXPECT_EQ(out.str(), "{\n  \"item_id\": \"" + std::string(kIssueUUID) + "\",\n  \"item_type\": \"issue\"\n}\n");
  EXPECT_EQ(server.RequestsTo("POST", "/api/pins").back().body,
            std::string(R"({"item_type":"issue","item_id":")") + kIssueUUID + "\"}");
  ASSERT_FALSE(runIssuePin(env(), {"PEL-1", "json"}));
  EXPECT_EQ(err.str(), "Issue PEL-1 is already pinned.\n");
  // On a conflict nothing goes to out, even with JSON requested, so the server's error body does
  // not pass for a pin.
  EXPECT_EQ(out.str(), "");

  server.On("POST", "/api/pins", Reply::Status(500, "down"));
  EXPECT_THAT(runIssuePin(env(), {"PEL-1", "table"}).Message(), StartsWith("pin issue: "));
}

TEST_F(PinTest, Unpin) {
  server.On("DELETE", std::string("/api/pins/issue/") + kIssueUUID, Reply::Status(204));
  ASSERT_FALSE(runIssueUnpin(env(), {"PEL-1"}));
  EXPECT_EQ(err.str(), "Unpinned issue PEL-1.\n");
  // Unlike the 409 on a second pin, a 404 here is reported as a failure.
  server.On("DELETE", std::string("/api/pins/issue/") + kIssueUUID, Reply::Status(404, "not pinned"));
  EXPECT_THAT(runIssueUnpin(env(), {"PEL-1"}).Message(), StartsWith("unpin issue: "));
}

TEST_F(PinTest, PinsShowOnlyIssues) {
  // The channel pin must be dropped, and the two issue pins keep the server's order. Times are cut
  // to the minute, not rounded: 09:30:59 shows as 09:30.
  server.On("GET", "/api/pins",
            Reply::JSON(200, Json::array({{{"item_type", "channel"}, {"item_id", "ch-1"}},
                                          {{"item_type", "issue"}, {"item_id", kOtherUUID},
                                           {"created_at", "2024-06-01T08:00:00.5Z"}},
                                          {{"item_type", "issue"}, {"item_id", kIssueUUID},
                                           {"created_at", "2024-05-01T09:30:59Z"}}})));
  // The first pinned issue can no longer be fetched: it keeps its row, by id.
  server.On("GET", std::string("/api/issues/") + kIssueUUID,
            Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"title", "First"}, {"status", "todo"}}));
  ASSERT_FALSE(runIssuePins(env(), {"", "table", false}));
  EXPECT_EQ(out.str(), std::string("IDENTIFIER                            TITLE  STATUS  PINNED_AT\n") +
                           kOtherUUID + "                 2024-06-01T08:00\n"
                           "PEL-1                                 First  todo    2024-05-01T09:30\n");
  // The last option adds the ID column. The issue that could not be fetched shows its id in both
  // columns.
  ASSERT_FALSE(runIssuePins(env(), {"", "table", true}));
  EXPECT_EQ(out.str(), std::string("IDENTIFIER                            ID                                    TITLE  STATUS  PINNED_AT\n") +
                           kOtherUUID + "  " + kOtherUUID + "                 2024-06-01T08:00\n"
                           "PEL-1                                 " + kIssueUUID + "  First  todo    2024-05-01T09:30\n");

  // Counts the fetches made for the two tables, so that the check below can prove the JSON run
  // added none.
  std::size_t fetched = server.RequestsTo("GET", std::string("/api/issues/") + kIssueUUID).size();
  ASSERT_FALSE(runIssuePins(env(), {"", "json", false}));
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"created_at\": \"2024-06-01T08:00:00.5Z\""));
  EXPECT_EQ(server.RequestsTo("GET", std::string("/api/issues/") + kIssueUUID).size(), fetched);

  // With nothing left after filtering, JSON must be an empty array rather than null, and the table
  // just its heading.
  server.On("GET", "/api/pins", Reply::JSON(200, Json::array({{{"item_type", "channel"}, {"item_id", "ch-1"}}})));
  ASSERT_FALSE(runIssuePins(env(), {"", "json", false}));
  EXPECT_EQ(out.str(), "[]\n");
  ASSERT_FALSE(runIssuePins(env(), {"", "table", false}));
  EXPECT_EQ(out.str(), "IDENTIFIER  TITLE  STATUS  PINNED_AT\n");
  server.On("GET", "/api/pins", Reply::Status(500, "down"));
  EXPECT_THAT(runIssuePins(env(), {"", "table", false}).Message(), StartsWith("list pins: "));
}

}  // namespace
}  // namespace tavix::cli
