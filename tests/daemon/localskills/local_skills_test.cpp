// The local skills inventory over a fixture home: what is listed (roots, plugins,
// commands, the depth limit, a link loop, ignored entries, the order), what one import
// carries, and where each cap and refusal bites.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "daemon/localskills/local_skills.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

namespace fs = std::filesystem;

// Builds skill folders, command files and one plugin in a temporary home, then checks what the
// inventory lists and what an import brings back. Each test lays out its files first and then asks
// through a newly built LocalSkills, so a file or variable changed between two calls shows in the
// second. A skill left out of the listing can still give a precise error when imported by key, so
// the two are checked side by side for the caps.
class LocalSkillsTest : public ::testing::Test {
 protected:
  // Takes a path relative to the home and makes its missing parents. A failing ASSERT here returns
  // from this helper only: the failure is recorded, but the calling test runs on.
  void Write(const std::string& rel, const std::string& content) {
    const std::string path = home.Join(rel);
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, content, 0644));
  }
  // The arguments follow symlink's own order, target first. The target may be created after the
  // link, which the listing test relies on for elsewhere/linked.
  void Link(const std::string& target, const std::string& rel) {
    const std::string path = home.Join(rel);
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
  // Front matter is written only when a name or description is given; otherwise the document is
  // just the body, and the inventory has to find a name without it.
  void Skill(const std::string& dir, const std::string& frontName = "", const std::string& desc = "") {
    std::string doc = "# body\n";
    if (!frontName.empty() || !desc.empty()) {
      doc = "---\n" + (frontName.empty() ? "" : "name: " + frontName + "\n") +
            (desc.empty() ? "" : "description: " + desc + "\n") + "---\n" + doc;
    }
    Write(dir + "/SKILL.md", doc);
  }
  // One enabled Claude plugin "tools@market" installed at ~/plug with skills in
  // ./skills and ./extra.
  void Plugin() {
    Write(".claude/settings.json", R"({"enabledPlugins":{"tools@market":true,"off@market":false}})");
    Write(".claude/plugins/installed_plugins.json",
          R"({"plugins":{"tools@market":[{"scope":"local","installPath":")" + home.Join("plug") +
              R"("}],"off@market":[{"scope":"user","installPath":")" + home.Join("off") + R"("}]}})");
    // The manifest's folder adds to the default skills folder and doesn't replace it: both
    // tools:lint from skills and tools:fmt from extra are expected.
    Write("plug/.claude-plugin/plugin.json", R"({"name":"tools","skills":"./extra"})");
    Skill("plug/skills/lint");
    Skill("plug/extra/fmt");
    Skill("off/skills/never");
  }

  LocalSkills Inventory() { return LocalSkills(LocalSkillsDeps{home.env}); }

  // Missing items come back as an empty vector, so an unsupported provider and a supported one
  // with no skills look the same here. Tests that must tell them apart read the result itself.
  std::vector<std::string> Keys(const std::string& provider) {
    auto r = Inventory().listRuntimeLocalSkills(provider);
    EXPECT_FALSE(r.err) << r.err.Message();
    std::vector<std::string> keys;
    for (const auto& s : r.items.value_or(std::vector<runtimeLocalSkillSummary>{})) keys.push_back(s.Key);
    return keys;
  }

  testsupport::TempHome home;
};

