#include "daemon/state/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/uuid.h"
#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::TempHome;
using testsupport::WriteTestFile;

constexpr const char* kLegacyID = "0190f5e2-7b1c-7a3d-8e4f-0123456789ab";
constexpr const char* kOtherID = "01234567-89ab-7def-8123-456789abcdef";

struct FileState {
  ino_t inode = 0;
  mode_t mode = 0;
};

FileState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
}

std::string read(const std::string& path) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data) << path;
  return data.value_or("");
}

// Names of the files in `dir` (temporary leftovers would show here).
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DaemonIdentityTest, FirstStartWritesAVersion7IDThatLaterStartsKeep) {
  TempHome home;
  auto id = EnsureDaemonID(home.env, "", "");
  ASSERT_TRUE(id) << id.error().Message();
  auto parsed = ParseUUID(*id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatUUID(*parsed), *id) << "canonical form";
  EXPECT_EQ((*parsed)[6] >> 4, 7);

  const std::string file = home.Join(".tavix/daemon.id");
  EXPECT_EQ(read(file), *id + "\n");
  const FileState first = stateOf(file);
  EXPECT_EQ(first.mode, 0600u);
  EXPECT_EQ(stateOf(home.Join(".tavix")).mode, 0700u);

  auto again = EnsureDaemonID(home.env, "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(stateOf(file).inode, first.inode) << "not rewritten";
  EXPECT_EQ(listDir(home.Join(".tavix")), std::vector<std::string>{"daemon.id"});
}

TEST(DaemonIdentityTest, WhereTheIDComesFrom) {
  struct Case {
    const char* name;
    std::string profile, configPath;
    const char* current;  // content of daemon.id; nullptr: no file
    const char* legacy;   // content of the legacy file; nullptr: none
    std::string want;     // "" means a fresh id
    bool rewritten;
  };
  const Case cases[] = {
      {"valid id with blanks", "", "", " \n\t0190F5E2-7B1C-7A3D-8E4F-0123456789AB \n\n", nullptr,
       "0190F5E2-7B1C-7A3D-8E4F-0123456789AB", false},
      {"braced id is a UUID too", "", "", "{0190f5e2-7b1c-7a3d-8e4f-0123456789ab}", kOtherID,
       "{0190f5e2-7b1c-7a3d-8e4f-0123456789ab}", false},
      {"legacy inherited as found", "", "", nullptr, "  0190f5e2-7b1c-7a3d-8e4f-0123456789ab\n", kLegacyID, true},
      {"blank file takes the legacy id", "", "", "  \n", kLegacyID, kLegacyID, true},
      {"named profile inherits its own legacy id", "work", "", nullptr, kLegacyID, kLegacyID, true},
      {"invalid legacy id is ignored", "", "", nullptr, "pellumo-host", "", true},
      {"blank file without legacy gets a new id", "", "", "", nullptr, "", true},
      {"explicit config never inherits", "", "cfg/my.json", nullptr, kLegacyID, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string stateDir = !c.configPath.empty() ? home.Join("cfg")
                                 : c.profile.empty()   ? home.Join(".tavix")
                                                       : home.Join(".tavix/profiles/" + c.profile);
    const std::string legacyDir =
        c.profile.empty() ? home.Join(".pellumo") : home.Join(".pellumo/profiles/" + c.profile);
    const std::string file = stateDir + "/daemon.id";
    if (c.current) WriteTestFile(file, c.current, 0644);
    if (c.legacy) WriteTestFile(legacyDir + "/daemon.id", c.legacy);
    std::string configPath = c.configPath.empty() ? "" : home.Join(c.configPath);
    const ino_t before = c.current ? stateOf(file).inode : 0;

    auto id = EnsureDaemonID(home.env, c.profile, configPath);
    ASSERT_TRUE(id) << id.error().Message();
    if (c.want.empty()) {
      EXPECT_TRUE(ParseUUID(*id));
      EXPECT_NE(*id, kLegacyID);
    } else {
      EXPECT_EQ(*id, c.want);
    }
    if (c.rewritten) {
      EXPECT_EQ(read(file), *id + "\n");
      EXPECT_EQ(stateOf(file).mode, 0600u);
    } else {
      EXPECT_EQ(stateOf(file).inode, before);
      EXPECT_EQ(read(file), c.current);
    }
    auto back = ReadDaemonID(home.env, c.profile, configPath);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *id);
  }
}

TEST(DaemonIdentityTest, ACorruptIDFileIsReportedWithItsPathAndLeftAlone) {
  TempHome home;
  const std::string file = WriteTestFile(home.Join(".tavix/daemon.id"), "0190f5e2-7b1c-7a3d\n", 0600);
  WriteTestFile(home.Join(".pellumo/daemon.id"), kLegacyID);
  auto id = EnsureDaemonID(home.env, "", "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "daemon id file " + file +
                                      " is corrupt: invalid UUID length: 18; restore the daemon's id in it, or "
                                      "remove it to register this machine as a new daemon");
  EXPECT_EQ(read(file), "0190f5e2-7b1c-7a3d\n");
  EXPECT_EQ(listDir(home.Join(".tavix")), std::vector<std::string>{"daemon.id"});

  // ReadDaemonID does not judge the content.
  auto raw = ReadDaemonID(home.env, "", "");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "0190f5e2-7b1c-7a3d");
}

