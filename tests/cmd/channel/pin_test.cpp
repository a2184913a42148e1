/*
 * Checks pinning, unpinning and listing pinned channels against a fake HTTP server. Pin and unpin
 * first resolve the reference the user typed to a full channel id with GET requests, then send
 * that id to the pins route. The fixture therefore answers the lookups, and the tests add the pin
 * routes. Notices are expected in err and data in out, and both hold just the latest run's text.
 */
#include "cmd/channel/pin.h"

#include <gmock/gmock.h>

#include "cli/channel_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::ChannelKit;
using testing::kChannelUUID;
using testsupport::Reply;

const std::string kCh = kChannelUUID;

class ChannelPinTest : public ChannelKit {
 protected:
  // The three lookups answer with different names on purpose, so the notice reveals which one
  // resolved the channel. The wildcard gives way to the exact routes and makes the lookup of
  // "cccc" fail, which leads on to the channel list.
  ChannelPinTest() {
    server.On("GET", "/api/channels/general",
              Reply::JSON(200, {{"id", kCh}, {"slug", "general"}, {"name", "General"}}));
    server.On("GET", "/api/channels/" + kCh, Reply::JSON(200, {{"id", kCh}, {"name", "General"}}));
    server.On("GET", "/api/channels", Reply::JSON(200, {{"channels", Json::array({Json{{"id", kCh}, {"slug", "gen"}}})}}));
    server.On("GET", "/api/channels/*", Reply::JSON(404, {{"error", "no such channel"}}));
  }
};

TEST_F(ChannelPinTest, PinByEachKindOfReference) {
  // The four answers are used up in the order of the cases below, so the two lists must be changed
  // together.
  server.OnSequence("POST", "/api/pins",
                    {Reply::JSON(201, {{"item_type", "channel"}, {"item_id", kCh}}), Reply::JSON(201, Json::object()),
                     Reply::JSON(201, Json::object()), Reply::JSON(409, {{"error", "already pinned"}})});
  struct Case {
    std::string ref, output, notice, out;
  };
  // The notice prefers the slug and falls back to the name: the answer for the full id has no
  // slug, hence "General". For "cccc" the slug lookup gives 404, then the list yields the channel
  // whose id starts with it, with slug "gen". Table output prints nothing to out. A 409 counts as
  // success, with its own notice and no data.
  for (const Case& c : std::vector<Case>{
           {"general", "json", "Pinned channel general.\n",
            "{\n  \"item_id\": \"" + kCh + "\",\n  \"item_type\": \"channel\"\n}\n"},
           {kCh, "json", "Pinned channel General.\n", "{}\n"},
           {"cccc", "table", "Pinned channel gen.\n", ""},
           {"general", "json", "Channel general is already pinned.\n", ""},
       }) {
    SCOPED_TRACE(c.ref);
    ASSERT_FALSE(runChannelPin(taskEnv(), {c.ref, c.output, false}));
    // Whatever the reference was, the body carries the full resolved id. The POST is the last
    // request because resolution comes first.
    EXPECT_EQ(server.Requests().back().body, R"({"item_type":"channel","item_id":")" + kCh + "\"}");
    EXPECT_EQ(err.str(), c.notice);
    EXPECT_EQ(out.str(), c.out);
  }
  server.On("POST", "/api/pins", Reply::JSON(500, {{"error", "down"}}));
  EXPECT_THAT(runChannelPin(taskEnv(), {"general", "json", false}).Message(), StartsWith("pin channel: "));
}

