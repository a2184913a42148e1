/*
 * Calls the workspace verbs' run functions directly with hand-filled options records, so flag
 * parsing plays no part. The fixture's fake server holds a list of three workspaces, and wenv
 * builds the environment each run receives. Verbs given a slug or id prefix first fetch that list,
 * resolve the name to a full id, and then send their own request. Tests compare output, error
 * text, request bodies and request counts, the counts showing whether a lookup or a write took
 * place. A later server.On for the same route replaces the earlier reply, so the order of
 * statements within a test matters.
 */
#include "cmd/workspace/manage.h"

#include <gmock/gmock.h>

#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

// The ids are chosen to collide. kW1 and kW2 differ first at their eighth digit, so "1234" fits
// both while "1234abce" fits one. kW3 starts with 9999, which is also the slug of kW1. Changing
// these digits changes what the prefix cases prove.
constexpr const char* kW1 = "1234abcd-0000-4000-8000-000000000001";
constexpr const char* kW2 = "1234abce-0000-4000-8000-000000000002";
constexpr const char* kW3 = "9999ffff-0000-4000-8000-000000000003";

class WorkspaceTest : public IssueKit {
 protected:
  WorkspaceTest() {
    // The entries differ on purpose: "plan" is an extra field that the JSON listing must drop, and
    // Two has an empty slug to exercise the blank column and the ambiguity message.
    server.On("GET", "/api/workspaces",
              Reply::JSON(200, Json::array({{{"id", kW1}, {"name", "One"}, {"slug", "9999"}, {"plan", "x"}},
                                            {{"id", kW2}, {"name", "Two"}, {"slug", ""}},
                                            {{"id", kW3}, {"name", "Three"}, {"slug", "three"}}})));
  }

  // An empty current means no default workspace. The command environment then still gets "ws-1",
  // while defaultWorkspaceID returns "", so a verb that needs a default has to ask
  // defaultWorkspaceID to notice that there is none. An empty listToken stands for a user who is
  // not logged in.
  WorkspaceEnv wenv(std::string current = "", std::string listToken = "tavix_pat_user") {
    WorkspaceEnv w;
    w.cmd = env(current.empty() ? "ws-1" : current);
    std::string url = server.URL();
    tavix::Env e = home.env;
    // Captures copies because the returned WorkspaceEnv calls this after wenv has ended;
    // references to the locals would dangle. The empty second argument keeps a workspace out of
    // the client, which List checks through the X-Workspace-ID header.
    w.newListClient = [url, listToken, e]() -> Result<std::shared_ptr<APIClient>> {
      return NewAPIClient(url, "", listToken, e);
    };
    w.defaultWorkspaceID = [current] { return current; };
    return w;
  }
  // Tests take this count before and after a run to tell whether the run looked a name up.
  std::size_t listed() { return server.RequestsTo("GET", "/api/workspaces").size(); }
};

// Calls the resolver on a fixed list, with no request involved. Full ids and slugs match
// regardless of case, and a prefix is tried after them.
TEST_F(WorkspaceTest, MatchingOrder) {
  std::vector<workspaceSummary> list = {{kW1, "One", "9999"}, {kW2, "Two", ""}, {kW3, "Three", "three"}};
  struct Case {
    std::string target;
    std::string want;  // an id, or the error
  };
  // Surrounding spaces are trimmed, and hyphens in a prefix are ignored, so "1234-abce" finds the
  // id starting 1234abce. "12" begins two ids yet is reported as not found rather than ambiguous,
  // because it is too short to count as a prefix; four characters are enough. The ambiguity
  // message shows a slug in parentheses only where there is one, so Two has none.
  const std::vector<Case> cases = {
      {" 1234ABCD-0000-4000-8000-000000000001 ", kW1},
      {"THREE", kW3},
      // A slug wins over an id prefix it also is.
      {"9999", kW1},
      {"1234-abce", kW2},
      {"1234", std::string("ambiguous workspace id prefix \"1234\"; matches:\n  ") + kW1 + "  One (9999)\n  " + kW2 +
                   "  Two\nUse more characters, the slug, or the full UUID"},
      {"12", "workspace \"12\" not found or you do not have access; run 'tavix workspace list' to see options"},
      {"zzzz", "workspace \"zzzz\" not found or you do not have access; run 'tavix workspace list' to see options"},
      {"  ", "workspace id, slug, or id prefix is required"},
  };
  for (const auto& c : cases) {
    auto got = resolveWorkspaceByIDOrSlug(list, c.target);
    // One comparison covers both outcomes: the id on success, the message on failure.
    EXPECT_EQ(got ? got->ID : got.error().Message(), c.want) << c.target;
  }
}

