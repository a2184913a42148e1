// `tavix repo ...` typed as a user or an agent types it: the registry commands against
// the fake server, and checkout against a stand-in for the local daemon.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using testing::RunResult;
using testsupport::FakeServer;
using testsupport::Reply;

// The first entry has a field, stars, that the command does not know; the expected listings and
// request bodies hold url and description alone. The second has no description, to show that the
// key is left out of JSON rather than written empty.
Json registry() {
  return Json::array({{{"url", "https://git.example/a.git"}, {"description", "App"}, {"stars", 3}},
                      {{"url", "https://git.example/b.git"}}});
}

// Runs the repo commands against one fake workspace, ws-1. The GET answer is fixed by serve() and
// the PATCH handler merely echoes the list it receives, so an update does not change what the next
// command reads. Tests can therefore run many commands in a row, each starting from the same
// registry.
class RepoRegistryTest : public ::testing::Test {
 protected:
  RepoRegistryTest() {
    serve(registry());
    // The server keeps what it is sent and answers with the updated record.
    server.OnHandler("PATCH", "/api/workspaces/ws-1", [](const net::ServerRequest& req) {
      // The reply is built from the repos that were sent, so the "repos" a command prints after an
      // update can be traced to its own request.
      Json body = Json::parse(req.body);
      net::ServerResponse r;
      r.headers.Set("Content-Type", "application/json");
      r.body = Json{{"id", "ws-1"}, {"name", "One"}, {"repos", body["repos"]}}.dump();
      return r;
    });
  }

  // Calling it again replaces the registry for the commands that follow. A null argument gives a
  // workspace whose repos member is null.
  void serve(const Json& repos) {
    server.On("GET", "/api/workspaces/ws-1", Reply::JSON(200, {{"id", "ws-1"}, {"name", "One"}, {"repos", repos}}));
  }

