/*
 * Calls the project resource commands directly as functions against a stubbed HTTP server and
 * checks the bodies sent, the text printed and the error messages. The fixture serves one project
 * and a mixed list of resources, which the commands use to resolve short ids, look up types and
 * merge references. A test fills an options struct, passes it to the runner with `env()`, then
 * reads the last recorded request or the captured output. Refusal tests check instead that no
 * write was sent. A route registered inside a test replaces the fixture's, so it affects just the
 * calls that follow it.
 */
#include "cmd/project/resource.h"

#include <gmock/gmock.h>

#include "cli/id_resolver.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

// The four ids differ in their first characters, so `beef`, `cafe`, `d1d1` and `0dd0` can each
// stand for one of them. The prefix `9999` used further down must keep matching none.
constexpr const char* kProject = "beef0000-0000-0000-0000-000000000001";
constexpr const char* kRepo = "cafe0000-0000-0000-0000-000000000001";
constexpr const char* kDir = "d1d10000-0000-0000-0000-000000000002";
constexpr const char* kOther = "0dd00000-0000-0000-0000-000000000003";

class ResourceTest : public IssueKit {
 protected:
  ResourceTest() {
    server.On("GET", "/api/projects",
              Reply::JSON(200, {{"projects", {{{"id", kProject}, {"title", "Main"}}}}}));
    // The entries differ on purpose-relevant points: the first has a branch padded with spaces,
    // the second a label inside its reference but none at the top level, the third a type without
    // shortcut flags, and the last is not an object at all.
    Json list = Json::array(
        {{{"id", kRepo}, {"resource_type", "github_repo"}, {"label", "api"},
          {"resource_ref", {{"url", "https://github.com/o/api"}, {"ref", " main "}, {"default_branch_hint", "dev"}}}},
         {{"id", kDir}, {"resource_type", "local_directory"},
          {"resource_ref", {{"local_path", "/src/app"}, {"daemon_id", "d-1"}, {"label", "inner"}}}},
         {{"id", kOther}, {"resource_type", "notion_page"}, {"resource_ref", {{"page", 7}}}},
         "junk"});
    server.On("GET", resources, Reply::JSON(200, {{"resources", list}}));
    // POST and PUT answer with this same record whatever they receive, so the response says
    // nothing about the request. Tests of what was sent have to go through `lastBody`.
    Json added = {{"id", kRepo}, {"resource_type", "github_repo"},
                  {"resource_ref", {{"url", "https://github.com/o/api"}, {"ref", "main"}}}, {"label", "api"}};
    server.On("POST", resources, Reply::JSON(201, added));
    server.On("PUT", resources + "/*", Reply::JSON(200, added));
    server.On("DELETE", resources + "/*", Reply::Status(204));
  }
  // Returns a marker when no such request was recorded, so that the comparison fails with a
  // readable text instead of calling `back()` on an empty list.
  std::string lastBody(const char* method, const std::string& path) {
    auto sent = requests(method, path);
    return sent.empty() ? "<none>" : sent.back().body;
  }
  // Leaves the type alone. Cases that do not set it end up as `github_repo`, which shows in their
  // expected bodies and messages.
  ProjectResourceAddOptions add() {
    ProjectResourceAddOptions o;
    o.ProjectID = kProject;
    return o;
  }
  // Uses the short project id, so each update also has to resolve the project before it can build
  // the request path.
  ProjectResourceUpdateOptions update(std::string resource) {
    ProjectResourceUpdateOptions o;
    o.ProjectID = "beef";
    o.ResourceID = std::move(resource);
    return o;
  }
  const std::string resources = std::string("/api/projects/") + kProject + "/resources";
};