TEST_F(LocalSkillsTest, ListingOverAFixtureTree) {
  Skill(".claude/skills/pdf", "PDF tools", "Reads PDFs");
  // Same key as the skill before it. The provider's own folder wins, so this entry must neither
  // replace nor double it.
  Skill(".agents/skills/pdf", "shadowed");
  Skill(".agents/skills/shared");
  Skill(".claude/skills/Zeta");
  Skill(".claude/skills/alpha/inner");  // nested in a plain folder: found
  Skill(".claude/skills/outer");
  Skill(".claude/skills/outer/nested");  // below a skill: not a skill of its own
  Skill(".claude/skills/.hidden/secret");
  // License names are skipped for folders too, with case ignored and with or without an extension,
  // so neither x nor y is listed.
  Skill(".claude/skills/LICENSE/x");
  Skill(".claude/skills/License.txt/y");
  Skill(".claude/skills/a/b/c/d/five");    // five levels below the root
  Skill(".claude/skills/a/b/c/d/e/six");   // six: past the depth limit
  Link(home.Join(".claude/skills"), ".claude/skills/alpha/loop");  // a cycle of links
  Link(home.Join("elsewhere/linked"), ".claude/skills/via-link");  // out of the folder: no skill
  Skill("elsewhere/linked");
  Link(home.Join("elsewhere/linked/SKILL.md"), ".claude/skills/doc-out/SKILL.md");  // its document out
  Write(".claude/skills/pdf/notes.md", "n");
  // None of the entries from here to the link counts: pdf's file_count is 2, for SKILL.md and
  // notes.md.
  Write(".claude/skills/pdf/.DS_Store", "x");
  Write(".claude/skills/pdf/node_modules/dep.md", "x");
  Write(".claude/skills/pdf/LICENSE", "x");
  Write(".claude/skills/pdf/image.png", "x");
  Link(home.Join("elsewhere/linked/SKILL.md"), ".claude/skills/pdf/linked.md");
  Plugin();
  Write(".claude/commands/git/commit.md", "Commit the staged work.\n");
  Write(".claude/commands/review.MD", "---\nname: Review it\ndescription: Looks\n---\nbody\n");
  Write(".claude/commands/.hidden.md", "x");
  Write(".claude/commands/.dir/inside.md", "x");  // hidden directories are entered
  Write(".claude/commands/notes.txt", "x");
  Write("outside/escape.md", "secret");
  Link(home.Join("outside/escape.md"), ".claude/commands/escape.md");
  Link(home.Join("outside"), ".claude/commands/outdir");
  // 1048577 bytes is 1024 * 1024 + 1; the file is left out without an error for the listing as a
  // whole.
  Write(".claude/commands/big.md", std::string(1048577, 'x'));

  auto r = Inventory().listRuntimeLocalSkills("claude");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.supported);
  std::vector<std::string> keys;
  for (const auto& s : *r.items) keys.push_back(s.Key);
  // Keys are ordered by byte value across all roots: "Zeta" comes first because capitals sort
  // before small letters, and "a/b/c/d/five" precedes "alpha/inner" because "/" sorts before "l".
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "a/b/c/d/five", "alpha/inner", "commands/.dir/inside.md",
                                            "commands/git/commit.md", "commands/review.MD", "outer", "pdf",
                                            "shared", "tools:fmt", "tools:lint"}));

  // Gives the whole entry as JSON, so the comparisons also pin the field order and which fields
  // are absent. An unknown key gives an empty string, which fails the comparison.
  auto find = [&](const std::string& key) {
    for (const auto& s : *r.items)
      if (s.Key == key) return OrderedJson(s).dump();
    return std::string();
  };
  EXPECT_EQ(find("pdf"),
            R"({"key":"pdf","name":"PDF tools","description":"Reads PDFs","source_path":"~/.claude/skills/pdf",)"
            R"("provider":"claude","root":"provider","file_count":2})");
  EXPECT_EQ(find("shared"),
            R"({"key":"shared","name":"shared","source_path":"~/.agents/skills/shared","provider":"claude",)"
            R"("root":"universal","file_count":1})");
  EXPECT_EQ(find("tools:lint"),
            R"({"key":"tools:lint","name":"tools:lint","source_path":"~/plug/skills/lint","provider":"claude",)"
            R"("root":"plugin","plugin":"tools@market","file_count":1})");
  // A command takes its name from the file name without folder or extension, and carries no root
  // field.
  EXPECT_EQ(find("commands/git/commit.md"),
            R"({"key":"commands/git/commit.md","name":"commit","source_path":"~/.claude/commands/git/commit.md",)"
            R"("provider":"claude","file_count":1})");
  EXPECT_EQ(find("commands/review.MD"),
            R"({"key":"commands/review.MD","name":"Review it","description":"Looks",)"
            R"("source_path":"~/.claude/commands/review.MD","provider":"claude","file_count":1})");

  // The same tree for codebuddy: no plugins, no commands, its own folder only.
  Skill(".codebuddy/skills/buddy");
  // The pdf here is the one in .agents/skills: were .claude/skills read for this provider, Zeta
  // and outer would appear too.
  EXPECT_EQ(Keys("codebuddy"), (std::vector<std::string>{"buddy", "pdf", "shared"}));
}

