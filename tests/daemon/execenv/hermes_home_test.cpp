// The Hermes overlay home: which source a task mirrors, the mirror and its repair,
// the derived config.yaml (comments and order kept) and .env, task-local state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/fs.h"
#include "daemon/execenv/hermes_home.h"
#include "daemon/execenv/provider_steps.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
// The placeholder keeps an unreadable file distinct from an empty one in a comparison.
std::string readFile(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<missing>";
}

TEST(HermesProfile, ResolutionTable) {
  testsupport::TempHome t;
  const std::string root = t.Join("hh");
  // Only "work" exists on disk. The rows for "dev" and "other" resolve all the same, because
  // resolution just sets MustExist and leaves the existence check to the preparation.
  fs::create_directories(root + "/profiles/work");
  // An explicit argument wins over the active_profile file, which is consulted only when none is
  // given. The file's "  Work \n" is trimmed and lower-cased to "work". A given but blank name is
  // an error and does not fall back. Errors leave the home empty and MustExist false.
  struct Case {
    const char* name;
    std::string activeProfile;  // "" for none
    std::string customHome;
    std::string profile;
    bool given;
    std::string wantHome;
    bool wantMust;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"no profile", "", root, "", false, root, false, ""},
      {"active profile lower-cased", "  Work \n", root, "", false, root + "/profiles/work", true, ""},
      {"active default is the root", "default", root, "", false, root, false, ""},
      {"argument wins", "work", root, "dev", true, root + "/profiles/dev", true, ""},
      {"home inside profiles is the source", "work", root + "/profiles/other", "", false, root + "/profiles/other",
       true, ""},
      {"DEFAULT given", "", root, "DEFAULT", true, root, false, ""},
      {"dash first", "", root, "-x", true, "", false, "invalid hermes profile name \"-x\""},
      {"too long", "", root, std::string(65, 'a'), true, "", false,
       "invalid hermes profile name \"" + std::string(65, 'a') + "\""},
      {"reserved", "", root, "Root", true, "", false, "hermes profile name \"root\" is reserved"},
      {"empty", "", root, " ", true, "", false, "hermes profile name cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is shared by all rows, so a file left by an earlier row must be removed or it would
    // choose the profile for this one.
    if (c.activeProfile.empty()) {
      fs::remove(root + "/active_profile");
    } else {
      writeFile(root + "/active_profile", c.activeProfile);
    }
    HermesProfileResolution r = ResolveHermesProfile(c.customHome, c.profile, c.given);
    EXPECT_EQ(r.Err.Message(), c.wantErr);
    EXPECT_EQ(r.SourceHome, c.wantHome);
    EXPECT_EQ(r.MustExist, c.wantMust);
  }
}

class HermesOverlay : public ::testing::Test {
 protected:
  // The source is filled with one entry of each sort, while the overlay is only named: creating it
  // is the preparation's job. Both paths derive from t, which is therefore declared before them.
  HermesOverlay() : source(t.Join("src")), overlay(t.Join("env/hermes-home")) {
    fs::create_directories(source);
    for (const char* name : {"config.yaml", ".env", "active_profile", "state.db", "state.db-wal", "auth.json"}) {
      writeFile(source + "/" + name, "");
    }
    for (const char* dir : {"skills", "memories", "profiles", "sessions"}) fs::create_directories(source + "/" + dir);
  }
  // TASKVAR is passed as task environment and not set in the process, so a path that expands it
  // shows that the task's values are used.
  Error prepare(bool mustExist = false, std::vector<SkillContextForEnv> skills = {}) {
    return prepareHermesHome(overlay, source, mustExist, skills, {{"TASKVAR", "/task"}}, DefaultLogger());
  }
  std::set<std::string> links() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(overlay)) {
      // symlink_status looks at the entry itself, so a link whose target has vanished is still
      // counted.
      if (fs::is_symlink(e.symlink_status())) out.insert(e.path().filename().string());
    }
    return out;
  }
  testsupport::TempHome t;
  std::string source, overlay;
};

