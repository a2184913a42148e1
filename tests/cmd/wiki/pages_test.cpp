/*
 * Covers listing, reading, creating, updating and deleting wiki pages against a fake server.
 * Options go in as structs, and the tests look at what came out on both sides: the request's
 * target and body, and the table or JSON that was printed. The fixture answers all these routes by
 * default, and a test replaces an answer where it needs another. Refusals are checked together
 * with the absence of requests, since bad input must be caught before anything is sent.
 */
#include "cmd/wiki/pages.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

constexpr const char* kPage = "7a9e0000-0000-0000-0000-000000000001";
constexpr const char* kFolder = "f01d0000-0000-0000-0000-000000000002";

class WikiTest : public IssueKit {
 protected:
  WikiTest() {
    // The entries are uneven: the third has no slug, parent or date and a position that is not a
    // number, and the last is not an object at all.
    Json pages = Json::array({{{"id", kPage}, {"title", "Home"}, {"slug", "home"}, {"position", 2.5},
                               {"updated_at", "2024-05-01T09:30:00Z"}},
                              {{"id", "p2"}, {"title", "Sub"}, {"slug", "sub"}, {"parent_id", kFolder},
                               {"position", 3.5}, {"updated_at", "2024"}},
                              {{"id", "p3"}, {"title", "Odd"}, {"position", "x"}},
                              false});
    server.On("GET", "/api/wiki-pages", Reply::JSON(200, {{"pages", pages}}));
    server.On("GET", "/api/wiki-pages/*", Reply::JSON(200, page(std::string(120, 'c'))));
    server.On("POST", "/api/wiki-pages", Reply::JSON(201, page("c")));
    server.On("PATCH", "/api/wiki-pages/*", Reply::JSON(200, page("c")));
    server.On("DELETE", "/api/wiki-pages/*", Reply::Status(204));
  }
  static Json page(std::string content) {
    return {{"id", kPage}, {"title", "Home"}, {"slug", "home"}, {"content", std::move(content)}};
  }
  // With only `base` set no source is chosen; `base` supplies the flag names used in error
  // messages.
  TextSource content() {
    TextSource s;
    s.base = "content";
    return s;
  }
  // Valid only after a request has been made, as `back()` on an empty list is undefined.
  testsupport::RecordedRequest last() { return server.Requests().back(); }
};

TEST_F(WikiTest, ListTableAndRoutes) {
  ASSERT_FALSE(runWikiList(env(), {"table", false}));
  EXPECT_EQ(last().target, "/api/wiki-pages?workspace_id=ws-1");
  // Ids and parents are cut to eight characters and times to ten, so "2024" stays whole. Positions
  // are rounded with halves going to the even number: 2.5 shows as 2 and 3.5 as 4. The position
  // "x" shows as 0, a missing parent as "-", and the entry `false` gets no row.
  EXPECT_EQ(out.str(),
            "ID        TITLE  SLUG  PARENT    POSITION  UPDATED\n"
            "7a9e0000  Home   home  -         2         2024-05-01\n"
            "p2        Sub    sub   f01d0000  4         2024\n"
            "p3        Odd          -         0         \n");
  // With an empty workspace the query parameter is left out altogether.
  ASSERT_FALSE(runWikiList(env(""), {"json", true}));
  EXPECT_EQ(last().target, "/api/wiki-pages");
  EXPECT_THAT(out.str(), StartsWith("{\n  \"pages\": ["));
}