TEST(DaemonIdentityTest, AnUnreadableIDFileFailsWithoutWriting) {
  TempHome home;
  WriteTestFile(home.Join(".tavix/daemon.id/x"), "");  // a directory where the file belongs
  auto id = EnsureDaemonID(home.env, "", "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "read daemon id file: read " + home.Join(".tavix/daemon.id") + ": is a directory");
  EXPECT_EQ(listDir(home.Join(".tavix")), std::vector<std::string>{"daemon.id"});
  EXPECT_EQ(ReadDaemonID(home.env, "", "").error().Message(), id.error().Message());

  auto missing = ReadDaemonID(home.env, "other", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  EXPECT_EQ(EnsureDaemonID(Env(), "", "").error().Message(), "resolve profile dir: $HOME is not defined");
}

TEST(DaemonIdentityTest, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  TempHome home;
  // The rename cannot replace a non-empty directory.
  const std::string target = home.Join("state/daemon.id");
  WriteTestFile(target + "/keep", "x");
  Error err = writeDaemonIDFile(target, kLegacyID);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename daemon id file: ", 0), 0u) << err.Message();
  EXPECT_EQ(listDir(home.Join("state")), std::vector<std::string>{"daemon.id"});

  WriteTestFile(home.Join("plain"), "x");
  err = writeDaemonIDFile(home.Join("plain/daemon.id"), kLegacyID);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "create parent directory: mkdir " + home.Join("plain") + ": not a directory");
}

TEST(DaemonIdentityTest, LegacyFileIsReadAndRetired) {
  TempHome home;
  EXPECT_EQ(*LegacyDaemonIDPath(home.env, ""), home.Join(".pellumo/daemon.id"));
  EXPECT_EQ(*LegacyDaemonIDPath(home.env, "work"), home.Join(".pellumo/profiles/work/daemon.id"));
  EXPECT_EQ(LegacyDaemonIDPath(Env(), "").error().Message(),
            "resolve legacy daemon id path: $HOME is not defined");
  EXPECT_EQ(*ReadLegacyDaemonID(home.env, ""), "");

  EXPECT_FALSE(TombstoneLegacyDaemonID(home.env, "")) << "nothing to retire";
  EXPECT_FALSE(PathExists(home.Join(".pellumo")));

  const std::string legacy = home.Join(".pellumo/daemon.id");
  WriteTestFile(legacy + ".merged", "older tombstone");
  WriteTestFile(legacy, "  mac.local \n");
  EXPECT_EQ(*ReadLegacyDaemonID(home.env, ""), "mac.local");
  EXPECT_FALSE(TombstoneLegacyDaemonID(home.env, ""));
  EXPECT_FALSE(PathExists(legacy));
  EXPECT_EQ(read(legacy + ".merged"), "  mac.local \n");
}

TEST(DaemonIdentityTest, LegacyIDsFromTheHostName) {
  struct Case {
    const char* host;
    const char* profile;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           Case{"mac.local", "work", {"mac", "mac.local", "mac-work", "mac.local-work"}},
           Case{"mac", "", {"mac", "mac.local"}},
           Case{" mac.local\n", "", {"mac", "mac.local"}},
           Case{"mac.LOCAL", "", {"mac.LOCAL", "mac.LOCAL.local"}},  // the suffix is exact
           Case{".local", "", {".local"}},  // the empty base name is dropped
           Case{"  ", "work", {}},
       }) {
    EXPECT_EQ(LegacyDaemonIDs(c.host, c.profile), c.want) << "host=" << c.host << " profile=" << c.profile;
  }
}

}  // namespace
}  // namespace tavix::daemon
