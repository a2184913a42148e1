// The Feishu connector skills: the server's bundle installed into the three agent
// roots, refused over a user's edit with every root rolled back, no backup left after
// an update, and the refusals that write nothing.
#include "connectors_fixture.h"

namespace tavix::daemon::connectors::testing {
namespace {

// Builds a bundle whose digest matches its content. The version follows from the revision, so
// revision 2 is "r2", and equal arguments give equal digests, which lets a test rebuild a bundle
// just to name its digest.
connectorskill::Bundle bundleOf(std::int64_t revision, connectorskill::FileMap files, std::string minCLI = "1.0.0") {
  connectorskill::Bundle b;
  b.Connector = "feishu";
  b.Revision = revision;
  b.Version = "r" + std::to_string(revision);
  b.MinCLI = std::move(minCLI);
  b.Files = std::move(files);
  b.SHA256 = b.Digest();
  return b;
}

// Goes through text because the bundle is written as ordered JSON and the scripted replies take
// the ordinary kind.
Json wire(const connectorskill::Bundle& b) {
  OrderedJson j;
  to_json(j, b);
  return Json::parse(j.dump());
}

class ConnectorSkills : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    start();
  }
  // An empty Error means success. The default program version is above the minimum of most bundles
  // here, so a test that cares about versions passes its own or raises the minimum.
  Error sync(const std::string& cli = "1.0.90") {
    Runtime rt;
    rt.ID = "rt-1";
    return connectors->syncFeishuSkills(root, cli, rt);
  }
  void offer(const connectorskill::Bundle& b) {
    api.Script("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu", testsupport::Reply::JSON(200, wire(b)));
  }
  std::string skillFile(const char* root, const std::string& path) const {
    return home.Join(std::string(root) + "/skills/" + path);
  }
  // Returns the bare reason of a larkFailure and puts any other error's message in angle brackets,
  // so the expectations also tell the two kinds apart.
  static std::string reasonOf(const Error& err) {
    const larkFailure* f = As<larkFailure>(err);
    return f ? f->Reason : "<" + err.Message() + ">";
  }
  static constexpr const char* kRoots[] = {".agents", ".codex", ".claude"};
};

TEST_F(ConnectorSkills, ABundleLandsInEveryRootAndAnUpdateLeavesNoBackups) {
  // A folder the user made under a skill's name is replaced, not merged into.
  testsupport::WriteTestFile(skillFile(".claude", "lark-doc/mine.txt"), "mine");
  const auto first = bundleOf(1, {{"lark-doc/SKILL.md", "# Doc v1\n"}, {"lark-wiki/SKILL.md", "# Wiki\n"}});
  offer(first);
  ASSERT_FALSE(sync()) << logText();
  for (const char* root : kRoots) {
    EXPECT_EQ(ReadFile(skillFile(root, "lark-doc/SKILL.md")).value_or(""), "# Doc v1\n") << root;
    EXPECT_EQ(ReadFile(skillFile(root, "lark-wiki/SKILL.md")).value_or(""), "# Wiki\n") << root;
    // The whole listing is compared, which shows that the user's mine.txt is gone from the
    // replaced folder.
    EXPECT_EQ(dirEntries(home.Join(std::string(root) + "/skills/lark-doc")), std::vector<std::string>{"SKILL.md"}) << root;
  }
  // Nothing is installed yet, so the digest sent to the server is empty.
  EXPECT_EQ(api.Calls("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu").at(0).request.target,
            "/api/daemon/runtimes/rt-1/connector-skills/feishu?sha256=");

  // The user may add files beside the installed ones; the next update takes the
  // skill's folder whole and leaves only the skills behind.
  testsupport::WriteTestFile(skillFile(".codex", "lark-doc/notes.md"), "added");
  // Revisions 2 and 3 leave out lark-wiki, yet its folder is still expected at the end: an update
  // doesn't remove a skill that the new bundle no longer lists.
  offer(bundleOf(2, {{"lark-doc/SKILL.md", "# Doc v2\n"}}));
  ASSERT_FALSE(sync());
  offer(bundleOf(3, {{"lark-doc/SKILL.md", "# Doc v3\n"}}));
  ASSERT_FALSE(sync());
  for (const char* root : kRoots) {
    EXPECT_EQ(ReadFile(skillFile(root, "lark-doc/SKILL.md")).value_or(""), "# Doc v3\n") << root;
    EXPECT_EQ(dirEntries(home.Join(std::string(root) + "/skills")), (std::vector<std::string>{"lark-doc", "lark-wiki"}))
        << root << ": no backup and no staging folder stays";
  }
  // Only the manifest remains in its folder, with no temporary file beside it.
  EXPECT_EQ(dirEntries(PathDir(connectorSkillMarker(home.Path()))), std::vector<std::string>{"feishu.json"});
  // The request that fetched revision 3 carried the digest of revision 2, the one installed at
  // that moment.
  EXPECT_EQ(api.Calls("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu").back().request.target,
            "/api/daemon/runtimes/rt-1/connector-skills/feishu?sha256=" + bundleOf(2, {{"lark-doc/SKILL.md", "# Doc v2\n"}}).SHA256);
}