TEST_F(WorkspaceTest, List) {
  // kW3 is the default, so its row carries the star. Short ids are the first eight characters.
  ASSERT_FALSE(runWorkspaceList(wenv(kW3), {"table", false}));
  EXPECT_EQ(out.str(),
            "   ID        NAME   SLUG\n"
            "   1234abcd  One    9999\n"
            "   1234abce  Two    \n"
            "*  9999ffff  Three  three\n");
  // Hints go to the error stream, which keeps the table on standard output free of them.
  EXPECT_EQ(err.str(),
            "\n* = current default workspace (use 'tavix workspace switch <id|slug|prefix>' to change)\n"
            "Tip: pass the ID column, SLUG, or full UUID (--full-id) to 'workspace get/update/switch'.\n");
  EXPECT_EQ(server.RequestsTo("GET", "/api/workspaces").back().Header("X-Workspace-ID"), "");

  ASSERT_FALSE(runWorkspaceList(wenv(), {"table", true}));
  EXPECT_THAT(out.str(), HasSubstr(std::string("   ") + kW1 + "  One    9999\n"));
  EXPECT_EQ(err.str(),
            "\nNo default workspace set. Use 'tavix workspace switch <id|slug|prefix>' to pick one.\n"
            "Tip: pass the ID column, SLUG, or full UUID (--full-id) to 'workspace get/update/switch'.\n");

  // JSON output keeps id, name and slug, and prints no hints.
  ASSERT_FALSE(runWorkspaceList(wenv(), {"json", false}));
  EXPECT_THAT(out.str(), StartsWith(std::string("[\n  {\n    \"id\": \"") + kW1 + "\",\n    \"name\": \"One\",\n    \"slug\": \"9999\"\n  },"));
  EXPECT_EQ(out.str().find("plan"), std::string::npos);
  EXPECT_EQ(err.str(), "");

  // An empty list still has to be valid JSON, hence "[]". The table form leaves standard output
  // empty and puts its notice on the error stream.
  server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array()));
  ASSERT_FALSE(runWorkspaceList(wenv(), {"json", false}));
  EXPECT_EQ(out.str(), "[]\n");
  ASSERT_FALSE(runWorkspaceList(wenv(), {"table", false}));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "No workspaces found.\n");

  // With no token the verb must fail before it contacts the server, so the count may not move.
  std::size_t before = listed();
  EXPECT_EQ(runWorkspaceList(wenv("", ""), {"table", false}).Message(), "not authenticated: run 'tavix login' first");
  EXPECT_EQ(listed(), before);
  server.On("GET", "/api/workspaces", Reply::Status(503, "down"));
  EXPECT_THAT(runWorkspaceList(wenv(), {"table", false}).Message(), StartsWith("list workspaces: "));
}