  // Puts "tavix repo" in front of the arguments and supplies the server, workspace and token
  // through the environment. NeedsAWorkspace bypasses it because the workspace is always set here.
  RunResult tavix(std::vector<std::string> args) {
    args.insert(args.begin(), {"tavix", "repo"});
    return testing::runTavix(args, {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user"},
                             home.Path());
  }

  // The bodies of the PATCH requests so far.
  std::vector<std::string> patches() const {
    // Returns the raw text, so a test can compare either the exact bytes or the parsed value.
    std::vector<std::string> out;
    for (const auto& r : server.RequestsTo("PATCH", "/api/workspaces/ws-1")) out.push_back(r.body);
    return out;
  }

  testsupport::TempHome home;
  FakeServer server;
};

TEST_F(RepoRegistryTest, ListGolden) {
  auto table = tavix({"list"});
  ASSERT_EQ(table.code, 0) << table.err;
  // The URL column is as wide as its longest entry, 25 characters, plus two spaces. An entry
  // without a description still ends in those two spaces, so they belong to the expected text.
  EXPECT_EQ(table.out,
            "URL                        DESCRIPTION\n"
            "https://git.example/a.git  App\n"
            "https://git.example/b.git  \n");
  // A form the command does not have is refused, not answered with the table.
  auto yaml = tavix({"list", "--output", "yaml"});
  // An unknown output format has its own exit code, 5, while the other refusals in these tests
  // give 1.
  EXPECT_EQ(yaml.code, 5);
  EXPECT_EQ(yaml.out, "");
  EXPECT_EQ(yaml.err, "unsupported output format \"yaml\" (expected table or json)\n");

  auto json = tavix({"list", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The members come with url before description, not in alphabetical order, and stars is gone.
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"url\": \"https://git.example/a.git\",\n"
            "    \"description\": \"App\"\n"
            "  },\n"
            "  {\n"
            "    \"url\": \"https://git.example/b.git\"\n"
            "  }\n"
            "]\n");

  // list takes no arguments, so an extra word is reported as an unknown command and not ignored.
  auto extra = tavix({"list", "x"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_NE(extra.err.find("unknown command \"x\" for \"tavix repo list\""), std::string::npos) << extra.err;

  // A null repos member is read as an empty registry. The notice goes to standard error and
  // standard output stays empty, whereas the JSON form still prints a valid empty array.
  serve(nullptr);
  auto empty = tavix({"list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "No repositories found.\n");
  EXPECT_EQ(tavix({"list", "--output", "json"}).out, "[]\n");
  EXPECT_TRUE(patches().empty());
}

TEST_F(RepoRegistryTest, AddSendsTheWholeRegistryInOnePatch) {
  // --url values come first; a repeated URL and one already registered are kept once.
  auto r = tavix({"add", "--url", " https://git.example/c.git", "--url", "https://git.example/a.git",
                  "https://git.example/c.git", "https://git.example/d.git"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(patches().size(), 1u);
  // Both sides are parsed, so the line breaks in the raw string do not matter. The existing
  // entries come first in their old order, followed by the new ones.
  EXPECT_EQ(Json::parse(patches()[0]),
            Json::parse(R"({"repos":[{"url":"https://git.example/a.git","description":"App"},
                                      {"url":"https://git.example/b.git"},
                                      {"url":"https://git.example/c.git"},
                                      {"url":"https://git.example/d.git"}]})"));
  // The arguments are c, a, c and d in that order; a is already registered and the second c is a
  // repeat, which leaves c and d under "added". "repos" then shows the whole list as the server
  // returned it.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"workspace_id\": \"ws-1\",\n"
            "  \"added\": [\n"
            "    {\n"
            "      \"url\": \"https://git.example/c.git\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://git.example/d.git\"\n"
            "    }\n"
            "  ],\n"
            "  \"repos\": [\n"
            "    {\n"
            "      \"url\": \"https://git.example/a.git\",\n"
            "      \"description\": \"App\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://git.example/b.git\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://git.example/c.git\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://git.example/d.git\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(RepoRegistryTest, AddCases) {
  // An empty out means that standard output is not compared. An empty err passes whatever was
  // printed, because searching for an empty string finds it at position 0.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    std::string patch;  // the one PATCH body expected, or none
  };
  // Without a change there is no request, and the JSON form has no member for changes, just the
  // workspace and its repos. "--description=" counts as given and clears the text, so the PATCH
  // drops the key for that entry. The limit of one URL applies after repeats are merged: the same
  // URL twice is accepted, x and y are not. One blank URL refuses the whole command, and E.git
  // keeps its capital.
  for (const Case& c : std::vector<Case>{
           {"already registered", {"add", "https://git.example/a.git", "--output", "table"}, 0,
            "No repository changes.\n", "", ""},
           {"already registered, json", {"add", "https://git.example/b.git"}, 0,
            "{\n  \"workspace_id\": \"ws-1\",\n  \"repos\": [\n    {\n      \"url\": \"https://git.example/a.git\",\n"
            "      \"description\": \"App\"\n    },\n    {\n      \"url\": \"https://git.example/b.git\"\n    }\n  ]\n}\n",
            "", ""},
           {"same description", {"add", "https://git.example/a.git", "--description", "App", "--output", "table"}, 0,
            "No repository changes.\n", "", ""},
           {"description cleared",
            {"add", "https://git.example/a.git", "--description=", "--output", "table"},
            0,
            "ACTION   URL                        DESCRIPTION\n"
            "updated  https://git.example/a.git  \n",
            "",
            R"({"repos":[{"url":"https://git.example/a.git"},{"url":"https://git.example/b.git"}]})"},
           {"new with description",
            {"add", "--url", "https://git.example/E.git", "--description", "Docs", "--output", "table"},
            0,
            "ACTION  URL                        DESCRIPTION\n"
            "added   https://git.example/E.git  Docs\n",
            "",
            R"({"repos":[{"url":"https://git.example/a.git","description":"App"},{"url":"https://git.example/b.git"},
                {"url":"https://git.example/E.git","description":"Docs"}]})"},
           {"description with the same URL twice",
            {"add", "https://git.example/a.git", "https://git.example/a.git", "--description", "App"}, 0, "", "", ""},
           {"description with two URLs", {"add", "x", "y", "--description", "d"}, 1, "",
            "--description can only be used when adding one repository URL", ""},
           {"blank URL", {"add", "x", "  "}, 1, "", "repository URL cannot be empty", ""},
           {"no URL", {"add"}, 1, "", "at least one repository URL is required", ""},
       }) {
    // All rows share one server whose request log keeps growing, so each row compares against the
    // counts taken just before it.
    std::size_t before = patches().size();
    std::size_t gets = server.RequestsTo("GET", "/api/workspaces/ws-1").size();
    auto r = tavix(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    auto sent = patches();
    if (c.patch.empty()) {
      EXPECT_EQ(sent.size(), before) << c.name;
    } else {
      // Exactly one more PATCH must have arrived, since back() below would otherwise read the body
      // of an earlier row.
      ASSERT_EQ(sent.size(), before + 1) << c.name;
      EXPECT_EQ(Json::parse(sent.back()), Json::parse(c.patch)) << c.name;
    }
    // Bad input is refused before any request.
    if (c.code != 0) {
      EXPECT_EQ(server.RequestsTo("GET", "/api/workspaces/ws-1").size(), gets) << c.name;
    }
  }
}

TEST_F(RepoRegistryTest, Remove) {
  // The same URL is registered twice with different descriptions, to show below that removal takes
  // out every entry that matches.
  serve(Json::array({{{"url", "https://git.example/a.git"}, {"description", "App"}},
                     {{"url", "https://git.example/b.git"}},
                     {{"url", "https://git.example/a.git"}, {"description", "again"}}}));
  // Two of the three URLs are unknown. The message names both, with y first because it came from
  // --url, and a is not removed either: one unknown URL stops the whole command before any PATCH.
  auto missing = tavix({"remove", "https://git.example/a.git", "https://git.example/x.git", "--url",
                        "https://git.example/y.git"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("repository not found in workspace registry: https://git.example/y.git, "
                             "https://git.example/x.git"),
            std::string::npos)
      << missing.err;
  EXPECT_TRUE(patches().empty());

  // rm is another name for remove. One URL takes out both entries, and "removed" lists each with
  // its own description.
  auto both = tavix({"rm", "https://git.example/a.git"});
  ASSERT_EQ(both.code, 0) << both.err;
  ASSERT_EQ(patches().size(), 1u);
  EXPECT_EQ(patches()[0], R"({"repos":[{"url":"https://git.example/b.git"}]})");
  EXPECT_EQ(both.out,
            "{\n"
            "  \"workspace_id\": \"ws-1\",\n"
            "  \"removed\": [\n"
            "    {\n"
            "      \"url\": \"https://git.example/a.git\",\n"
            "      \"description\": \"App\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://git.example/a.git\",\n"
            "      \"description\": \"again\"\n"
            "    }\n"
            "  ],\n"
            "  \"repos\": [\n"
            "    {\n"
            "      \"url\": \"https://git.example/b.git\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // Removing the only entry must send an empty array; leaving the member out or sending null would
  // be a different request.
  serve(Json::array({{{"url", "https://git.example/b.git"}, {"description", "Last"}}}));
  auto last = tavix({"remove", "--url", "https://git.example/b.git", "--output", "table"});
  ASSERT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(patches().back(), R"({"repos":[]})");
  EXPECT_EQ(last.out,
            "REMOVED URL                DESCRIPTION\n"
            "https://git.example/b.git  Last\n");
}

TEST_F(RepoRegistryTest, NeedsAWorkspace) {
  // Calls runTavix directly, with the same settings as tavix() but no TAVIX_WORKSPACE_ID. The
  // command has to fail before it contacts the server.
  auto r = testing::runTavix({"tavix", "repo", "list"},
                             {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_TOKEN=tavix_pat_user"},
                             home.Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("workspace_id is required: use --workspace-id flag"), std::string::npos) << r.err;
  EXPECT_TRUE(server.Requests().empty());
}

// ---- checkout, against a stand-in for the daemon ----

class RepoCheckoutCommandTest : public ::testing::Test {
 protected:
  // Creates the directory that checkout() runs in by default. It lies one level below "task", so
  // the Failures test can put a marker in its parent.
  RepoCheckoutCommandTest() {
    work = home.Join("task/workdir");
    MkdirAll(work, 0755);
  }

  // Adds only HOME to the variables a test passes, so the port, task and secret are present just
  // where a case names them.
  RunResult checkout(std::vector<std::string> args, std::vector<std::string> env, std::string dir = "") {
    args.insert(args.begin(), {"tavix", "repo", "checkout"});
    env.push_back("HOME=" + home.Path());
    return testing::runTavix(args, env, dir.empty() ? work : dir);
  }

  std::string port() const { return "TAVIX_DAEMON_PORT=" + std::to_string(daemon.Port()); }

  // Writes the file by which a work directory names its task and workspace. The workspace is ws-m,
  // a value used nowhere else here, so finding it in a request proves that it came from the
  // marker.
  void writeTaskMarker(const std::string& dir, const std::string& taskID) {
    MkdirAll(JoinPath(dir, ".tavix"), 0755);
    WriteFileAtomic(JoinPath(dir, ".tavix", "agent-task.json"),
                    Json{{"managed_by", "tavix-daemon"}, {"workspace_id", "ws-m"}, {"task_id", taskID}}.dump(), 0644);
  }

  testsupport::TempHome home;
  std::string work;
  FakeServer daemon;
};

TEST_F(RepoCheckoutCommandTest, SendsTheTaskFromEnvironmentAndMarkersAndPrintsThePath) {
  daemon.On("POST", "/repo/checkout",
            Reply::JSON(200, {{"path", work + "/app"}, {"branch_name", "agent/coder/abc"}}));
  writeTaskMarker(work, "task-from-marker");
  // The task ID is blank and no workspace is set, so both must come from the marker:
  // task-from-marker and ws-m.
  auto r = checkout({"https://git.example/app.git"},
                    {port(), "TAVIX_TASK_ID=  ", "TAVIX_AGENT_NAME=Coder", "TAVIX_DAEMON_CONTROL_SECRET=sec"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, work + "/app\n");
  EXPECT_EQ(r.err, "Checked out https://git.example/app.git → " + work + "/app (branch: agent/coder/abc)\n");
  auto sent = daemon.RequestsTo("POST", "/repo/checkout");
  ASSERT_EQ(sent.size(), 1u);
  // The control secret from the environment is sent to the daemon as a bearer token.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sec");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // The exact text shows that unset channel values are sent as empty strings, while decision_token
  // is left out when there is no token. The work directory is the one the command was started in.
  EXPECT_EQ(sent[0].body,
            "{\"agent_name\":\"Coder\",\"channel_id\":\"\",\"channel_message_id\":\"\",\"channel_thread_root_id\":\"\","
            "\"ref\":\"\",\"task_id\":\"task-from-marker\",\"url\":\"https://git.example/app.git\",\"workdir\":\"" +
                work + "\",\"workspace_id\":\"ws-m\"}");

  // Channel variables and the decision token go along, trimmed.
  auto channel = checkout({"u", "--ref", "dev"},
                          {port(), "TAVIX_TASK_ID=t-1", "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_CHANNEL_ID= c-1 ",
                           "TAVIX_CHANNEL_MESSAGE_ID=m-1", "TAVIX_CHANNEL_REPO_DECISION_TOKEN= tok "});
  // The marker from the first half still lies in the work directory, yet the expected body has t-1
  // and ws-1, so the environment wins over the marker.
  ASSERT_EQ(channel.code, 0) << channel.err;
  Json body = daemon.RequestsTo("POST", "/repo/checkout").back().JSONBody();
  EXPECT_EQ(body["channel_id"], "c-1");
  EXPECT_EQ(body["channel_message_id"], "m-1");
  EXPECT_EQ(body["decision_token"], "tok");
  EXPECT_EQ(body["ref"], "dev");
  EXPECT_EQ(body["task_id"], "t-1");
  EXPECT_EQ(body["workspace_id"], "ws-1");
}

TEST_F(RepoCheckoutCommandTest, Failures) {
  // The marker is one directory above the one the command runs in. The lookup must not climb, so
  // the case with only a parent marker still reports that no marker was found.
  const std::string parent = home.Join("task");
  writeTaskMarker(parent, "task-in-parent");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<Reply> reply;
    std::string err;
  };
  // The port must be a number as a whole; starting with digits is not enough. For a refusal, the
  // daemon's own text follows "checkout failed: " unchanged, including its line break. A 200 that
  // is not JSON still fails. The last row points at port 1, where no listener is expected.
  for (const Case& c : std::vector<Case>{
           {"no port", {"u"}, {"TAVIX_TASK_ID=t-1"}, std::nullopt,
            "TAVIX_DAEMON_PORT not set (this command is intended to be run by an agent inside a daemon task)"},
           {"port that is no port", {"u"}, {"TAVIX_DAEMON_PORT=80@evil.example", "TAVIX_TASK_ID=t-1"}, std::nullopt,
            "invalid TAVIX_DAEMON_PORT \"80@evil.example\": not a port number"},
           {"marker only in a parent", {"u"}, {port()}, std::nullopt,
            "TAVIX_TASK_ID not set and no daemon task marker was found (repo checkout must run inside a daemon task "
            "workdir)"},
           {"refused", {"u"}, {port(), "TAVIX_TASK_ID=t-1"}, Reply::Text(428, "read the channel first\n"),
            "checkout failed: read the channel first\n"},
           {"not JSON", {"u"}, {port(), "TAVIX_TASK_ID=t-1"}, Reply::Text(200, "ok"), "parse response: "},
           {"no daemon", {"u"}, {"TAVIX_DAEMON_PORT=1", "TAVIX_TASK_ID=t-1"}, std::nullopt, "connect to daemon: "},
       }) {
    if (c.reply) daemon.On("POST", "/repo/checkout", *c.reply);
    auto r = checkout(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  // The environment is complete, so only the missing URL can fail. Just the beginning is compared,
  // as more text follows the blank line.
  auto count = checkout({}, {port(), "TAVIX_TASK_ID=t-1"});
  EXPECT_EQ(count.code, 1);
  EXPECT_EQ(count.err.rfind("Error: accepts 1 arg, received 0\n\n", 0), 0u) << count.err;
}

}  // namespace
}  // namespace tavix::cmd