TEST_F(LocalSkillsTest, ProvidersAndTheirFolders) {
  Skill(".grok/skills/same", "from grok");
  Skill(".claude/skills/same", "from claude");
  Skill(".ziverer/workspace/skills/w");
  Skill(".ziverer/skills/s");
  testsupport::TempHome other;  // a Codex home outside the user's home
  fs::create_directories(other.Join("skills/cx"));
  ASSERT_FALSE(WriteFileAtomic(other.Join("skills/cx/SKILL.md"), "x", 0644));

  // The padding must be trimmed before the path is used. As this folder lies outside the user's
  // home, its source path stays whole, with no "~" in front.
  home.env.Set("CODEX_HOME", "  " + other.Path() + " ");
  auto codex = Inventory().listRuntimeLocalSkills("codex");
  ASSERT_TRUE(codex.items && codex.items->size() == 1);
  EXPECT_EQ((*codex.items)[0].SourcePath, other.Path() + "/skills/cx");
  // A value of blanks counts as unset, so the lookup falls back to .codex under the home.
  home.env.Set("CODEX_HOME", "   ");
  Skill(".codex/skills/own");
  EXPECT_EQ(Keys("codex"), (std::vector<std::string>{"own"}));

  auto grok = Inventory().listRuntimeLocalSkills("grok");
  ASSERT_TRUE(grok.items && grok.items->size() == 1);
  EXPECT_EQ((*grok.items)[0].Name, "from grok");
  EXPECT_EQ(Keys("ziverer"), Keys("vazazodiv"));
  EXPECT_EQ(Keys("vazazodiv"), (std::vector<std::string>{"s", "w"}));
  EXPECT_EQ(Keys("kiro"), std::vector<std::string>{});  // supported, nothing there

  // Names match exactly, so "Claude" with a capital is not recognised either. Being unsupported is
  // not an error; it shows as supported being false with no items at all.
  for (const std::string provider : {"mmx", "qoderclicn", "Claude", ""}) {
    auto list = Inventory().listRuntimeLocalSkills(provider);
    EXPECT_FALSE(list.supported) << provider;
    EXPECT_FALSE(list.items.has_value()) << provider;
    EXPECT_FALSE(list.err) << provider;
    auto load = Inventory().loadRuntimeLocalSkillBundle(provider, "same");
    EXPECT_FALSE(load.supported) << provider;
    EXPECT_FALSE(load.err) << provider;
  }

  testsupport::TempHome homeless;
  // Without HOME the folders can't be resolved, so an error is set here, unlike for the
  // unsupported providers above.
  homeless.env.Unset("HOME");
  auto none = LocalSkills(LocalSkillsDeps{homeless.env}).listRuntimeLocalSkills("claude");
  EXPECT_FALSE(none.supported);
  EXPECT_EQ(none.err.Message(), "resolve user home: $HOME is not defined");
}