TEST_F(WorkspaceTest, GetResolvesItsArgument) {
  // The description is exactly 60 characters and prints whole. The context has 58 + 3 = 61
  // characters, so it is cut to 57 plus "...", again 60 wide. The 49 spaces in the expected header
  // pad the 11 letters of DESCRIPTION to that same width.
  Json ws = {{"id", kW2}, {"name", "Two"}, {"slug", "two"}, {"description", std::string(60, 'd')},
             {"context", std::string(58, 'c') + "çà€"}};
  server.On("GET", std::string("/api/workspaces/") + kW2, Reply::JSON(200, ws));
  server.On("GET", std::string("/api/workspaces/") + kW1, Reply::JSON(200, {{"id", kW1}}));
  ASSERT_FALSE(runWorkspaceGet(wenv(), {{"1234abce"}, "table"}));
  EXPECT_EQ(out.str(), "ID                                    NAME  SLUG  DESCRIPTION" + std::string(49, ' ') +
                           "  CONTEXT\n" + kW2 + "  Two   two   " + std::string(60, 'd') + "  " +
                           std::string(57, 'c') + "...\n");
  // A full UUID needs no lookup.
  std::size_t before = listed();
  ASSERT_FALSE(runWorkspaceGet(wenv(), {{kW1}, "json"}));
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(out.str(), std::string("{\n  \"id\": \"") + kW1 + "\"\n}\n");
  // Without an argument: the default workspace, which may be missing.
  ASSERT_FALSE(runWorkspaceGet(wenv(kW1), {{}, "yaml"}));
  // A format other than "table" prints as JSON; "yaml" is not refused here.
  EXPECT_EQ(out.str(), std::string("{\n  \"id\": \"") + kW1 + "\"\n}\n");
  EXPECT_EQ(runWorkspaceGet(wenv(), {{}, "json"}).Message(),
            "workspace ID is required: pass an id/slug/prefix as argument or set TAVIX_WORKSPACE_ID");
  // A blank argument is an error and does not fall back to the default, although kW1 is set.
  EXPECT_EQ(runWorkspaceGet(wenv(kW1), {{" "}, "json"}).Message(), "workspace id, slug, or id prefix is required");
  EXPECT_THAT(runWorkspaceGet(wenv(), {{"1234"}, "json"}).Message(), StartsWith("ambiguous workspace id prefix"));
  server.On("GET", std::string("/api/workspaces/") + kW3, Reply::Status(404, "gone"));
  Error failed = runWorkspaceGet(wenv(), {{"three"}, "json"});
  EXPECT_THAT(failed.Message(), StartsWith("get workspace: "));
  // The "get workspace: " prefix must not hide the 404, since the exit code is derived from the
  // same error.
  EXPECT_EQ(ExitCodeFor(failed), ExitNotFound);
}

