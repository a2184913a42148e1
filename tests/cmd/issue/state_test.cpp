/*
 * Checks reordering an issue within its status column, assigning it and changing its status. The
 * reorder tests fill a fake column, let the command read it page by page, and compare the one
 * position it writes, or make sure that nothing was written. The position arithmetic is also
 * tested directly, without a server. The server answers on its own thread, so `listed` is touched
 * under `mu`, and tests that loop over cases note the request count first to see just their own
 * requests.
 */
#include "cmd/issue/state.h"

#include <gmock/gmock.h>

#include <cmath>
#include <mutex>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::IssueKit;
using testsupport::Reply;

// A column of issues the fake server lists page by page; ids are "i-<key>".
class ReorderTest : public IssueKit {
 protected:
  struct Item {
    std::string key;
    Json position;
    std::string status = "todo";
  };

  // Registers lookup, fetch and update routes for the given items, then the list route. It appends
  // to `listed` and never clears it, so a test that calls it again must empty the list first.
  // Items in other columns get their routes but aren't listed.
  void column(const std::vector<Item>& items) {
    for (const Item& it : items) {
      Json issue = {{"id", id(it.key)}, {"identifier", it.key}, {"title", it.key},
                    {"status", it.status}, {"priority", "low"}, {"position", it.position}};
      // Issue keys are looked up by key, then fetched by id.
      server.On("GET", "/api/issues/" + it.key, Reply::JSON(200, issue));
      server.On("GET", "/api/issues/" + id(it.key), Reply::JSON(200, issue));
      server.On("PUT", "/api/issues/" + id(it.key),
                Reply::JSON(200, {{"id", id(it.key)}, {"identifier", it.key}}));
      std::lock_guard<std::mutex> lock(mu);
      if (it.status == "todo") listed.push_back(issue);
    }
    server.OnHandler("GET", "/api/issues", [this](const net::ServerRequest& req) {
      std::lock_guard<std::mutex> lock(mu);
      // `stoul` throws on text that doesn't start with a number, so the handler relies on list
      // requests carrying an offset.
      std::size_t offset = std::stoul(net::QueryValue(req.query, "offset"));
      Json page = Json::array();
      for (std::size_t i = offset; i < listed.size() && i < offset + 100; ++i) page.push_back(listed[i]);
      net::ServerResponse resp;
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      // `total` is the size of the whole column, not of the page, so a reader can tell that more
      // pages follow.
      resp.body = MarshalGo(Json{{"issues", page}, {"total", listed.size()}});
      return resp;
    });
  }

  // Pads the digits after the dash to twelve, so T-25 becomes
  // 00000000-0000-0000-0000-000000000025. The key may have at most twelve digits, since the
  // subtraction is unsigned, and keys with the same digits share an id.
  static std::string id(const std::string& key) {
    std::string digits = key.substr(key.find('-') + 1);
    return "00000000-0000-0000-0000-" + std::string(12 - digits.size(), '0') + digits;
  }

  std::mutex mu;  // `listed` is read by the server's thread
  std::vector<Json> listed;
};