TEST_F(LocalSkillsTest, ImportCarriesTheSkillAndItsEligibleFiles) {
  Skill(".claude/skills/pdf", "PDF tools", "Reads PDFs");
  Write(".claude/skills/pdf/scripts/run.sh", "echo run\n");
  Write(".claude/skills/pdf/notes.md", "notes\n");
  Write(".claude/skills/pdf/.DS_Store", "x");
  Write(".claude/skills/pdf/.env", "SECRET=1");
  Write(".claude/skills/pdf/node_modules/dep.md", "x");
  Write(".claude/skills/pdf/.git/config", "x");
  Write(".claude/skills/pdf/LICENSE.txt", "x");
  Write(".claude/skills/pdf/logo.png", "x");
  // Far below the 8 MiB total, so its absence from the bundle shows that a single big file is
  // dropped and doesn't fail the import.
  Write(".claude/skills/pdf/big.txt", std::string(2 * 1048576, 'b'));
  Write("outside/secret.txt", "secret");
  Link(home.Join("outside/secret.txt"), ".claude/skills/pdf/secret.txt");
  Link(home.Join("outside"), ".claude/skills/pdf/outdir");
  Plugin();

  // The key is trimmed and cleaned as a path first: "  ./pdf/ " becomes "pdf".
  auto r = Inventory().loadRuntimeLocalSkillBundle("claude", "  ./pdf/ ");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.bundle);
  // The content is the whole document, front matter included. SKILL.md isn't repeated in files,
  // which are sorted by path.
  EXPECT_EQ(OrderedJson(*r.bundle).dump(),
            R"({"name":"PDF tools","description":"Reads PDFs","content":"---\nname: PDF tools\ndescription: )"
            R"(Reads PDFs\n---\n# body\n","source_path":"~/.claude/skills/pdf","provider":"claude","files":[)"
            R"({"path":"notes.md","content":"notes\n"},{"path":"scripts/run.sh","content":"echo run\n"}]})");

  auto plugin = Inventory().loadRuntimeLocalSkillBundle("claude", "tools:fmt");
  ASSERT_TRUE(plugin.bundle) << plugin.err.Message();
  EXPECT_EQ(plugin.bundle->Name, "tools:fmt");
  EXPECT_EQ(plugin.bundle->SourcePath, "~/plug/extra/fmt");

  Write(".claude/commands/git/commit.md", "Commit the staged work.\n");
  Skill(".claude/skills/commands/git/commit.md");  // a skill folder of that name is never consulted
  auto cmd = Inventory().loadRuntimeLocalSkillBundle("claude", "commands/git/commit.md");
  ASSERT_TRUE(cmd.bundle) << cmd.err.Message();
  // A command has no supporting files, so the files field is left out of the JSON altogether.
  EXPECT_EQ(OrderedJson(*cmd.bundle).dump(),
            R"({"name":"commit","content":"Commit the staged work.\n",)"
            R"("source_path":"~/.claude/commands/git/commit.md","provider":"claude"})");
}

TEST_F(LocalSkillsTest, RefusedKeysAndCommands) {
  Skill(".claude/skills/pdf");
  Plugin();
  Write("outside/escape.md", "secret");
  Write("outside/SKILL.md", "x");
  Link(home.Join("outside/escape.md"), ".claude/commands/escape.md");
  Link(home.Join("outside"), ".claude/commands/outdir");
  Write(".claude/commands/.hidden.md", "x");
  Write(".claude/commands/notes.txt", "x");
  Write(".claude/commands/tool.png.md", "x");
  Write(".claude/commands/big.md", std::string(1048577, 'x'));
  Write("inside.md", "x");
  Link(home.Join(".claude/commands/tool.png.md"), ".claude/commands/alias.md");
  Write(".ssh/id_rsa", "PRIVATE KEY");
  Write(".ssh/SKILL.md", "planted");
  Link(home.Join(".ssh"), ".claude/skills/linkout");
  Link(home.Join(".ssh/id_rsa"), ".claude/skills/doc-out/SKILL.md");

  struct Case {
    std::string key, error;
  };
  // Keys are checked for shape before lookup. "a/../../x" cleans to "../x" and climbs out; "..pdf"
  // is refused as well, though it is one plain name. "tools:../pdf" passes the shape check and is
  // then simply not found.
  for (const Case& c : std::vector<Case>{
           {"", "skill key is required"},
           {"  \t", "skill key is required"},
           {".", "invalid skill key"},
           {"/etc", "invalid skill key"},
           {"../x", "invalid skill key"},
           {"a/../../x", "invalid skill key"},
           {"..pdf", "invalid skill key"},
           {"missing", "local skill not found"},
           {"tools:../pdf", "local skill not found"},
           {"tools:", "local skill not found"},
           {"commands/nope.md", "local skill not found"},
           {"commands/escape.md", "local skill not found"},       // a link out of the folder
           {"commands/outdir/escape.md", "local skill not found"},  // a directory link out of it
           {"commands/.hidden.md", "local skill not found"},
           {"commands/notes.txt", "local skill not found"},
           {"commands/big.md", "local skill not found"},
           {"commands/git", "local skill not found"},
           // A skill directory linked out of the skills folder (here to a folder of
           // secrets with a planted SKILL.md), or a SKILL.md linked out of its skill.
           {"linkout", "local skill \"linkout\" lies outside its skills folder"},
           {"doc-out", "SKILL.md links out of its skill directory"},
       }) {
    auto r = Inventory().loadRuntimeLocalSkillBundle("claude", c.key);
    // A refused key still reports the provider as supported, so a bad key can be told from an
    // unknown provider.
    EXPECT_TRUE(r.supported) << c.key;
    EXPECT_FALSE(r.bundle) << c.key;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.error) << c.key;
  }
  // A link inside the folder is followed.
  auto alias = Inventory().loadRuntimeLocalSkillBundle("claude", "commands/alias.md");
  EXPECT_TRUE(alias.bundle) << alias.err.Message();
}