TEST_F(ChannelPinTest, UnpinAndResolutionFailures) {
  server.On("DELETE", "/api/pins/channel/" + kCh, Reply::Status(204));
  ASSERT_FALSE(runChannelUnpin(taskEnv(), {"general", "", false}));
  EXPECT_EQ(err.str(), "Unpinned channel general.\n");
  // A 404 on unpin is an error with exit code 4, unlike the 409 on pin, which is accepted as
  // already done.
  server.On("DELETE", "/api/pins/channel/" + kCh, Reply::JSON(404, {{"error", "not pinned"}}));
  Error failure = runChannelUnpin(taskEnv(), {kCh, "", false});
  EXPECT_THAT(failure.Message(), StartsWith("unpin channel: "));
  EXPECT_EQ(ExitCodeFor(failure), 4);

  std::size_t before = server.Requests().size();
  // A reference of spaces is refused before any lookup, as the unchanged request count shows.
  EXPECT_EQ(runChannelPin(taskEnv(), {"  ", "json", false}).Message(), "resolve channel: channel id is required");
  EXPECT_EQ(server.Requests().size(), before);
  // A short prefix without a workspace: the slug lookup fails, then the prefix needs one.
  EXPECT_EQ(runChannelUnpin(taskEnv(""), {"cccc", "", false}).Message(),
            "resolve channel: workspace_id is required to resolve channel id prefixes");
  // The slug lookup is still the last request, so the channel list was not asked for without a
  // workspace.
  EXPECT_EQ(server.Requests().back().target, "/api/channels/cccc");
}

TEST_F(ChannelPinTest, PinsListOnlyChannels) {
  // The issue must vanish from both outputs. The Ops pin lacks slug and access mode, which print
  // as empty cells, and its short date is kept as it is, while the longer time is cut to 16
  // characters, down to the minute.
  server.On("GET", "/api/pins", Reply::JSON(200, Json::array({
      Json{{"item_type", "issue"}, {"item_id", "i-1"}, {"title", "An issue"}},
      Json{{"item_type", "channel"}, {"item_id", kCh}, {"title", "General"}, {"channel_slug", "general"},
           {"channel_access_mode", "open"}, {"created_at", "2024-05-01T09:30:59Z"}},
      Json{{"item_type", "channel"}, {"item_id", "c-2"}, {"title", "Ops"}, {"created_at", "2024-05"}}})));
  ASSERT_FALSE(runChannelPins(taskEnv(), {"", "table", false}));
  EXPECT_EQ(out.str(),
            "NAME     SLUG     ID        ACCESS  PINNED_AT\n"
            "General  general  cccccccc  open    2024-05-01T09:30\n"
            "Ops               c-2               2024-05\n");
  // The full-id option widens the column to the 36 characters of the UUID, and c-2 is padded to
  // match.
  ASSERT_FALSE(runChannelPins(taskEnv(), {"", "table", true}));
  EXPECT_EQ(out.str(),
            "NAME     SLUG     ID                                    ACCESS  PINNED_AT\n"
            "General  general  " + kCh + "  open    2024-05-01T09:30\n"
            "Ops               c-2                                           2024-05\n");
  ASSERT_FALSE(runChannelPins(taskEnv(), {"", "json", false}));
  Json printed = Json::parse(out.str());
  // Two of the three pins remain, so the filter applies to JSON as well as to the table.
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0]["item_id"], kCh);

  // When the filter leaves nothing, JSON prints an empty array rather than null, and the table
  // keeps its header.
  server.On("GET", "/api/pins", Reply::JSON(200, Json::array({Json{{"item_type", "issue"}}})));
  ASSERT_FALSE(runChannelPins(taskEnv(), {"", "json", false}));
  EXPECT_EQ(out.str(), "[]\n");
  ASSERT_FALSE(runChannelPins(taskEnv(), {"", "table", false}));
  EXPECT_EQ(out.str(), "NAME  SLUG  ID  ACCESS  PINNED_AT\n");

  // The pins route must answer with a bare array. An object around it is a decoding error, not an
  // empty list.
  server.On("GET", "/api/pins", Reply::JSON(200, {{"pins", Json::array()}}));
  EXPECT_THAT(runChannelPins(taskEnv(), {"", "table", false}).Message(), StartsWith("list pins: json: cannot unmarshal"));
  server.On("GET", "/api/pins", Reply::JSON(401, {{"error", "login"}}));
  Error failure = runChannelPins(taskEnv(), {"", "table", false});
  EXPECT_THAT(failure.Message(), StartsWith("list pins: "));
  // A 401 gives exit code 3, apart from the 4 of a missing resource, and nothing is printed to
  // out.
  EXPECT_EQ(ExitCodeFor(failure), 3);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tavix::cli