TEST_F(ResourceTest, ListShowsSummariesAndJSONIsTheArray) {
  // Ids are cut to eight characters here, and the branch is trimmed from ` main ` to `main`. The
  // `inner` label of the directory does not fill the LABEL column, and the `junk` entry gets no
  // row.
  ASSERT_FALSE(runProjectResourceList(env(), {"beef", "table", false}));
  EXPECT_EQ(out.str(),
            "ID        TYPE             REF                              LABEL\n"
            "cafe0000  github_repo      https://github.com/o/api @ main  api\n"
            "d1d10000  local_directory  /src/app                         \n"
            "0dd00000  notion_page      {\"page\":7}                       \n");
  // JSON output passes the array on as received, so it counts four entries, including the `junk`
  // string that the table leaves out.
  ASSERT_FALSE(runProjectResourceList(env(), {kProject, "json", false}));
  EXPECT_EQ(Json::parse(out.str()).size(), 4u);
  // A reply without the `resources` key prints `null`, not an empty array. Scripts reading the
  // output see that difference.
  server.On("GET", resources, Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runProjectResourceList(env(), {kProject, "json", false}));
  EXPECT_EQ(out.str(), "null\n");
}

TEST_F(ResourceTest, SummaryOfReferences) {
  struct Case {
    Json ref;
    std::string want;
  };
  // An empty url falls through to the local path, but a url of two spaces is not empty and is
  // shown as it stands. A blank `ref` adds no ` @ ` part. An object with neither field is printed
  // as compact JSON with sorted keys and with `<`, `&` and `>` escaped, and a value that is not an
  // object gives an empty text.
  const Case cases[] = {
      {{{"url", ""}, {"local_path", "/p"}}, "/p"},
      {{{"url", "  "}}, "  "},
      {{{"url", "u"}, {"ref", "  "}}, "u"},
      {Json::object(), "{}"},
      {{{"b", "<&>"}, {"a", 1}}, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}"},
      {"text", ""},
      {Json::array({1}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeResourceRef(c.ref), c.want) << c.ref.dump();
}

TEST_F(ResourceTest, AddBuildsTheReferenceFromFlagsOrPayload) {
  struct Case {
    std::function<void(ProjectResourceAddOptions&)> edit;
    std::string body;
  };
  // `--ref` has two readings for a repository: next to `--url` it is a branch name, and on its own
  // it may be a whole JSON payload. A payload keeps its number literals, so `1.50` and the
  // 24-digit integer arrive digit for digit, which a conversion to double would not allow. An
  // array and `null` are accepted as payloads too.
  const Case cases[] = {
      {[](auto& o) { o.Ref.URL = " https://github.com/o/r "; o.Ref.Ref = "main"; o.Label = "lbl"; },
       R"({"resource_type":"github_repo","resource_ref":{"ref":"main","url":"https://github.com/o/r"},"label":"lbl"})"},
      {[](auto& o) { o.Ref.Ref = R"( {"url":"x","depth":1.50,"big":123456789012345678901234} )"; },
       R"({"resource_type":"github_repo","resource_ref":{"big":123456789012345678901234,"depth":1.50,"url":"x"}})"},
      {[](auto& o) { o.Ref.Ref = "[1, 2.0]"; }, R"({"resource_type":"github_repo","resource_ref":[1,2.0]})"},
      {[](auto& o) {
         // The type and the path are trimmed, and a label of nothing but spaces is left out of the
         // reference instead of being sent empty.
         o.Type = " local_directory ";
         o.Ref.LocalPath = " /src ";
         o.Ref.DaemonID = "d-1";
         o.Ref.RefLabel = "  ";
       },
       R"({"resource_type":"local_directory","resource_ref":{"daemon_id":"d-1","local_path":"/src"}})"},
      {[](auto& o) { o.Type = "notion_page"; o.Ref.Ref = "null"; },
       R"({"resource_type":"notion_page","resource_ref":null})"},
  };
  for (const Case& c : cases) {
    auto o = add();
    c.edit(o);
    ASSERT_FALSE(runProjectResourceAdd(env(), o)) << c.body;
    EXPECT_EQ(lastBody("POST", resources), c.body);
  }
  // The table is built from the server's reply: `main` appears in it although this request named
  // no branch. Unlike the default listing, it prints the id in full.
  auto o = add();
  o.Ref.URL = "https://github.com/o/api";
  o.Output = "table";
  ASSERT_FALSE(runProjectResourceAdd(env(), o));
  EXPECT_EQ(out.str(), "ID                                    TYPE         REF\n"
                       "cafe0000-0000-0000-0000-000000000001  github_repo  https://github.com/o/api @ main\n");
}

TEST_F(ResourceTest, AddRefusalsNeedNoServer) {
  struct Case {
    std::function<void(ProjectResourceAddOptions&)> edit;
    std::string error;
  };
  // For a repository, `main` is taken as a branch and so needs a url, while `{oops` is treated as
  // JSON and fails to parse. For a directory, `/src` goes straight to the JSON parser. A flag
  // given as blank is refused with its own message, different from the one for a flag that is
  // absent.
  const Case cases[] = {
      {[](auto& o) { o.Type = "  "; }, "--type is required"},
      {[](auto&) {}, "github_repo requires --url (or pass a JSON payload via --ref)"},
      {[](auto& o) { o.Ref.Ref = "main"; }, "github_repo: --url is required (no existing url to merge with)"},
      {[](auto& o) { o.Ref.URL = "  "; }, "--url cannot be empty"},
      {[](auto& o) { o.Ref.Ref = "{oops"; }, "--ref is not valid JSON: invalid JSON: "},
      {[](auto& o) { o.Type = "local_directory"; o.Ref.LocalPath = "/src"; },
       "local_directory requires --local-path and --daemon-id (or pass a JSON payload via --ref)"},
      {[](auto& o) { o.Type = "local_directory"; o.Ref.Ref = "/src"; }, "--ref is not valid JSON: "},
      {[](auto& o) { o.Type = "local_directory"; o.Ref.Ref = ""; },
       "--ref must be a JSON resource_ref payload for resource type \"local_directory\""},
      {[](auto& o) { o.Type = "notion_page"; },
       "type \"notion_page\" has no built-in CLI shortcut; pass the payload via --ref '<json>'"},
      {[](auto& o) { o.Ref.URL = "u"; o.Output = "yaml"; },
       "unsupported output format \"yaml\" (expected table or json)"},
  };
  for (const Case& c : cases) {
    auto o = add();
    c.edit(o);
    CommandEnv e = env();
    // Creating a client fails here, so a check moved behind that step would report `no server` and
    // break the expected message.
    e.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("no server")); };
    Error err = runProjectResourceAdd(e, o);
    ASSERT_TRUE(err) << c.error;
    EXPECT_THAT(err.Message(), StartsWith(c.error));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ResourceTest, UpdateMergesIntoTheExistingReference) {
  struct Case {
    std::string resource;
    std::function<void(ProjectResourceUpdateOptions&)> edit;
    std::string path, body;
  };
  // Flags change single fields of the stored reference and the rest is carried over, with ` main `
  // sent back trimmed. An empty hint or reference label deletes that key, whereas an empty
  // top-level label is sent as a value. `ClearLabel` wins over `Label` and sends `null`. The type
  // without shortcuts accepts a payload, and `8.10` keeps its last zero.
  const Case cases[] = {
      {"cafe", [](auto& o) { o.Ref.DefaultBranchHint = ""; }, kRepo,
       R"({"resource_ref":{"ref":"main","url":"https://github.com/o/api"}})"},
      {kDir, [](auto& o) { o.Ref.RefLabel = ""; o.Ref.DaemonID = " d-2 "; }, kDir,
       R"({"resource_ref":{"daemon_id":"d-2","local_path":"/src/app"}})"},
      {"cafe", [](auto& o) { o.ClearLabel = true; o.Label = "x"; }, kRepo, R"({"label":null})"},
      {"cafe", [](auto& o) { o.Label = ""; o.Position = 0; }, kRepo, R"({"label":"","position":0})"},
      {"0dd0", [](auto& o) { o.Ref.Ref = R"({"page":8.10})"; }, kOther, R"({"resource_ref":{"page":8.10}})"},
  };
  for (const Case& c : cases) {
    auto o = update(c.resource);
    c.edit(o);
    ASSERT_FALSE(runProjectResourceUpdate(env(), o)) << c.body;
    // The path is checked with the full id, which proves that `cafe` and `0dd0` were resolved
    // before the PUT.
    EXPECT_EQ(lastBody("PUT", resources + "/" + c.path), c.body);
  }
}

TEST_F(ResourceTest, UpdateRefusals) {
  struct Case {
    std::string resource;
    std::function<void(ProjectResourceUpdateOptions&)> edit;
    std::string error;
  };
  // A complete id that the listing does not contain. It is accepted without a match, so the
  // failure appears later, when the type needed to interpret `--url` turns out to be empty.
  const std::string gone = "ffff0000-0000-0000-0000-000000000009";
  // A short prefix must match something in the listing, so `9999` already fails while it is being
  // resolved, unlike the complete id in `gone`.
  const Case cases[] = {
      {kRepo, [](auto&) {},
       "nothing to update — pass --ref / --url / --local-path / --label / --position / --clear-label"},
      {"0dd0", [](auto& o) { o.Ref.URL = "u"; },
       "no built-in shortcut for resource type \"notion_page\"; pass the full payload via --ref '<json>'"},
      {gone, [](auto& o) { o.Ref.URL = "u"; },
       "no built-in shortcut for resource type \"\"; pass the full payload via --ref '<json>'"},
      {kDir, [](auto& o) { o.Ref.LocalPath = " "; }, "--local-path cannot be empty"},
      {"9999", [](auto& o) { o.Label = "x"; }, "resolve project resource: no project resource found"},
  };
  for (const Case& c : cases) {
    auto o = update(c.resource);
    c.edit(o);
    Error err = runProjectResourceUpdate(env(), o);
    ASSERT_TRUE(err) << c.error;
    EXPECT_THAT(err.Message(), StartsWith(c.error));
  }
  // Reads are allowed here, because resolving ids and finding the stored type need the listings.
  // What must not happen is a write.
  for (const auto& r : server.Requests()) EXPECT_NE(r.method, "PUT");
  // A resource the second listing no longer holds still takes a payload.
  auto o = update(gone);
  // A full payload needs no stored reference to merge with, so the unknown type that stopped
  // `--url` for this id does not matter.
  o.Ref.Ref = "{}";
  ASSERT_FALSE(runProjectResourceUpdate(env(), o));
  EXPECT_EQ(lastBody("PUT", resources + "/" + gone), R"({"resource_ref":{}})");
}

TEST_F(ResourceTest, RemoveConfirmsWithDisplayTexts) {
  // With short ids the message uses the resource's label and the project's title.
  ASSERT_FALSE(runProjectResourceRemove(env(), {"beef", "cafe", "table"}));
  EXPECT_EQ(err.str(), "Resource api removed from project Main.\n");
  // This resource has no top-level label, so its type stands in, and the nested `inner` is not
  // used. A project given by its full id is shown by that id instead of its title.
  ASSERT_FALSE(runProjectResourceRemove(env(), {kProject, "d1d1", "table"}));
  EXPECT_EQ(err.str(), std::string("Resource local_directory removed from project ") + kProject + ".\n");
  // The confirmation goes to the error stream, which keeps standard output empty for scripts.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(requests("DELETE", resources + "/" + kDir).size(), 1u);
  // Replaces the 204 for the wildcard route, so this must stay after the successful removals.
  server.On("DELETE", resources + "/*", Reply::JSON(403, {{"error", "no"}}));
  EXPECT_THAT(runProjectResourceRemove(env(), {kProject, kDir, "table"}).Message(),
              StartsWith("remove project resource: DELETE"));
}

}  // namespace
}  // namespace tavix::cli