TEST_F(LocalSkillsTest, CapsLeaveASkillOutOfTheListingAndFailItsImport) {
  const std::int64_t mib = 1048576;
  struct Case {
    std::string name;
    // Writes the case's files into the folder it is given. The lambdas capture mib by reference
    // and use the fixture, so they must run inside this test.
    std::function<void(const std::string& dir)> fill;
    std::string importError;  // empty: listed and imported
    std::size_t files = 0;
  };
  std::vector<Case> cases = {
      {"doc-at-limit",
       [&](const std::string& d) { Write(d + "/SKILL.md", std::string(mib, 'd')); }, "", 0},
      {"doc-over-limit",
       [&](const std::string& d) { Write(d + "/SKILL.md", std::string(mib + 1, 'd')); },
       "SKILL.md exceeds 1048576 bytes"},
      {"files-at-limit",
       [&](const std::string& d) {
         Skill(d);
         // Starting at 1000 keeps the names the same length: f1000.md to f1127.md, 128 files
         // besides SKILL.md.
         for (int i = 0; i < 128; ++i) Write(d + "/f" + std::to_string(1000 + i) + ".md", "x");
       },
       "", 128},
      {"files-over-limit",
       [&](const std::string& d) {
         Skill(d);
         for (int i = 0; i < 129; ++i) Write(d + "/f" + std::to_string(1000 + i) + ".md", "x");
       },
       "local skill exceeds 128 files"},
      {"bytes-at-limit",
       [&](const std::string& d) {
         Skill(d);
         // 8 * 1048576 = 8388608, exactly the total cap. SKILL.md must not count towards it, or
         // its 7 bytes would push this case over.
         for (int i = 0; i < 8; ++i) Write(d + "/part" + std::to_string(i) + ".txt", std::string(mib, 'p'));
       },
       "", 8},
      {"bytes-over-limit",
       [&](const std::string& d) {
         Skill(d);
         for (int i = 0; i < 8; ++i) Write(d + "/part" + std::to_string(i) + ".txt", std::string(mib, 'p'));
         Write(d + "/one.txt", "1");
       },
       "local skill exceeds 8388608 bytes in total"},
      {"one-big-file",
       [&](const std::string& d) {
         Skill(d);
         // A file past the single-file limit is ignored, so the skill is still listed, with a file
         // count of 1.
         Write(d + "/huge.txt", std::string(2 * mib, 'h'));
       },
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ".claude/skills/" + c.name;
    c.fill(dir);
    auto list = Inventory().listRuntimeLocalSkills("claude");
    ASSERT_TRUE(list.items);
    auto it = std::find_if(list.items->begin(), list.items->end(), [&](const auto& s) { return s.Key == c.name; });
    auto load = Inventory().loadRuntimeLocalSkillBundle("claude", c.name);
    if (c.importError.empty()) {
      ASSERT_NE(it, list.items->end());
      // FileCount includes SKILL.md but the bundle's Files doesn't: 128 extra files are listed as
      // 129.
      EXPECT_EQ(it->FileCount, static_cast<std::int64_t>(c.files) + 1);
      ASSERT_TRUE(load.bundle) << load.err.Message();
      EXPECT_EQ(load.bundle->Files.size(), c.files);
    } else {
      // The listing drops an over-limit skill without a word; the import is where the reason
      // appears.
      EXPECT_EQ(it, list.items->end());
      EXPECT_EQ(load.err ? load.err.Message() : "", c.importError);
    }
    fs::remove_all(home.Join(dir));  // keeps the fixture's disk use to one case
  }
}

}  // namespace
}  // namespace tavix::daemon