TEST_F(ConnectorSkills, ALocalEditRollsBackEveryRoot) {
  const auto installed = bundleOf(1, {{"lark-doc/SKILL.md", "# Doc v1\n"}, {"lark-wiki/SKILL.md", "# Wiki\n"}});
  offer(installed);
  ASSERT_FALSE(sync());
  // Kept as text, so that the refused update can be shown to leave the manifest unchanged to the
  // byte.
  const std::string manifest = ReadFile(connectorSkillMarker(home.Path())).value_or("");
  // The edit is in one root and one skill only, yet it has to stop the update of both skills in
  // all three roots.
  testsupport::WriteTestFile(skillFile(".codex", "lark-wiki/SKILL.md"), "# Wiki, edited by hand\n");

  offer(bundleOf(2, {{"lark-doc/SKILL.md", "# Doc v2\n"}, {"lark-wiki/SKILL.md", "# Wiki v2\n"}}));
  EXPECT_EQ(reasonOf(sync()), "skills_conflict");
  for (const char* root : kRoots) {
    EXPECT_EQ(ReadFile(skillFile(root, "lark-doc/SKILL.md")).value_or(""), "# Doc v1\n") << root << " restored";
    EXPECT_EQ(dirEntries(home.Join(std::string(root) + "/skills")), (std::vector<std::string>{"lark-doc", "lark-wiki"}))
        << root;
  }
  // The refusal also keeps the user's own text; rolling back doesn't mean returning to the
  // installed version.
  EXPECT_EQ(ReadFile(skillFile(".codex", "lark-wiki/SKILL.md")).value_or(""), "# Wiki, edited by hand\n");
  EXPECT_EQ(ReadFile(connectorSkillMarker(home.Path())).value_or(""), manifest);

  // A deleted skill counts as changed too.
  ASSERT_EQ(std::system(("rm -rf '" + skillFile(".codex", "lark-wiki") + "'").c_str()), 0);
  // Puts the installed text back, so the folder deleted next is the only difference left and the
  // only possible cause of the conflict.
  testsupport::WriteTestFile(skillFile(".codex", "lark-wiki/SKILL.md"), "# Wiki\n");
  ASSERT_EQ(std::system(("rm -rf '" + skillFile(".agents", "lark-doc") + "'").c_str()), 0);
  EXPECT_EQ(reasonOf(sync()), "skills_conflict");
}

TEST_F(ConnectorSkills, RefusalsWriteNothing) {
  // Revision 5 leaves room for a lower and a higher one, and the minimum 1.0.50 lies just above
  // the 1.0.49 tried below.
  const auto installed = bundleOf(5, {{"lark-doc/SKILL.md", "# Doc\n"}}, "1.0.50");
  offer(installed);
  ASSERT_FALSE(sync());
  const std::string manifest = ReadFile(connectorSkillMarker(home.Path())).value_or("");

  struct Case {
    const char* name;
    Json answer;
    const char* cli;
    const char* error;
  };
  auto older = bundleOf(4, {{"lark-doc/SKILL.md", "# Older\n"}});
  auto needsNewer = bundleOf(6, {{"lark-doc/SKILL.md", "# New\n"}}, "2.0.0");
  Json broken = wire(bundleOf(6, {{"lark-doc/SKILL.md", "# New\n"}}));
  // Changed after the digest was computed, so the bundle no longer matches its own checksum.
  broken["files"]["lark-doc/SKILL.md"] = "# Changed after signing\n";
  // An answer with just the installed digest means nothing new to install. The installed bundle's
  // minimum still applies then: 1.0.90 passes and 1.0.49 is refused, although the answer itself
  // names no minimum.
  const Case cases[] = {
      {"current digest", Json{{"sha256", installed.SHA256}}, "1.0.90", ""},
      {"current digest, old program", Json{{"sha256", installed.SHA256}}, "1.0.49", "cli_update_required"},
      {"lower revision", wire(older), "1.0.90", "<skill revision downgrade rejected>"},
      {"needs a newer program", wire(needsNewer), "1.0.90", "cli_update_required"},
      {"bad checksum", broken, "1.0.90", "<skill bundle checksum mismatch>"},
  };
  for (const Case& c : cases) {
    api.Script("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu", testsupport::Reply::JSON(200, c.answer));
    Error err = sync(c.cli);
    EXPECT_EQ(err ? reasonOf(err) : "", c.error) << c.name;
    // The manifest and the skill file are checked after every row, the successful one included, so
    // each row starts from the same installed state.
    EXPECT_EQ(ReadFile(connectorSkillMarker(home.Path())).value_or(""), manifest) << c.name;
    EXPECT_EQ(ReadFile(skillFile(".agents", "lark-doc/SKILL.md")).value_or(""), "# Doc\n") << c.name;
  }

  // Counted before the manifest is spoiled; an unchanged count afterwards proves that the server
  // was not asked.
  const std::size_t asked = api.Calls("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu").size();
  testsupport::WriteTestFile(connectorSkillMarker(home.Path()), "not json", 0600);
  EXPECT_EQ(reasonOf(sync()), "<invalid local skill manifest>");
  EXPECT_EQ(api.Calls("GET /api/daemon/runtimes/{runtime}/connector-skills/feishu").size(), asked)
      << "refused before asking the server";
}

}  // namespace
}  // namespace tavix::daemon::connectors::testing