TEST_F(ReorderTest, Positions) {
  struct Case {
    std::vector<Item> items;
    std::string moving;
    IssueReorderOptions o;
    std::optional<double> written;  // none: nothing is written
    const char* errWant;            // substring of stderr, or of the error after "!"
  };
  auto before = [](std::string t) { IssueReorderOptions o; o.Before = t; return o; };
  auto after = [](std::string t) { IssueReorderOptions o; o.After = t; return o; };
  auto top = [] { IssueReorderOptions o; o.Top = true; return o; };
  auto bottom = [] { IssueReorderOptions o; o.Bottom = true; return o; };
  const std::vector<Item> abc = {{"T-1", 1}, {"T-2", 2}, {"T-3", 3}};
  // A place between two neighbours gets their midpoint, (1 + 2) / 2 = 1.5, and the ends get one
  // more or one less than the neighbour. "Already in that position" depends on the number, not the
  // rank: T-1 on top of T-2 at 2 gives 2 - 1 = 1, which it has, but above T-2 at 5 it gives 4 and
  // is written, although it was first already. With 1 and the next double after it no value lies
  // between, so the command refuses.
  const Case cases[] = {
      {abc, "T-3", before("T-2"), 1.5, "Issue T-3 reordered."},
      {abc, "T-1", after("T-3"), 4, "Issue T-1 reordered."},
      {{{"T-1", 1}, {"T-2", 2}}, "T-1", top(), std::nullopt, "Issue T-1 is already in that position."},
      {{{"T-1", 1}, {"T-2", 5}}, "T-1", top(), 4, "reordered"},
      {abc, "T-3", bottom(), std::nullopt, "already in that position"},
      {{{"T-1", "x"}, {"T-2", nullptr}, {"T-3", 3}}, "T-3", after("T-1"), std::nullopt,
       "!cannot place issue T-3 there"},
      {{{"T-1", 1}, {"T-2", std::nextafter(1.0, 2.0)}, {"T-3", 3}}, "T-3", before("T-2"),
       std::nullopt, "!positions around it are too close together"},
      {{{"T-1", 1}}, "T-1", top(), std::nullopt,
       "Issue T-1 is the only issue in the todo column; nothing to reorder."},
      {{{"T-1", 1}, {"T-9", 1, "in_review"}}, "T-1", after("T-9"), std::nullopt,
       "!issue T-9 is in the \"in_review\" column but T-1 is in \"todo\"; move one with `tavix "
       "issue status` first"},
      {{{"T-1", 1}, {"T-2", 2}, {"T-9", 1, "todo"}}, "T-1", before("T-9"), std::nullopt,
       "!issue T-9 was not found in the \"todo\" column"},
      {abc, "T-2", before("T-2"), std::nullopt, "!cannot reorder issue T-2 relative to itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moving + " " + c.errWant);
    // The request log keeps growing over the cases; the mark limits the PUT check to this one.
    std::size_t mark = server.Requests().size();
    {
      std::lock_guard<std::mutex> lock(mu);
      listed.clear();
    }
    std::vector<Item> items = c.items;
    column(items);
    // T-9 of the not-found case belongs to another project: it is not listed.
    if (std::string(c.errWant).find("was not found") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu);
      // T-9 is the last item of that case, so this takes it off the list while its own routes
      // still answer. The command can resolve it but won't find it in the column.
      listed.pop_back();
    }
    IssueReorderOptions o = c.o;
    o.IssueRef = c.moving;
    Error e = runIssueReorder(env(), o);
    if (c.errWant[0] == '!') {
      ASSERT_TRUE(e);
      EXPECT_THAT(e.Message(), HasSubstr(c.errWant + 1));
    } else {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_THAT(err.str(), HasSubstr(c.errWant));
    }
    auto puts = since(mark, "PUT", "/api/issues/" + id(c.moving));
    if (c.written) {
      ASSERT_EQ(puts.size(), 1u);
      // Exact comparison is fine here, as 1.5 and 4 have exact binary forms.
      EXPECT_EQ(puts[0].JSONBody()["position"].get<double>(), *c.written);
    } else {
      EXPECT_TRUE(puts.empty());
    }
  }
}

TEST_F(ReorderTest, ReadsTheWholeColumnAndSendsItsFilter) {
  std::vector<Item> items;
  // At 100 issues a page, 250 need three requests, with offsets 0, 100 and 200. Stopping after the
  // first page would place T-1 after T-100, at 101 instead of 251.
  for (int i = 1; i <= 250; ++i) items.push_back({"T-" + std::to_string(i), i});
  column(items);
  IssueReorderOptions o;
  o.IssueRef = "T-1";
  o.Bottom = true;
  ASSERT_FALSE(runIssueReorder(env(), o));
  auto lists = requests("GET", "/api/issues");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].raw_query, "limit=100&offset=0&sort=position&status=todo&workspace_id=ws-1");
  EXPECT_EQ(lists[1].Query("offset"), "100");
  EXPECT_EQ(lists[2].Query("offset"), "200");
  EXPECT_EQ(requests("PUT", "/api/issues/" + id("T-1"))[0].JSONBody()["position"], 251);
}

TEST_F(ReorderTest, ValueChecksSendNothing) {
  struct Case {
    IssueReorderOptions o;
    const char* want;
  };
  // Takes a plain function pointer, so the lambdas passed in can't capture anything.
  auto with = [](void (*set)(IssueReorderOptions&)) {
    IssueReorderOptions o;
    set(o);
    return o;
  };
  IssueReorderOptions emptyBefore = with([](IssueReorderOptions& o) { o.Before = ""; });
  IssueReorderOptions emptyAfter = with([](IssueReorderOptions& o) { o.After = ""; });
  // An explicit false is not the same as leaving the option unset: unset is normal when another
  // placement is used, while false is refused.
  IssueReorderOptions noTop = with([](IssueReorderOptions& o) { o.Top = false; });
  IssueReorderOptions noBottom = with([](IssueReorderOptions& o) { o.Bottom = false; });
  const Case cases[] = {
      {emptyBefore, "--before requires an issue ID or key"},
      {emptyAfter, "--after requires an issue ID or key"},
      {noTop, "--top cannot be set to false; pass it on its own to move the issue to the top of its column"},
      {noBottom,
       "--bottom cannot be set to false; pass it on its own to move the issue to the bottom of its column"},
  };
  // Copied by value because the cases are const and the issue reference is filled in here.
  for (Case c : cases) {
    c.o.IssueRef = "PEL-1";
    EXPECT_EQ(runIssueReorder(env(), c.o).Message(), c.want);
  }
  // Not even the issue lookup may happen before these checks.
  EXPECT_TRUE(server.Requests().empty());
}