TEST_F(WikiTest, GetCutsLongContentAtACharacter) {
  // The slash in the id is escaped so that it stays within one path segment.
  ASSERT_FALSE(runWikiGet(env(), {"a/b", "table"}));
  EXPECT_EQ(last().target, "/api/wiki-pages/a%2Fb?workspace_id=ws-1");
  // Content of exactly 120 bytes is printed whole, with no dots.
  EXPECT_THAT(out.str(), HasSubstr(std::string(120, 'c') + "\n"));
  // 119 ASCII bytes and a two-byte character: the cut leaves the character out whole.
  server.On("GET", "/api/wiki-pages/*", Reply::JSON(200, page(std::string(119, 'c') + "é")));
  ASSERT_FALSE(runWikiGet(env(), {kPage, "table"}));
  EXPECT_THAT(out.str(), HasSubstr(std::string(119, 'c') + "...\n"));
  // The cut belongs to the table only; JSON carries the full content.
  ASSERT_FALSE(runWikiGet(env(), {kPage, "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"content\": \"" + std::string(119, 'c') + "é\""));
}

TEST_F(WikiTest, CreateAndUpdateBodies) {
  WikiCreateOptions c;
  c.Title = "Home";
  c.Content = content();
  c.Content.inlineText = "a\\nb";
  c.Parent = kFolder;
  // Zero is a position like another and must be sent; only an option that was not set is left out
  // of the body.
  c.Position = 0.0;
  ASSERT_FALSE(runWikiCreate(env(), c));
  EXPECT_EQ(last().body, std::string(R"({"title":"Home","content":"a\nb","parent_id":")") + kFolder +
                             R"(","position":0})");
  c = WikiCreateOptions{};
  c.Title = "T";
  c.Output = "table";
  ASSERT_FALSE(runWikiCreate(env(), c));
  EXPECT_EQ(last().body, R"({"title":"T"})");
  // The row comes from the server's answer, hence "Home" and not the "T" that was sent, and the id
  // is shown in full, unlike in the list.
  EXPECT_EQ(out.str(), "ID                                    TITLE  SLUG\n"
                       "7a9e0000-0000-0000-0000-000000000001  Home   home\n");

  writeWorkFile("page.md", "from file\n");
  WikiUpdateOptions u;
  u.PageID = "x/y";
  // An empty title that was set is still sent, so an update can blank it, whereas create insists
  // on a title.
  u.Title = "";
  u.Content = content();
  u.Content.file = "page.md";
  u.Position = 2.5;
  ASSERT_FALSE(runWikiUpdate(env(), u));
  EXPECT_EQ(last().method, "PATCH");
  EXPECT_EQ(last().target, "/api/wiki-pages/x%2Fy?workspace_id=ws-1");
  // The file's final newline is gone, and the position keeps its fraction, which only the list
  // rounds away.
  EXPECT_EQ(last().body, R"({"title":"","content":"from file","position":2.5})");
}

TEST_F(WikiTest, ContentRefusals) {
  struct Case {
    std::function<void(TextSource&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& s) { s.fromStdin = true; }, "stdin content for --content-stdin is empty"},
      {[](auto& s) { s.fromStdin = true; s.inlineText = "x"; },
       "--content, --content-stdin, and --content-file are mutually exclusive"},
      {[](auto& s) { s.file = "/etc/hostname"; },
       "--content-file path \"/etc/hostname\" resolves outside the current working directory; write "
       "agent temp files inside the task workdir (e.g. ./content.md) rather than machine-shared paths "
       "like /tmp, where another run's stale file can be read by mistake. To use a file from "
       "elsewhere, pipe it in with --content-stdin."},
      {[](auto& s) { s.file = "../outside.md"; }, "--content-file path \"../outside.md\" resolves outside"},
  };
  // Set once for the whole loop: only the first case reads it, as the others are refused before
  // any reading.
  setStdin("\n");
  for (const Case& c : cases) {
    WikiCreateOptions o;
    o.Title = "T";
    o.Content = content();
    c.edit(o.Content);
    Error e = runWikiCreate(env(), o);
    ASSERT_TRUE(e) << c.error;
    EXPECT_THAT(e.Message(), StartsWith(c.error));
  }
  WikiCreateOptions noTitle;
  noTitle.Content = content();
  noTitle.Content.fromStdin = true;
  // The title is checked before the content is read; otherwise the used-up standard input would
  // give the empty-content error instead.
  EXPECT_EQ(runWikiCreate(env(), noTitle).Message(), "--title is required");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(WikiTest, UpdateWithNothingFailsAfterTheClient) {
  WikiUpdateOptions u;
  u.PageID = kPage;
  u.Content = content();
  CommandEnv offline = env();
  // Replaces the client factory in a copy of the environment, so building a client fails without
  // touching the fixture's own.
  offline.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("no server")); };
  // The same empty update gives the client's error here and the "no fields" error below, which
  // fixes the order: client first, then the check for fields.
  EXPECT_EQ(runWikiUpdate(offline, u).Message(), "no server");
  EXPECT_EQ(runWikiUpdate(env(), u).Message(),
            "no fields to update; use flags like --title, --content, --content-stdin, --content-file, "
            "--position");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(WikiTest, DeleteOutputs) {
  ASSERT_FALSE(runWikiDelete(env(), {"a b", "json"}));
  EXPECT_EQ(last().target, "/api/wiki-pages/a%20b?workspace_id=ws-1");
  // The server answers 204 without a body, so this object is built by the command and shows the id
  // as it was given, not in its escaped form.
  EXPECT_EQ(out.str(), "{\n  \"deleted\": true,\n  \"id\": \"a b\"\n}\n");
  ASSERT_FALSE(runWikiDelete(env(), {kPage, "table"}));
  EXPECT_EQ(out.str(), std::string("Wiki page ") + kPage + " deleted.\n");
  EXPECT_EQ(runWikiDelete(env(), {kPage, "TABLE"}).Message(),
            "unsupported output format \"TABLE\" (expected table or json)");
  // The single DELETE is from the table run; the unknown format was refused before a page could be
  // deleted.
  EXPECT_EQ(server.RequestsTo("DELETE", std::string("/api/wiki-pages/") + kPage).size(), 1u);
}

}  // namespace
}  // namespace tavix::cli