TEST_F(HermesOverlay, MirrorsOnlyWhatTheOverlayDoesNotOwnAndRepairsItself) {
  ASSERT_FALSE(prepare()) << "first preparation";
  // Of the ten source entries just these two are linked. Config, .env, the active profile, the
  // state database files, skills, memories and profiles are held back, so a task cannot write
  // through to them by way of the overlay.
  EXPECT_EQ(links(), (std::set<std::string>{"auth.json", "sessions"}));
  EXPECT_EQ(fs::read_symlink(overlay + "/auth.json").string(), source + "/auth.json");
  EXPECT_EQ(readFile(overlay + "/.tavix-task-local-state-v1"), "task-local Hermes state\n");
  // is_directory follows links, but the set above has already shown that memories is not one.
  EXPECT_TRUE(fs::is_directory(overlay + "/memories"));
  struct stat st {};
  ASSERT_EQ(::stat(overlay.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((overlay + "/skills").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "an empty skills directory";

  // The task's own state database stays; a source entry that went goes; a file put in
  // place of a link is replaced by the link again.
  writeFile(overlay + "/state.db", "task state");
  // This leaves the overlay's auth.json link dangling, and the refresh has to clear it away.
  fs::remove(source + "/auth.json");
  writeFile(source + "/new.txt", "n");
  // Removes the link only, not the source directory behind it, so that a plain file can take its
  // place.
  fs::remove(overlay + "/sessions");
  writeFile(overlay + "/sessions", "not a link");
  writeFile(overlay + "/junk", "stale");
  ASSERT_FALSE(prepare()) << "refresh";
  EXPECT_EQ(links(), (std::set<std::string>{"new.txt", "sessions"}));
  EXPECT_FALSE(fs::exists(overlay + "/junk"));
  EXPECT_EQ(readFile(overlay + "/state.db"), "task state");
}

TEST_F(HermesOverlay, LegacyStateGoesOnceAndABadMarkerFails) {
  // State files are placed before the first preparation, with no marker beside them. That makes
  // them legacy and they are deleted, whereas the state written after a marker exists survives a
  // refresh.
  fs::create_directories(overlay);
  writeFile(overlay + "/state.db", "legacy");
  writeFile(overlay + "/state.db-shm", "legacy");
  ASSERT_FALSE(prepare());
  EXPECT_FALSE(fs::exists(overlay + "/state.db"));
  EXPECT_FALSE(fs::exists(overlay + "/state.db-shm"));

  // A directory in the marker's place is neither a valid marker nor an absent one, so the
  // preparation stops instead of treating the state as legacy.
  fs::remove(overlay + "/.tavix-task-local-state-v1");
  fs::create_directories(overlay + "/.tavix-task-local-state-v1");
  Error err = prepare();
  EXPECT_EQ(err.Message(), "prepare task-local state: state marker is not a regular file: " + overlay +
                               "/.tavix-task-local-state-v1");
}

TEST_F(HermesOverlay, MissingSourceHome) {
  fs::remove_all(source);
  // A missing home is tolerated unless a named profile demands it. The derived config then
  // consists of the external skills list alone, still pointing at the source's skills directory.
  ASSERT_FALSE(prepare(false));
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(readFile(overlay + "/config.yaml"), "skills:\n  external_dirs:\n    - \"" + source + "/skills\"\n");
  Error err = prepare(true);
  EXPECT_EQ(err.Message(), "hermes profile home \"" + source +
                               "\" not found (create it with `hermes profile create`)");
}

TEST_F(HermesOverlay, DerivedConfigKeepsCommentsAndOrder) {
  const std::string home = Getenv("HOME");
  // Six entries go in and five come out: "~" becomes HOME, the relative path is joined to the
  // source, $TASKVAR/s becomes /task/s, the unset variable stays as written, and the repeated
  // ~/my-skills is dropped. The source's own skills directory is already listed, so it keeps its
  // position and is not added again.
  writeFile(source + "/config.yaml", R"(# user settings
model:
  default: big   # the usual one
skills:
  # mine
  external_dirs:
    - ~/my-skills
    - rel/dir
    - $TASKVAR/s
    - ${TAVIX_TEST_UNSET_VAR_Q}/x
    - )" + source + R"(/skills
    - ~/my-skills
  other: 1
memory:
  provider: mem0
  size: 3
# trailing comment
)");
  ASSERT_FALSE(prepare());
  const std::string want = R"(# user settings
model:
  default: big   # the usual one
skills:
  # mine
  external_dirs:
    - ")" + (home.empty() ? "~" : home) + R"(/my-skills"
    - ")" + source + R"(/rel/dir"
    - "/task/s"
    - "${TAVIX_TEST_UNSET_VAR_Q}/x"
    - ")" + source + R"(/skills"
  other: 1
memory:
  provider: ""
  size: 3
# trailing comment
)";
  // Without HOME there is nothing to expand "~" to, so the text is not compared and only the file
  // mode is checked.
  if (!home.empty()) {
    EXPECT_EQ(readFile(overlay + "/config.yaml"), want);
  }
  struct stat st {};
  ASSERT_EQ(::stat((overlay + "/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HermesConfig, ShapesTable) {
  const std::vector<std::string> dirs = {"/s/skills"};
  struct Case {
    const char* name;
    std::string source;
    std::string want;  // "" for an error (copied verbatim)
  };
  // A key of the wrong shape is replaced where it stands, as memory is between a and b, while a
  // missing key is appended at the end. List items written at the key's own indent still belong to
  // it, so "- /x" goes and keep stays.
  const std::vector<Case> cases = {
      {"one string external dir is replaced by the list", "skills:\n  external_dirs: /one\n",
       "skills:\n  external_dirs:\n    - \"/s/skills\"\nmemory:\n  provider: \"\"\n"},
      {"memory not a mapping", "a: 1\nmemory: off\nb: 2\n",
       "a: 1\nmemory:\n  provider: \"\"\nb: 2\nskills:\n  external_dirs:\n    - \"/s/skills\"\n"},
      {"sequence items at the key's indent", "skills:\n  external_dirs:\n  - /x\n  keep: 1\nmemory:\n  provider: p\n",
       "skills:\n  external_dirs:\n    - \"/s/skills\"\n  keep: 1\nmemory:\n  provider: \"\"\n"},
      {"empty document", "", ""},
      {"comments only", "# nothing\n", ""},
      {"top-level list", "- a\n- b\n", ""},
      {"not yaml", "a: [\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = deriveHermesConfigText(c.source, dirs);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A single string is read as a list of one. The derivation writes only the directories it is
  // handed, so entries to be kept must already be in that list.
  EXPECT_EQ(existingHermesExternalDirs("skills:\n  external_dirs: /one\n"), (std::vector<std::string>{"/one"}));
}

TEST_F(HermesOverlay, DerivedEnvAndVerbatimConfig) {
  // The plain, spaced and exported assignments are all dropped, and the commented one stays. B=2
  // has no final newline, so one must be added before the overlay's own line or the two would run
  // together.
  writeFile(source + "/.env",
            "A=1\nHERMES_HOME=/old\nHERMES_HOME = /spaced\nexport HERMES_HOME=/exp\n# HERMES_HOME=/commented\nB=2");
  // A list cannot be edited as a mapping, so the config is copied unchanged and the preparation
  // still succeeds.
  writeFile(source + "/config.yaml", "- not\n- a mapping\n");
  ASSERT_FALSE(prepare());
  EXPECT_EQ(readFile(overlay + "/.env"), "A=1\n# HERMES_HOME=/commented\nB=2\nHERMES_HOME='" + overlay + "'\n");
  EXPECT_EQ(readFile(overlay + "/config.yaml"), "- not\n- a mapping\n");
  // "export" is stripped only as a separate word, so here it remains part of the key.
  EXPECT_EQ(dotenvLineKey("exportX=1"), "exportX");
  EXPECT_EQ(dotenvLineKey("=1"), "");
}

TEST_F(HermesOverlay, TaskSkillsReplaceTheSkillsDirectory) {
  SkillContextForEnv skill;
  skill.Name = "Deploy";
  skill.Content = "Deploy things.";
  ASSERT_FALSE(prepare(false, {skill}));
  bool found = false;
  // Searches the whole tree, so the test does not depend on how a skill's directory is named.
  for (const auto& e : fs::recursive_directory_iterator(overlay + "/skills")) {
    if (e.path().filename() == "SKILL.md") found = true;
  }
  EXPECT_TRUE(found);
  ASSERT_FALSE(prepare(false, {}));
  EXPECT_TRUE(fs::is_empty(overlay + "/skills")) << "rewritten from scratch";
}

}  // namespace
}  // namespace tavix::execenv
