/*
 * Checks how a managed MCP server config becomes the files Cursor reads for one project. The raw
 * JSON is parsed into servers, each server is hashed with the project path into an approval key,
 * and the preparation step writes .cursor/mcp.json in the project plus approvals, a trust record
 * and a credentials link under cursor-data in the environment root. The fixture gives each test a
 * fresh environment root with a work directory inside a temporary home. The manifest passed to a
 * preparation receives the paths added to the work directory, and a later cleanup depends on it
 * having been written to disk first.
 */
#include "daemon/execenv/cursor_mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/execenv/provider_steps.h"
#include "daemon/execenv/sidecar.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

namespace fs = std::filesystem;

// Spaces and a line break inside the value matter here: the expected digest comes from the compact
// text, so whitespace must be dropped before hashing.
const std::string kServer = R"({ "command": "npx",
  "args": ["-y", "srv"], "env": {"K": "v"} })";

// Keys are SHA-256 over the exact bytes: these digests were computed outside the
// program from the compact payload text.
TEST(CursorMcpTest, ApprovalKeysHashTheProjectAndTheServerBytes) {
  const std::string reordered = R"({"args":["-y","srv"],"command":"npx","env":{"K":"v"}})";
  // Both servers hold the same members in a different order, and that order is kept for hashing,
  // not sorted. The path contains < and &, so the digests also pin how such characters are encoded
  // in the payload. A key is the server name, a dash and 16 hex digits, which is eight bytes of
  // the SHA-256.
  auto keys = cursorMcpApprovalKeys("/w/a<b&c", {{"alpha", kServer}, {"beta", reordered}});
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"alpha-e60e62a98eb4d057", "beta-2d50ac7624c2f9cd"}));
  // The same server under another path gets another digest, so an approval for one project does
  // not match in a second one.
  auto moved = cursorMcpApprovalKeys("/w/other", {{"alpha", kServer}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<std::string>{"alpha-472764d8a2a80951"});
}

TEST(CursorMcpTest, ServersParseStrictly) {
  struct Case {
    const char* raw;
    std::string error;  // empty: parses
    std::size_t servers;
  };
  // A missing or null mcpServers means zero servers, while a null server entry is an error. The
  // name " " counts as empty, so blanks do not make a name.
  const Case cases[] = {
      {R"({"mcpServers":{"a":{"command":"x"},"b":{}}})", "", 2},
      {R"({"other":1})", "", 0},
      {R"({"mcpServers":null})", "", 0},
      {R"({"mcpServers":{" ":{}}})", "mcp server name must not be empty", 0},
      {R"({"mcpServers":{"a":null}})", "mcp_servers.a must be a JSON object", 0},
      {R"({"mcpServers":{"a":"x"}})", "mcp_servers.a: ", 0},
      {R"({"mcpServers":)", "parse mcp_config json: ", 0},
      {R"([1])", "parse mcp_config json: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = parseCursorManagedMcpServers(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->size(), c.servers);
    } else {
      ASSERT_FALSE(s);
      // Only the start is compared because the parser's own wording may follow the prefix.
      EXPECT_TRUE(HasPrefix(s.error().Message(), c.error)) << s.error().Message();
    }
  }
  EXPECT_FALSE(hasManagedCursorMcpConfig("  null "));
  EXPECT_FALSE(hasManagedCursorMcpConfig(" \n"));
  // The leading slash leaves no dash, the space and the dot each turn into one, and the final "/é"
  // vanishes without leaving a trailing dash.
  EXPECT_EQ(cursorSlugifyPath("/home/ana/My Proj.v2/é"), "home-ana-My-Proj-v2");
}

class CursorMcpPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.Join("envs/task-1");
    work = JoinPath(root, "workdir");
    // The file helpers return an error value that tests true on failure, so ASSERT_FALSE here
    // means the call succeeded.
    ASSERT_FALSE(MkdirAll(work, 0755));
  }
  testsupport::TempHome home;
  std::string root, work;
};