TEST_F(WorkspaceTest, CreateAndUpdateBodies) {
  server.On("POST", "/api/workspaces", Reply::JSON(201, {{"id", "new"}, {"name", "Support"}}));
  WorkspaceCreateOptions c;
  c.Name = " Support ";
  c.Slug = "support";
  // Inline text has its escapes decoded, so the typed \n becomes a line break. Text from stdin is
  // kept literally apart from its final newline. The expected body shows both: \n in the
  // description, \\n in the context.
  c.Texts.Description = {"description", "two\\nlines", false, ""};
  c.Texts.DescriptionGiven = true;
  c.Texts.Context = {"context", "", true, ""};
  c.Texts.ContextGiven = true;
  c.IssuePrefix = "sup";
  setStdin("keep \\n as typed\n");
  ASSERT_FALSE(runWorkspaceCreate(wenv(kW1), c));
  auto req = server.RequestsTo("POST", "/api/workspaces").back();
  EXPECT_EQ(req.body, R"({"name":" Support ","slug":"support","description":"two\nlines","context":"keep \\n as typed","issue_prefix":"sup"})");
  // A default workspace is set, yet creation sends no workspace header.
  EXPECT_EQ(req.Header("X-Workspace-ID"), "");
  EXPECT_EQ(out.str(), "{\n  \"id\": \"new\",\n  \"name\": \"Support\"\n}\n");

  struct Bad {
    WorkspaceCreateOptions opts;
    std::string err;
  };
  // noName is an empty record, which also shows that the name is checked before the slug. The
  // others copy the valid record c and break one thing each.
  WorkspaceCreateOptions noName, noSlug = c, twoStdin = c, blankPrefix = c;
  noSlug.Slug = " ";
  twoStdin.Texts.Description.fromStdin = true;
  blankPrefix.IssuePrefix = "  ";
  const std::vector<Bad> bad = {
      {noName, "--name is required"},
      {noSlug, "--slug is required"},
      {twoStdin, "--description-stdin and --context-stdin cannot be combined"},
      {blankPrefix, "--issue-prefix cannot be empty; omit it to use the server-generated prefix"},
  };
  std::size_t sent = server.RequestsTo("POST", "/api/workspaces").size();
  for (const auto& b : bad) {
    // Refilled for each case, so that a refusal cannot come from input an earlier case used up.
    setStdin("x");
    EXPECT_THAT(runWorkspaceCreate(wenv(), b.opts).Message(), StartsWith(b.err));
  }
  // The rejected records must not have produced a POST.
  EXPECT_EQ(server.RequestsTo("POST", "/api/workspaces").size(), sent);

  server.On("PATCH", std::string("/api/workspaces/") + kW3, Reply::JSON(200, {{"id", kW3}, {"name", ""}}));
  WorkspaceUpdateOptions u;
  u.Args = {"three"};
  std::size_t before = listed();
  EXPECT_EQ(runWorkspaceUpdate(wenv(), u).Message(),
            "no fields to update; use --name, --description, --context, or --issue-prefix");
  EXPECT_EQ(listed(), before + 1);  // the name was looked up first
  // An assigned empty string counts as given, so the update goes ahead and sends "name":"".
  // Leaving the optional unset would omit the field.
  u.Name = "";
  u.Output = "table";
  ASSERT_FALSE(runWorkspaceUpdate(wenv(), u));
  EXPECT_EQ(server.RequestsTo("PATCH", std::string("/api/workspaces/") + kW3).back().body, R"({"name":""})");
  // The 27 spaces are the empty cells with their gaps: 2+4, 2+4, 2+11 and 2. The last column gets
  // no padding.
  EXPECT_EQ(out.str(), std::string("ID                                    NAME  SLUG  DESCRIPTION  CONTEXT\n") + kW3 +
                           std::string(27, ' ') + "\n");
  // Both texts name stdin. The description is read first and takes the whole input, so the error
  // is about the context.
  u.Texts.Description = {"description", "", true, ""};
  u.Texts.DescriptionGiven = true;
  u.Texts.Context = {"context", "", true, ""};
  u.Texts.ContextGiven = true;
  setStdin("all of it\n");
  EXPECT_EQ(runWorkspaceUpdate(wenv(), u).Message(), "stdin content for --context-stdin is empty");
  // Clearing the given marks is enough to drop both texts, even though fromStdin is still set in
  // each.
  u.Texts.DescriptionGiven = u.Texts.ContextGiven = false;
  u.IssuePrefix = "";
  EXPECT_EQ(runWorkspaceUpdate(wenv(), u).Message(), "--issue-prefix cannot be empty; clearing the prefix is not supported");
}

TEST_F(WorkspaceTest, SwitchWritesTheResolvedConfiguration) {
  // The profile's own file keeps its other settings.
  ASSERT_FALSE(SaveCLIConfigForInstance(home.env, "dev", "", [] {
    CLIConfig cfg;
    cfg.ServerURL = "https://dev.example";
    cfg.Token = "tavix_pat_dev";
    return cfg;
  }()));
  WorkspaceEnv w = wenv();
  w.profile = "dev";
  ASSERT_FALSE(runWorkspaceSwitch(w, {"three"}));
  EXPECT_EQ(out.str(), std::string("Switched to workspace: Three (") + kW3 + ")\n");
  auto dev = LoadCLIConfigForInstance(home.env, "dev", "");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->WorkspaceID, kW3);
  EXPECT_EQ(dev->Token, "tavix_pat_dev");
  // Writing to a named profile must not create the default profile's file.
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));

  // An explicit --config file is the one written.
  std::string explicitPath = home.Join("elsewhere/config.json");
  // The profile is still "dev", so this shows that an explicit path takes precedence over it. The
  // dev file must keep kW3 from the first switch.
  w.configPath = explicitPath;
  ASSERT_FALSE(runWorkspaceSwitch(w, {"1234abcd"}));
  auto other = LoadCLIConfigForInstance(home.env, "dev", explicitPath);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->WorkspaceID, kW1);
  EXPECT_EQ(LoadCLIConfigForInstance(home.env, "dev", "")->WorkspaceID, kW3);

  // Even a full UUID must be in the user's list.
  std::size_t before = listed();
  EXPECT_EQ(runWorkspaceSwitch(w, {"00000000-0000-4000-8000-000000000000"}).Message(),
            "workspace \"00000000-0000-4000-8000-000000000000\" not found or you do not have access; run 'tavix "
            "workspace list' to see options");
  // Unlike get, switch fetches the list for a full UUID too, and a failed match leaves the saved
  // workspace as it was.
  EXPECT_EQ(listed(), before + 1);
  EXPECT_EQ(LoadCLIConfigForInstance(home.env, "dev", explicitPath)->WorkspaceID, kW1);
}