// The first argument is the column order with the moved issue already in its new place, and the
// last is its current position. That position is returned when the issue stands alone or isn't in
// the order. In front of "a" it gets 1 - 1 = 0. An id without a known position counts as 0, so
// between "a" and "unknown" the result is (1 + 0) / 2 = 0.5.
TEST(ReorderPositionTest, Computation) {
  std::map<std::string, double> p = {{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(computeReorderPosition({"m"}, "m", p, 7), 7);
  EXPECT_EQ(computeReorderPosition({"a", "b"}, "m", p, 7), 7);
  EXPECT_EQ(computeReorderPosition({"m", "a", "b"}, "m", p, 7), 0);
  EXPECT_EQ(computeReorderPosition({"a", "m", "unknown"}, "m", p, 7), 0.5);
  // A number held in a string isn't parsed; it counts as 0.
  EXPECT_EQ(floatVal(Json{{"position", "3"}}, "position"), 0);
  EXPECT_EQ(indexOfString({"x", "y"}, "z"), -1);
}

class AssignStatusTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("PUT", std::string("/api/issues/") + testing::kIssueUUID,
              Reply::JSON(200, {{"id", testing::kIssueUUID}, {"identifier", "PEL-1"}}));
    server.On("GET", "/api/agents",
              Reply::JSON(200, Json::array({{{"id", testing::kOtherUUID}, {"name", "Coder Bot"}}})));
    // Members and squads are empty, so a name can match just the one agent.
    server.On("GET", "/api/workspaces/ws-1/members", Reply::JSON(200, Json::array()));
    server.On("GET", "/api/workspaces/ws-1/squads", Reply::JSON(200, Json::array()));
    server.On("GET", "/api/squads", Reply::JSON(200, Json::array()));
  }
  std::string errText() const { return err.str(); }
};

TEST_F(AssignStatusTest, Assign) {
  struct Case {
    IssueAssignOptions o;
    const char* body;  // the PUT body, or the error after "!"
    const char* errWant;
    const char* outWant;
  };
  auto opts = [](std::optional<std::string> to, std::optional<std::string> toID, bool un,
                 std::string output = "json") {
    return IssueAssignOptions{"PEL-1", std::move(to), std::move(toID), un, std::move(output)};
  };
  // Unassigning sends explicit nulls for both fields. The name "coder" finds "Coder Bot", ignoring
  // case and matching part of the name; the message then repeats the typed text, whereas an
  // assignment by id prints the type and name it looked up. Bodies are compared as text, so the
  // key order counts too.
  const Case cases[] = {
      {opts({}, {}, true, "table"), R"({"assignee_type":null,"assignee_id":null})",
       "Issue PEL-1 unassigned.\n", ""},
      {opts({}, testing::kOtherUUID, false),
       R"({"assignee_type":"agent","assignee_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})",
       "Issue PEL-1 assigned to agent:Coder Bot.\n", "{\n  \"id\""},
      {opts("coder", {}, false, "table"),
       R"({"assignee_type":"agent","assignee_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})",
       "Issue PEL-1 assigned to coder.\n", ""},
      {opts({}, {}, false), "!provide --to <name>, --to-id <uuid>, or --unassign", "", ""},
      {opts("x", {}, true), "!--to/--to-id and --unassign are mutually exclusive", "", ""},
  };
  for (const Case& c : cases) {
    std::size_t mark = server.Requests().size();
    Error e = runIssueAssign(env(), c.o);
    if (c.body[0] == '!') {
      EXPECT_EQ(e.Message(), c.body + 1);
      // Conflicting or missing options must be refused before any lookup or update.
      EXPECT_EQ(server.Requests().size(), mark);
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    auto puts = since(mark, "PUT", std::string("/api/issues/") + testing::kIssueUUID);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, c.body);
    EXPECT_EQ(errText(), c.errWant);
    EXPECT_THAT(out.str(), ::testing::StartsWith(c.outWant));
  }
}

TEST_F(AssignStatusTest, Status) {
  // The status is checked before the issue is resolved, so the server sees nothing.
  Error bad = runIssueStatus(env(), {"PEL-1", "Done", "table"});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(server.Requests().empty());
  ASSERT_FALSE(runIssueStatus(env(), {"PEL-1", "done", "table"}));
  EXPECT_EQ(errText(), "Issue PEL-1 status changed to done.\n");
  // In table mode the confirmation goes to stderr and stdout stays empty; JSON mode prints the
  // server's reply there.
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(runIssueStatus(env(), {"PEL-1", "in_review", "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"identifier\": \"PEL-1\""));
  auto puts = requests("PUT", std::string("/api/issues/") + testing::kIssueUUID);
  EXPECT_EQ(puts.back().body, R"({"status":"in_review"})");
}

}  // namespace
}  // namespace tavix::cli