TEST_F(CursorMcpPrepareTest, WritesTheConfigApprovalsAndTrustAndRecordsWhatItAdded) {
  sidecarManifest manifest = newSidecarManifest(root);
  // zeta comes before alpha in the input, but the file expected below lists them by name; the
  // members inside a server keep their given order.
  auto data = prepareCursorMcpConfig(root, work, R"({"mcpServers":{"zeta":{"url":"http://127.0.0.1:1"},"alpha":)" +
                                                     kServer + "}}",
                                     "", &manifest);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, JoinPath(root, "cursor-data"));
  // The temporary home may be reached through a symlink. The slug, the keys and the trust record
  // all use the resolved path, so the expectations must too.
  const std::string project = fs::canonical(work).string();
  EXPECT_EQ(*ReadFile(JoinPath(work, ".cursor/mcp.json")), R"({
  "mcpServers": {
    "alpha": {
      "command": "npx",
      "args": [
        "-y",
        "srv"
      ],
      "env": {
        "K": "v"
      }
    },
    "zeta": {
      "url": "http://127.0.0.1:1"
    }
  }
}
)");
  const std::string pdir = JoinPath(*data, "projects", cursorSlugifyPath(project));
  auto keys = cursorMcpApprovalKeys(project, *parseCursorManagedMcpServers(R"({"mcpServers":{"zeta":{"url":"http://127.0.0.1:1"},"alpha":)" + kServer + "}}"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(*ReadFile(JoinPath(pdir, "mcp-approvals.json")),
            "[\n  \"" + (*keys)[0] + "\",\n  \"" + (*keys)[1] + "\"\n]");
  // The trust time is a fixed value, so the file has the same bytes on every run.
  EXPECT_EQ(*ReadFile(JoinPath(pdir, ".workspace-trusted")),
            "{\n  \"trustMethod\": \"tavix-managed\",\n  \"trustedAt\": \"1970-01-01T00:00:00Z\",\n  \"workspacePath\": \"" +
                project + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(JoinPath(work, ".cursor/mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only additions to the work directory are recorded. The files under cursor-data lie in the
  // environment root and do not appear in the manifest.
  EXPECT_EQ(manifest.Files, std::vector<std::string>{JoinPath(work, ".cursor/mcp.json")});
  EXPECT_EQ(manifest.Dirs, std::vector<std::string>{JoinPath(work, ".cursor")});

  // A second preparation into the same project refuses to overwrite the file.
  sidecarManifest again = newSidecarManifest(root);
  auto second = prepareCursorMcpConfig(root, work, R"({"mcpServers":{}})", "", &again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "managed cursor mcp_config would overwrite existing .cursor/mcp.json");
}

TEST_F(CursorMcpPrepareTest, TheProjectRootIsFoundBelowTheEnvironmentRootOnly) {
  // A repository checkout inside the work directory is the project.
  const std::string repo = JoinPath(work, "app");
  const std::string inside = JoinPath(repo, "src");
  ASSERT_FALSE(MkdirAll(JoinPath(repo, ".git"), 0755));
  ASSERT_FALSE(MkdirAll(inside, 0755));
  // The search climbs from src to app, the first directory that has a .git.
  EXPECT_EQ(cursorProjectRoot(inside, root), fs::canonical(repo).string());

  // A .git above the environment root (the user's home, say) is never reached.
  ASSERT_FALSE(MkdirAll(home.Join(".git"), 0755));
  // Neither workdir nor the environment root has a .git, so the climb ends there and the starting
  // directory itself is the project.
  EXPECT_EQ(cursorProjectRoot(work, root), fs::canonical(work).string());
  sidecarManifest manifest = newSidecarManifest(root);
  ASSERT_TRUE(prepareCursorMcpConfig(root, work, R"({"mcpServers":{}})", "", &manifest));
  EXPECT_FALSE(PathExists(home.Join(".cursor")));
  EXPECT_TRUE(PathExists(JoinPath(work, ".cursor/mcp.json")));
  EXPECT_EQ(*ReadFile(JoinPath(work, ".cursor/mcp.json")), "{\n  \"mcpServers\": {}\n}\n");

  // A user's own directory outside the environment root is its own limit.
  const std::string local = home.Join("projects/mine/sub");
  ASSERT_FALSE(MkdirAll(local, 0755));
  // The .git made in the home above is still there and sits over this path too, yet the result is
  // sub itself and not the home.
  EXPECT_EQ(cursorProjectRoot(local, root), fs::canonical(local).string());
  EXPECT_EQ(cursorProjectRoot("", root), "");
}

TEST_F(CursorMcpPrepareTest, CredentialsSourceIsLinkedWhenUsableAndRefusedOtherwise) {
  const std::string cursorHome = home.Join("cursor-project");
  ASSERT_FALSE(MkdirAll(cursorHome, 0700));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(cursorHome, "mcp-auth.json"), "{\"t\":1}", 0600));
  ASSERT_FALSE(WriteFileAtomic(home.Join("other.json"), "{}", 0600));

  // A directory is accepted and resolved to the mcp-auth.json inside it, after blanks around the
  // value are trimmed.
  EXPECT_EQ(*resolveCursorMcpAuthSource(" " + cursorHome + " "), JoinPath(cursorHome, "mcp-auth.json"));
  struct Bad {
    std::string source, error;
  };
  // other.json exists, so it is refused for its name. The missing path also has a wrong name but
  // gets the stat error, which shows that existence is checked first.
  for (const Bad& b : std::initializer_list<Bad>{
           {"", "CURSOR_MCP_AUTH_SOURCE is empty"},
           {"relative/mcp-auth.json",
            "CURSOR_MCP_AUTH_SOURCE must be an absolute path to mcp-auth.json or its containing Cursor project "
            "directory"},
           {"~someone/mcp-auth.json",
            "CURSOR_MCP_AUTH_SOURCE must be an absolute path to mcp-auth.json or its containing Cursor project "
            "directory"},
           {home.Join("other.json"), "CURSOR_MCP_AUTH_SOURCE must point at mcp-auth.json, got other.json"},
           {home.Join("missing"), "stat CURSOR_MCP_AUTH_SOURCE: stat " + home.Join("missing") +
                                      ": no such file or directory"},
       }) {
    auto r = resolveCursorMcpAuthSource(b.source);
    ASSERT_FALSE(r) << b.source;
    EXPECT_EQ(r.error().Message(), b.error);
  }

  sidecarManifest manifest = newSidecarManifest(root);
  auto data = prepareCursorMcpConfig(root, work, R"({"mcpServers":{}})", cursorHome, &manifest);
  ASSERT_TRUE(data) << data.error().Message();
  const std::string pdir = JoinPath(*data, "projects", cursorSlugifyPath(fs::canonical(work).string()));
  EXPECT_EQ(fs::read_symlink(JoinPath(pdir, "mcp-auth.json")).string(), JoinPath(cursorHome, "mcp-auth.json"));

  // An unusable source fails after the rest was written; the old link is gone.
  ASSERT_FALSE(writeSidecarManifest(root, &manifest));
  // Cleanup is given only the root, so it needs the manifest saved just before. Without it
  // .cursor/mcp.json would remain and the next preparation would stop at the overwrite refusal,
  // never reaching the credentials.
  ASSERT_FALSE(CleanupSidecars(root)) << "the next run starts from the previous run's additions removed";
  sidecarManifest next = newSidecarManifest(root);
  auto failed = prepareCursorMcpConfig(root, work, R"({"mcpServers":{}})", home.Join("other.json"), &next);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(PathExists(JoinPath(pdir, ".workspace-trusted")));
  EXPECT_FALSE(fs::is_symlink(JoinPath(pdir, "mcp-auth.json")));
}

TEST_F(CursorMcpPrepareTest, NoManagedConfigWritesNothing) {
  sidecarManifest manifest = newSidecarManifest(root);
  for (const char* raw : {"", " null ", "\n"}) {
    auto data = prepareCursorMcpConfig(root, work, raw, "", &manifest);
    ASSERT_TRUE(data);
    // An empty path together with success tells the caller that there is no managed config.
    EXPECT_EQ(*data, "");
  }
  EXPECT_FALSE(PathExists(JoinPath(work, ".cursor")));
  EXPECT_FALSE(PathExists(JoinPath(root, "cursor-data")));
  // "{}" counts as a config even without servers, so this call gets as far as the check for the
  // root.
  auto noRoot = prepareCursorMcpConfig("", work, "{}", "", &manifest);
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().Message(), "env root is required for managed cursor mcp_config");
}

}  // namespace
}  // namespace tavix::execenv