TEST_F(WorkspaceTest, MembersAndInvites) {
  std::string members = std::string("/api/workspaces/") + kW1 + "/members";
  server.On("GET", members,
            Reply::JSON(200, Json::array({{{"user_id", "u-1"}, {"name", "Ann"}, {"email", "a@x"}, {"role", "owner"},
                                           {"joined", "2024"}}})));
  ASSERT_FALSE(runWorkspaceMembers(wenv(kW1), {{}, "table"}));
  EXPECT_EQ(out.str(), "USER ID  NAME  EMAIL  ROLE\nu-1      Ann   a@x    owner\n");
  // "9999" resolves through the slug to kW1, the one workspace with a members route here. JSON
  // passes on the extra "joined" field that the table omits.
  ASSERT_FALSE(runWorkspaceMembers(wenv(), {{"9999"}, "json"}));
  EXPECT_EQ(out.str(),
            "[\n  {\n    \"email\": \"a@x\",\n    \"joined\": \"2024\",\n    \"name\": \"Ann\",\n    \"role\": "
            "\"owner\",\n    \"user_id\": \"u-1\"\n  }\n]\n");
  // A successful status with an object where a list is expected is still reported as an error.
  server.On("GET", members, Reply::JSON(200, {{"not", "a list"}}));
  EXPECT_THAT(runWorkspaceMembers(wenv(kW1), {{}, "json"}).Message(), StartsWith("list members: "));

  server.On("POST", members, Reply::JSON(201, {{"invitee_email", "bo@x.io"}, {"role", "admin"}, {"status", "pending"}}));
  // The address is trimmed and lowercased and the role lowercased before sending, as the body
  // shows.
  ASSERT_FALSE(runWorkspaceMemberInvite(wenv(kW1), {" Bo@X.io ", {}, "ADMIN", "table"}));
  EXPECT_EQ(server.RequestsTo("POST", members).back().body, R"({"email":"bo@x.io","role":"admin"})");
  EXPECT_EQ(out.str(), "Invitation sent to bo@x.io (role: admin, status: pending)\n");
  // A blank role falls back to member.
  ASSERT_FALSE(runWorkspaceMemberInvite(wenv(), {"c@x", {"9999"}, " ", "json"}));
  EXPECT_EQ(server.RequestsTo("POST", members).back().body, R"({"email":"c@x","role":"member"})");
  EXPECT_THAT(out.str(), HasSubstr("\"status\": \"pending\""));

  // Counts requests to every route, so the cases below prove that neither a lookup nor an
  // invitation was sent.
  std::size_t sent = server.Requests().size();
  struct Bad {
    WorkspaceInviteOptions opts;
    std::string err;
  };
  // "Owner" is recognised in spite of its capital and gets its own message, apart from unknown
  // roles. The last case has a valid address and role, and fails because there is neither an
  // argument nor a default workspace.
  const std::vector<Bad> bad = {
      {{"  ", {}, "member", ""}, "email is required"},
      {{"a@x", {}, "Owner", ""}, "cannot invite as owner; use --role member or --role admin"},
      {{"a@x", {}, "guest", ""}, "invalid --role \"guest\"; expected member or admin"},
      {{"a@x", {}, "member", ""}, "workspace ID is required: pass an id/slug/prefix as argument or set TAVIX_WORKSPACE_ID"},
  };
  for (const auto& b : bad) EXPECT_EQ(runWorkspaceMemberInvite(wenv(), b.opts).Message(), b.err);
  EXPECT_EQ(server.Requests().size(), sent);
}

}  // namespace
}  // namespace tavix::cli
