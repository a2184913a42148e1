/*
 * Checks how a task's Codex home is built from the user's own: which files become links, which
 * become copies, and what the daemon writes into config.toml. Tests lay out the user's files with
 * Put, run the preparation or one of its helpers, and read the result back from disk. Neither
 * prepareCodexHomeWithOpts nor seedUserCodexSkills is given the shared path, so both look it up
 * themselves and rely on the fixture to lead that lookup into its temporary tree. Within a test
 * the order of calls matters, because a repeated preparation starts from what the last one left in
 * home. The sandbox policy and the skills-table stripping work on plain strings and need no
 * fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"
#include "codex_fixture.h"
#include "daemon/execenv/codex_home.h"

namespace tavix::execenv {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class CodexHome : public CodexFixture {
 protected:
  // The platform is fixed here so that the expected config.toml does not depend on the system
  // running the tests. The single writable root must come out again as the only entry of
  // writable_roots.
  CodexHomeOptions linuxOpts() const {
    CodexHomeOptions o;
    o.GOOS = "linux";
    o.CodexVersion = "0.177.3";
    o.WritableRoots = {JoinPath(root, "home")};
    return o;
  }

  // Lays out a user's home in which nearly every file exercises one rule of the preparation or the
  // seeding. The ASSERT at the end returns from this helper only, so a failed symlink is reported
  // but the calling test goes on.
  void userFixture() {
    Put(sharedPath("auth.json"), "{\"token\":\"t\"}");
    Put(sharedPath("config.json"), "{\"a\":1}");
    // The skills tables sit on both sides of mcp_servers.mine, and the first header has blanks
    // around it. Stripping must therefore tolerate the blanks, stop at the next header and start
    // again further down. The relative catalogue path is resolved against the shared home and
    // copied to the same relative place in the new one.
    Put(sharedPath("config.toml"),
        "model = \"gpt-x\"\n"
        "model_catalog_json = \"catalog/models.json\"\n"
        "\n"
        "  [[skills.config]]  \n"
        "path = \"/x\"\n"
        "enabled = false\n"
        "\n"
        "[mcp_servers.mine]\n"
        "command = \"mine\"\n"
        "\n"
        "[[skills.config]]\n"
        "path = \"/y\"\n");
    Put(sharedPath("catalog/models.json"), "{\"models\":[]}");
    Put(sharedPath("instructions.md"), "be brief");
    Put(sharedPath("models_cache.json"), "{\"cached\":true}");
    Put(sharedPath("skills/own/SKILL.md"), "own");
    Put(sharedPath("skills/own/ref/notes.md"), "notes");
    Put(sharedPath("skills/.hidden/SKILL.md"), "hidden");
    Put(sharedPath("skills/plain.txt"), "plain");
    // Differs from the workspace skill "work skill" in case and punctuation, yet both reduce to
    // the same slug, so this copy has to give way.
    Put(sharedPath("skills/Work-Skill/SKILL.md"), "user's copy");
    // The folder holds a proper SKILL.md, so only its place outside the skills folder can be the
    // ground for leaving it out.
    Put(JoinPath(user, "elsewhere/linked/SKILL.md"), "linked");
    ASSERT_EQ(::symlink(JoinPath(user, "elsewhere/linked").c_str(), sharedPath("skills/linked").c_str()), 0);
  }
};

TEST_F(CodexHome, PreparesAHomeFromTheUsersCodexHome) {
  userFixture();
  // An Error is true when it holds a failure, so ASSERT_FALSE on a call means that the call has to
  // succeed.
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));

  EXPECT_EQ(ModeOf(home), 0700u);
  // Because auth.json is a link, a token the user renews in the shared file is seen by the task at
  // once; a copy would keep the old one.
  EXPECT_TRUE(IsLink(homePath("auth.json")));
  EXPECT_EQ(LinkTarget(homePath("auth.json")), sharedPath("auth.json"));
  EXPECT_TRUE(logged("execenv: codex auth.json is symlink"));
  EXPECT_EQ(Text(homePath("config.json")), "{\"a\":1}");
  EXPECT_EQ(ModeOf(homePath("config.json")), 0600u);
  EXPECT_EQ(ModeOf(homePath("config.toml")), 0600u);
  EXPECT_EQ(Text(homePath("instructions.md")), "be brief");
  EXPECT_EQ(Text(homePath("catalog/models.json")), "{\"models\":[]}");
  EXPECT_EQ(Text(homePath("models_cache.json")), "{\"cached\":true}");
  // A SHA-256 in hex takes 64 characters, and the file holds one byte more.
  EXPECT_EQ(Text(homePath(".models_cache_config.sha256")).size(), 65u);
  // The fixture never made plugins/cache, so this link has a target only because the preparation
  // creates the shared folder too.
  EXPECT_EQ(LinkTarget(homePath("plugins/cache")), sharedPath("plugins/cache"));
  EXPECT_EQ(ModeOf(homePath("sessions")), 0755u);
  EXPECT_FALSE(IsLink(homePath("sessions")));

  const std::string config = Text(homePath("config.toml"));
  // Checked on the raw text, as a header left behind in any form would still show here.
  EXPECT_FALSE(Contains(config, "skills.config")) << config;
  toml::table t = ParseTOMLFile(homePath("config.toml"));
  EXPECT_EQ(t["model"].value_or(std::string()), "gpt-x");
  EXPECT_EQ(t["mcp_servers"]["mine"]["command"].value_or(std::string()), "mine");
  EXPECT_EQ(t["sandbox_mode"].value_or(std::string()), "workspace-write");
  // Each default passed to value_or is the opposite of the expected value. A missing key would
  // yield false here, or true for the agents and memories switches below, and so fail instead of
  // passing unnoticed.
  EXPECT_EQ(t["sandbox_workspace_write"]["network_access"].value_or(false), true);
  auto* roots = t["sandbox_workspace_write"]["writable_roots"].as_array();
  // as_array gives a null pointer when the key is missing or holds another type, so this must stop
  // the test before the pointer is used.
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->get(0)->value_or(std::string()), JoinPath(root, "home"));
  EXPECT_EQ(t["agents"]["enabled"].value_or(true), false);
  EXPECT_EQ(t["features"]["memories"].value_or(true), false);
  EXPECT_EQ(t["memories"]["generate_memories"].value_or(true), false);
  EXPECT_EQ(t["memories"]["use_memories"].value_or(true), false);
  EXPECT_FALSE(t.contains("model_provider"));

  // A second preparation finds everything in place and changes nothing.
  const auto first = Tree(home);
  // If the daemon's blocks were appended again instead of replaced, config.toml would grow and the
  // two snapshots would differ.
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  EXPECT_EQ(Tree(home), first);

  // The user's own skills, apart from hidden entries, plain files and one that a
  // workspace skill of the same slug replaces.
  ASSERT_FALSE(seedUserCodexSkills(home, {Skill("work skill", "workspace")}, log.logger));
  EXPECT_EQ(Text(homePath("skills/own/SKILL.md")), "own");
  EXPECT_EQ(Text(homePath("skills/own/ref/notes.md")), "notes");
  EXPECT_FALSE(Exists(homePath("skills/linked")));  // a link out of the skills folder
  EXPECT_FALSE(Exists(homePath("skills/.hidden")));
  EXPECT_FALSE(Exists(homePath("skills/plain.txt")));
  EXPECT_FALSE(Exists(homePath("skills/Work-Skill")));
  EXPECT_TRUE(logged("execenv: codex user-skill yields to workspace skill"));
  // The question is answered from the user's folder, under the same rules as seeding: the folder
  // .hidden does not claim the slug "hidden".
  EXPECT_TRUE(sharedCodexSkillClaimsSlug("own"));
  EXPECT_FALSE(sharedCodexSkillClaimsSlug("hidden"));

  // Without the user's config.toml the copy goes; only the daemon's blocks remain.
  ASSERT_EQ(::unlink(sharedPath("config.toml").c_str()), 0);
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  toml::table bare = ParseTOMLFile(homePath("config.toml"));
  // mcp_servers came only from the user's file, so finding it here would mean that the earlier
  // copy had survived as the base of the new config.
  EXPECT_FALSE(bare.contains("mcp_servers"));
  EXPECT_EQ(bare["sandbox_mode"].value_or(std::string()), "workspace-write");
}

// Only skills are seeded, with the local-skills listing's limits: a link to a large
// folder of other files, a folder without a SKILL.md, a skill past a cap and files that
// are not regular files all stay behind; a skill nested in a plain folder comes along.
TEST_F(CodexHome, SeedingCopiesOnlySkillsWithinTheCaps) {
  Put(JoinPath(user, "docs/pkg/README"), "a document");  // what /usr/share/doc would be
  // With a SKILL.md of its own the linked folder would pass for a skill, so what excludes it is
  // that the link leaves the skills folder.
  Put(JoinPath(user, "docs/SKILL.md"), "planted");
  ASSERT_FALSE(MkdirAll(sharedPath("skills"), 0755));
  ASSERT_EQ(::symlink(JoinPath(user, "docs").c_str(), sharedPath("skills/docs").c_str()), 0);
  Put(sharedPath("skills/notes/todo.md"), "not a skill");
  // group has no SKILL.md and is no skill itself; it appears in the result only as the parent of
  // inner.
  Put(sharedPath("skills/group/inner/SKILL.md"), "inner");
  Put(sharedPath("skills/own/SKILL.md"), "own");
  Put(sharedPath("skills/own/assets/logo.png"), "png");
  // Opening a FIFO for reading blocks until a writer comes, so a copy that did not check the file
  // type first would hang here.
  ASSERT_EQ(::mkfifo(sharedPath("skills/own/pipe").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end. The link has to be skipped without dropping the rest
  // of the skill, whose other files are expected below.
  ASSERT_EQ(::symlink("/dev/zero", sharedPath("skills/own/zero").c_str()), 0);
  Put(sharedPath("skills/many/SKILL.md"), "many");
  // Writes f0.md to f128.md, which is 129 files beside SKILL.md and more than the cap lets
  // through.
  for (int i = 0; i < 129; ++i) Put(sharedPath("skills/many/f" + std::to_string(i) + ".md"), "x");
  ASSERT_FALSE(MkdirAll(sharedPath("skills/fifo-doc"), 0755));
  // The name is right but the file is a FIFO, so the folder must not count as a skill, nor may the
  // check for one block on it.
  ASSERT_EQ(::mkfifo(sharedPath("skills/fifo-doc/SKILL.md").c_str(), 0600), 0);

  // A skill that cannot be copied is logged and skipped; the call as a whole still succeeds.
  ASSERT_FALSE(seedUserCodexSkills(home, {}, log.logger));
  // Comparing the whole tree also catches entries that should not be there. Each value gives the
  // kind, the mode and, for files, the content. No "many" entry is present, so a skill over the
  // cap leaves no half-made folder behind.
  EXPECT_EQ(Tree(homePath("skills")), (std::map<std::string, std::string>{
                                          {"group", "d 755"},
                                          {"group/inner", "d 755"},
                                          {"group/inner/SKILL.md", "f 644 inner"},
                                          {"own", "d 755"},
                                          {"own/SKILL.md", "f 644 own"},
                                          {"own/assets", "d 755"},
                                          {"own/assets/logo.png", "f 644 png"},
                                      }));
  EXPECT_TRUE(logged("execenv: codex user-skill copy failed"));  // the skill past the file cap
}

TEST_F(CodexHome, AMissingSharedHomeGivesAHomeWithOnlyTheDaemonsSettings) {
  // Nothing was put into the shared home beforehand, and its absence counts as an ordinary state,
  // not an error.
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  EXPECT_TRUE(logged("execenv: codex auth.json absent"));
  EXPECT_FALSE(Exists(homePath("auth.json")));
  EXPECT_FALSE(Exists(homePath("models_cache.json")));
  toml::table t = ParseTOMLFile(homePath("config.toml"));
  EXPECT_EQ(t["sandbox_mode"].value_or(std::string()), "workspace-write");
  // The preparation writes this one folder into the shared home even when the user has none, which
  // keeps the plugins/cache link from dangling.
  EXPECT_TRUE(Exists(sharedPath("plugins/cache")));
}

TEST(CodexSandboxPolicy, ChoosesByPlatformAndApprovalPolicy) {
  const std::string mac = "codex on macOS: seatbelt ignores sandbox_workspace_write.network_access (openai/codex#10390)";
  struct Case {
    // An empty goos means the host's system, and an empty version means that the version is
    // unknown.
    const char* goos;
    const char* version;
    bool prompt;
    const char* mode;
    bool network;
    std::string reason;
  };
  // On darwin a known and an unknown version both end in danger-full-access, and only the reason
  // tells them apart. Prompt mode then overrides the platform's choice: darwin 0.177.3 moves from
  // danger-full-access without the network flag to workspace-write with it. On linux prompt mode
  // changes only the reason.
  const Case cases[] = {
      {"darwin", "0.177.3", false, "danger-full-access", false, mac},
      {"darwin", "", false, "danger-full-access", false, mac + " \u2014 version unknown, assuming broken"},
      {"linux", "", false, "workspace-write", true, "non-darwin platform \u2014 seatbelt bug does not apply"},
      {"windows", "1.0.0", false, "workspace-write", true, "non-darwin platform \u2014 seatbelt bug does not apply"},
      {"darwin", "0.177.3", true, "workspace-write", true, "approval prompt mode prefers Codex workspace-write sandbox"},
      {"linux", "", true, "workspace-write", true, "approval prompt mode prefers Codex workspace-write sandbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.goos) + " " + c.version + (c.prompt ? " prompt" : ""));
    // The platform decides first and the prompt policy is applied to that result, so the second
    // call needs the finished policy of the first.
    codexSandboxPolicy p = codexWorkspaceWritePromptPolicy(codexSandboxPolicyFor(c.goos, c.version), c.prompt);
    EXPECT_EQ(p.Mode, c.mode);
    EXPECT_EQ(p.NetworkAccess, c.network);
    EXPECT_EQ(p.Reason, c.reason);
  }
  // The empty name is the system the daemon runs on.
  EXPECT_EQ(codexSandboxPolicyFor("", "").Mode, codexSandboxPolicyFor(codexHostGOOS(), "").Mode);
}

TEST(CodexSkillsConfig, StripsSkillsTablesOnly) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Text without a skills table comes back byte for byte, including its trailing blank lines. Once
  // a table has been removed the end is tidied: in the [tui] case the three closing newlines
  // become one. A table runs from its header to the next header of any kind, so [skills.other]
  // ends the removal and is kept.
  const Case cases[] = {
      {"no skills tables", "a = 1\n\n\n", "a = 1\n\n\n"},
      {"only skills tables", "[[skills.config]]\npath = \"/x\"\n[[skills.config]]\npath = \"/y\"\n", ""},
      {"header with blanks", "a = 1\n  [[skills.config]]  \npath = \"/x\"\n", "a = 1\n"},
      {"a later header ends the table and stays",
       "[[skills.config]]\npath = \"/x\"\n[tui]\nnotify = true\n\n\n", "[tui]\nnotify = true\n"},
      {"a sub-table of skills stays", "[[skills.config]]\np = 1\n[skills.other]\nq = 2\n", "[skills.other]\nq = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripSkillsConfigEntries(c.in), c.want);
  }
}

TEST_F(CodexHome, FileHelpersLinkCopyAndSeed) {
  const std::string src = tmp.Join("src.txt"), other = tmp.Join("other.txt"), dst = tmp.Join("dst");
  Put(src, "source");
  Put(other, "other");

  // ensureSymlink
  ASSERT_FALSE(ensureSymlink(tmp.Join("missing"), dst));
  EXPECT_FALSE(Exists(dst));
  Put(dst, "left by a program");
  ASSERT_FALSE(ensureSymlink(tmp.Join("missing"), dst));
  EXPECT_EQ(Text(dst), "left by a program");
  // Now that the source exists, the regular file at dst is replaced by the link. With a missing
  // source the same file was left alone.
  ASSERT_FALSE(ensureSymlink(src, dst));
  EXPECT_EQ(LinkTarget(dst), src);
  // A link to the wrong target is pointed anew, not accepted because some link is there.
  ASSERT_FALSE(ensureSymlink(other, dst));
  EXPECT_EQ(LinkTarget(dst), other);

  // syncCopiedFile: a fresh copy, and no copy once the source is gone.
  const std::string copy = tmp.Join("copy");
  // Without a mode argument the copy gets 0644.
  ASSERT_FALSE(syncCopiedFile(src, copy));
  EXPECT_EQ(Text(copy), "source");
  EXPECT_EQ(ModeOf(copy), 0644u);
  // The second sync has to replace the content and also tighten the mode of the existing file from
  // 0644 to 0600.
  ASSERT_FALSE(syncCopiedFile(other, copy, 0600));
  EXPECT_EQ(Text(copy), "other");
  EXPECT_EQ(ModeOf(copy), 0600u);
  // A copy that cannot be made leaves the old file whole rather than a truncated one.
  ASSERT_FALSE(MkdirAll(tmp.Join("unreadable-source"), 0755));
  // The source exists but is a directory, so it cannot be read as a file. This has to be an error,
  // unlike the missing source below, which succeeds and removes the copy.
  EXPECT_TRUE(syncCopiedFile(tmp.Join("unreadable-source"), copy, 0600));
  EXPECT_EQ(Text(copy), "other");
  ASSERT_FALSE(syncCopiedFile(tmp.Join("missing"), copy));
  EXPECT_FALSE(Exists(copy));

  // seedCopiedFile: only into an empty place.
  const std::string seeded = tmp.Join("seeded");
  Put(seeded, "mine");
  ASSERT_FALSE(seedCopiedFile(src, seeded));
  EXPECT_EQ(Text(seeded), "mine");
  ASSERT_EQ(::unlink(seeded.c_str()), 0);
  // A directory does not count as an existing copy, even with something in it: seeding clears it
  // away and puts the file in its place.
  ASSERT_FALSE(MkdirAll(JoinPath(seeded, "inner"), 0755));
  ASSERT_FALSE(seedCopiedFile(src, seeded));
  EXPECT_EQ(Text(seeded), "source");
  ASSERT_FALSE(seedCopiedFile(tmp.Join("missing"), tmp.Join("nothing")));
  EXPECT_FALSE(Exists(tmp.Join("nothing")));

  // copyFile refuses to overwrite.
  EXPECT_TRUE(copyFile(src, seeded));
}

TEST_F(CodexHome, ModelCatalogPathsThatFailThePreparation) {
  // Lies in the user's home, where the "~/outside.json" case finds it.
  Put(JoinPath(user, "outside.json"), "{}");
  Put(tmp.Join("abs/catalog.json"), "{}");
  struct Case {
    std::string value;
    std::string wantErr;  // empty: success
  };
  // A relative path must stay inside the shared home and name an existing file. "~/" is expanded
  // to the user's home, but "~bob" is refused. An absolute path may point elsewhere as long as the
  // file exists.
  const Case cases[] = {
      {"missing.json", "resolved to missing file"},
      {"~bob/catalog.json", "uses unsupported ~user expansion"},
      {"../outside.json", "must be a local relative path or an absolute path"},
      {tmp.Join("abs/catalog.json"), ""},
      {"~/outside.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Put(sharedPath("config.toml"), "model_catalog_json = \"" + c.value + "\"\n");
    // home is not cleared between cases, so the two successful ones also show that an earlier
    // failure leaves nothing behind that blocks a later preparation.
    Error err = prepareCodexHomeWithOpts(home, log.logger, linuxOpts());
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // The prefix names the step that failed, and the rest gives the cause, so both are checked.
    EXPECT_TRUE(HasPrefix(err.Message(), "sync codex model_catalog_json: ")) << err.Message();
    EXPECT_TRUE(Contains(err.Message(), c.wantErr)) << err.Message();
  }
  // An absolute catalogue is only checked, not copied.
  EXPECT_FALSE(Exists(homePath(tmp.Join("abs/catalog.json"))));
}

TEST_F(CodexHome, ModelsCacheLivesAsLongAsTheSharedConfiguration) {
  Put(sharedPath("config.toml"), "model = \"a\"\n");
  Put(sharedPath("models_cache.json"), "shared cache");
  // The binding file records the fingerprint of the configuration that the cache belongs to; each
  // preparation compares it with the current one.
  const std::string cache = homePath("models_cache.json"), binding = homePath(".models_cache_config.sha256");

  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  EXPECT_EQ(Text(cache), "shared cache");
  const std::string bound = Text(binding);

  // Codex rewrites its cache; the same configuration keeps it.
  Put(cache, "codex's own cache");
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  EXPECT_EQ(Text(cache), "codex's own cache");
  EXPECT_EQ(Text(binding), bound);

  // A changed configuration discards it, and an existing home gets no new copy.
  Put(sharedPath("config.json"), "{}");
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  // The shared cache still exists at this point. It is copied only when the home is first made, so
  // the discarded cache is not refilled from it.
  EXPECT_FALSE(Exists(cache));
  EXPECT_NE(Text(binding), bound);

  // A binding that is not a file counts as none.
  Put(cache, "again");
  // Puts a directory where the binding was. It cannot be read as a fingerprint, so the cache
  // cannot be matched to the configuration and has to go, and a proper binding file must replace
  // the directory.
  ASSERT_EQ(::unlink(binding.c_str()), 0);
  ASSERT_FALSE(MkdirAll(binding, 0755));
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, linuxOpts()));
  EXPECT_FALSE(Exists(cache));
  EXPECT_EQ(Text(binding).size(), 65u);

  // The fingerprint covers both files and the catalogue they name.
  auto before = codexModelsCacheConfigFingerprint(shared);
  Put(sharedPath("cat.json"), "1");
  Put(sharedPath("config.toml"), "model_catalog_json = \"cat.json\"\n");
  auto withCatalog = codexModelsCacheConfigFingerprint(shared);
  // config.toml is untouched and only the catalogue's content changes, so a fingerprint over the
  // path alone would miss it.
  Put(sharedPath("cat.json"), "2");
  auto changedCatalog = codexModelsCacheConfigFingerprint(shared);
  // Each result may hold an error instead of a value, so all three are checked before they are
  // dereferenced.
  ASSERT_TRUE(before && withCatalog && changedCatalog);
  EXPECT_NE(*before, *withCatalog);
  EXPECT_NE(*withCatalog, *changedCatalog);
}

TEST(CodexTaskHome, OnlyLinuxGetsATaskHome) {
  testsupport::TempHome tmp;
  struct Case {
    std::string root, goos, version;
    bool home;
  };
  // Each case has its own root, so no directory made by one can be mistaken for the work of
  // another. An empty root on linux succeeds but yields no home, as there is no place to put one.
  const Case cases[] = {
      {tmp.Join("a"), "darwin", "0.177.3", false}, {tmp.Join("b"), "darwin", "", false},
      {tmp.Join("c"), "linux", "", true},          {tmp.Join("d"), "linux", "0.1.0", true},
      {"", "linux", "", false},                    {tmp.Join("e"), "windows", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.goos + " " + c.version);
    auto r = prepareCodexSandboxHome(c.root, c.goos, c.version, Logger());
    ASSERT_TRUE(r) << r.error().Message();
    if (!c.home) {
      EXPECT_TRUE(r->taskHome.empty());
      EXPECT_TRUE(r->writableRoots.empty());
      continue;
    }
    EXPECT_EQ(r->taskHome, JoinPath(c.root, "home"));
    // The task home is also the one writable root, the same path that linuxOpts hands to the
    // preparation.
    EXPECT_EQ(r->writableRoots, std::vector<std::string>{JoinPath(c.root, "home")});
    EXPECT_EQ(ModeOf(r->taskHome), 0700u);
  }
}

TEST_F(CodexHome, TaskHomeLinksTheUsersCredentials) {
  Put(JoinPath(user, ".gitconfig"), "[user]\n");
  Put(JoinPath(user, ".npmrc"), "x");
  ASSERT_FALSE(MkdirAll(JoinPath(user, "real-ssh"), 0700));
  // The user's .ssh is itself a link. The task's link must name .ssh and not the resolved
  // real-ssh, so that it follows if the user points .ssh elsewhere.
  ASSERT_EQ(::symlink(JoinPath(user, "real-ssh").c_str(), JoinPath(user, ".ssh").c_str()), 0);
  Put(JoinPath(user, ".config/gh/hosts.yml"), "h");
  const std::string task = JoinPath(root, "home");
  // A file already in the task home gives way only when the user has one of that name: .gitconfig
  // is replaced by a link, .netrc stays.
  Put(JoinPath(task, ".gitconfig"), "left by a program");
  Put(JoinPath(task, ".netrc"), "stays: the user has none");

  ASSERT_FALSE(prepareTaskHome(task, log.logger));
  EXPECT_EQ(LinkTarget(JoinPath(task, ".gitconfig")), JoinPath(user, ".gitconfig"));
  EXPECT_EQ(LinkTarget(JoinPath(task, ".npmrc")), JoinPath(user, ".npmrc"));
  EXPECT_EQ(LinkTarget(JoinPath(task, ".ssh")), JoinPath(user, ".ssh"));
  EXPECT_EQ(Text(JoinPath(task, ".netrc")), "stays: the user has none");
  EXPECT_FALSE(Exists(JoinPath(task, ".git-credentials")));
  // .config is a real private directory with links made per tool inside it. Linking it whole would
  // expose all of the user's settings.
  EXPECT_EQ(ModeOf(JoinPath(task, ".config")), 0700u);
  EXPECT_EQ(LinkTarget(JoinPath(task, ".config/gh")), JoinPath(user, ".config/gh"));
  EXPECT_FALSE(Exists(JoinPath(task, ".config/git")));
  // Again: the links stay as they are.
  const auto first = Tree(task);
  ASSERT_FALSE(prepareTaskHome(task, log.logger));
  EXPECT_EQ(Tree(task), first);
}

// The agent's commands run through `bash -lc`, whose system profile sets PATH afresh;
// the task home's profile brings the daemon's directory back to the front.
TEST_F(CodexHome, LoginShellInTheTaskHomeFindsTheDaemon) {
  if (!LookPath("bash")) GTEST_SKIP() << "bash is not installed";
  // The blanks and the apostrophe in the name break a profile that writes the path without proper
  // shell quoting.
  const std::string bin = tmp.Join("daemon dir's bin");
  // The mode has to include the execute bit, since command -v skips files that cannot be run. The
  // script itself is not started.
  Put(JoinPath(bin, "tavix"), "#!/bin/sh\necho fake\n", 0755);
  const std::string task = JoinPath(root, "home");
  ASSERT_FALSE(MkdirAll(task, 0700));
  ASSERT_FALSE(writeTaskHomeProfile(task, bin));
  // The PATH given here lacks the daemon's directory, so the command can be found only through the
  // profile. Setting HOME to the task home is what makes the login shell read that profile.
  auto ran = RunProcess(Context::Background(),
                        ProcessSpec{.program = "bash",
                                    .args = {"-lc", "command -v tavix"},
                                    .env = std::vector<std::string>{"HOME=" + task, "PATH=/usr/bin:/bin"},
                                    .timeout = 30s});
  ASSERT_TRUE(ran) << ran.error().Message();
  // A command that is not found shows up as a non-zero exit code, whereas the check above only
  // proves that the shell could be run.
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  EXPECT_EQ(TrimSpace(ran->out), JoinPath(bin, "tavix"));
  // Rewriting with the same directory leaves the file alone.
  const std::string before = Text(JoinPath(task, ".profile"));
  ASSERT_FALSE(writeTaskHomeProfile(task, bin));
  EXPECT_EQ(Text(JoinPath(task, ".profile")), before);
}

}  // namespace
}  // namespace tavix::execenv
