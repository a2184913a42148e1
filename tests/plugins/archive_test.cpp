/*
 * Builds plugin packages from hand-made tar entries and from real plugin directories, then checks
 * what Extract, Pack, Inspect and ReadManifest accept, write to disk and report. Extraction tests
 * follow one path: entries become a gzipped tar in a temporary home, Extract expands it into an
 * empty directory made beforehand, and the file list, error text or resulting tree is compared.
 * Packing tests start from a valid plugin directory and change it. Error texts are compared in
 * full, so rewording a message in the plugin code breaks these tests.
 */
#include "plugins/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "plugin_fixture.h"
#include "support/temp_home.h"
#include "tar_fixture.h"

namespace tavix::plugins {
namespace {

using testing::BaseManifest;
using testing::Gzip;
using testing::PackageOf;
using testing::TarEntry;
using testing::TarOf;
using testing::TreeOf;
using testing::WriteFile;
using testing::WritePluginDir;

// lstat reads the entry itself and not a link's target. The mask keeps setuid, setgid and sticky
// along with the nine permission bits, so 04711 would not pass for 0711.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each archive is expanded into a fresh directory inside an otherwise empty outer
// directory; a refusal must leave the outer directory as it was.
TEST(PackageExtract, HostileArchivesAreRefusedWithNothingOutside) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string message;
  };
  // A negative size can arrive by two routes, the size field of the entry's header or a pax size
  // record that overrides it. Each has a refusal message of its own, so both are built here.
  TarEntry negative("big");
  negative.rawSize = true;
  negative.size = -1;
  TarEntry paxNegative("big");
  paxNegative.pax = {"size=-5"};
  // Messages quote the name as stored in the archive, while duplicates are found on the normalised
  // name: ./bin/x collides with bin/x but is reported as ./bin/x. Quoting also escapes, so a
  // single backslash in a name is shown doubled. In the symlink case the message names evil and
  // not evil/pwn, which means that expansion ended at the link, before the entry meant to be
  // written through it.
  std::vector<Case> cases = {
      {"traversal", {{"../x", '0', "pwn"}}, "unsafe or duplicate archive path \"../x\""},
      {"nested traversal", {{"a/../../x", '0', "pwn"}}, "unsafe or duplicate archive path \"a/../../x\""},
      {"absolute", {{"/tmp/x", '0', "pwn"}}, "unsafe or duplicate archive path \"/tmp/x\""},
      {"dot dir", {{"./", '5'}}, "unsafe or duplicate archive path \"./\""},
      {"drive", {{"C:x", '0', "pwn"}}, "unsafe or duplicate archive path \"C:x\""},
      {"backslash", {{"a\\b", '0', "pwn"}}, "unsafe or duplicate archive path \"a\\\\b\""},
      {"symlink out then write through it",
       {{"evil", '2', "", 0777, "../"}, {"evil/pwn", '0', "pwn"}},
       "links and special files are not allowed: evil"},
      {"absolute symlink", {{"evil", '2', "", 0777, "/etc"}}, "links and special files are not allowed: evil"},
      {"hard link", {{"a", '0', "x"}, {"h", '1', "", 0644, "a"}}, "links and special files are not allowed: h"},
      {"char device", {{"dev", '3'}}, "links and special files are not allowed: dev"},
      {"block device", {{"dev", '4'}}, "links and special files are not allowed: dev"},
      {"fifo", {{"pipe", '6'}}, "links and special files are not allowed: pipe"},
      {"duplicate", {{"bin/x", '0', "a"}, {"bin/x", '0', "b"}}, "unsafe or duplicate archive path \"bin/x\""},
      {"duplicate with ./", {{"bin/x", '0', "a"}, {"./bin/x", '0', "b"}},
       "unsafe or duplicate archive path \"./bin/x\""},
      {"duplicate dir and file", {{"bin/", '5'}, {"./bin", '0', "b"}}, "unsafe or duplicate archive path \"./bin\""},
      {"negative size", {negative}, "Tar entry has negative size"},
      {"negative pax size", {paxNegative}, "Tar size attribute is negative"},
  };
  for (const Case& c : cases) {
    testsupport::TempHome tmp;
    std::string fresh = tmp.Join("fresh");
    ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
    std::string pkgPath = tmp.Join("pkg.tar.gz");
    testing::WriteBytes(pkgPath, Gzip(TarOf(c.entries)));
    // The baseline is taken once the package and the empty target exist, so whatever appears later
    // outside the target was made by Extract.
    auto before = TreeOf(tmp.Path());
    auto files = Extract(pkgPath, fresh);
    ASSERT_FALSE(files) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(files.error().Message(), c.message) << c.what;
    }
    std::set<std::string> outside;
    for (const std::string& p : TreeOf(tmp.Path())) {
      if (p != "fresh" && p.rfind("fresh/", 0) != 0) outside.insert(p);
    }
    std::set<std::string> beforeOutside;
    for (const std::string& p : before) {
      if (p != "fresh" && p.rfind("fresh/", 0) != 0) beforeOutside.insert(p);
    }
    EXPECT_EQ(outside, beforeOutside) << c.what;
    // Nothing in the fresh directory is anything but a directory or a regular file.
    for (const std::string& p : TreeOf(fresh)) {
      struct stat st {};
      ASSERT_EQ(::lstat(JoinPath(fresh, p).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << c.what << ": " << p;
    }
  }
}

TEST(PackageExtract, NormalisesNamesAndKeepsOnlyExecuteBits) {
  testsupport::TempHome tmp;
  std::string fresh = tmp.Join("fresh");
  ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
  std::string pkgPath = tmp.Join("pkg.tar.gz");
  // File modes lose all but their execute bits, and owner read and write are then granted: 04755
  // keeps 0111 and becomes 0711, without setuid, while 0644 and 0666 keep nothing and become 0600.
  testing::WriteBytes(pkgPath, Gzip(TarOf({{"./provider.json", '0', "{}", 0644},
                                           {"./bin/", '5', "", 0755},
                                           {"bin/tool", '0', "#!/bin/sh\n", 04755},
                                           {"deep/er/file", '0', "x", 0666}})));
  // The umask belongs to the whole process. It is fixed so that the modes do not depend on who
  // runs the test, and restored before the next assertion, which could leave the function early.
  mode_t old = ::umask(022);
  auto files = Extract(pkgPath, fresh);
  ::umask(old);
  ASSERT_TRUE(files) << files.error().Message();
  // The list holds regular files in archive order with a leading ./ removed; the bin/ entry is
  // created on disk but not listed.
  EXPECT_EQ(*files, (std::vector<std::string>{"provider.json", "bin/tool", "deep/er/file"}));
  EXPECT_EQ(modeOf(JoinPath(fresh, "provider.json")), 0600u);
  EXPECT_EQ(modeOf(JoinPath(fresh, "bin/tool")), 0711u);
  EXPECT_EQ(modeOf(JoinPath(fresh, "deep/er/file")), 0600u);
  EXPECT_EQ(modeOf(JoinPath(fresh, "bin")), 0755u);
}

TEST(PackageExtract, EntryLimitIsTwentyThousandNames) {
  std::vector<TarEntry> entries;
  for (int i = 0; i < 20000; ++i) entries.push_back({"d" + std::to_string(i), '5'});
  // The entries vector outlives the loop, so the second archive is the first one plus a single
  // name: 20000 names expand and 20001 are refused.
  for (bool over : {false, true}) {
    if (over) entries.push_back({"one-more", '5'});
    testsupport::TempHome tmp;
    std::string fresh = tmp.Join("fresh");
    ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
    std::string pkgPath = tmp.Join("pkg.tar.gz");
    testing::WriteBytes(pkgPath, Gzip(TarOf(entries)));
    auto files = Extract(pkgPath, fresh);
    if (over) {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().Message(), "archive expansion limit exceeded");
      EXPECT_FALSE(PathExists(JoinPath(fresh, "one-more")));
    } else {
      ASSERT_TRUE(files) << files.error().Message();
    }
  }
}

// Paths are bounded in depth and length, and the directories that entries only imply
// count towards the entry limit: a small archive cannot make a huge tree.
TEST(PackageExtract, PathsAndTheDirectoriesTheyImplyAreBounded) {
  auto levels = [](int n, const std::string& elem) {
    std::string p = elem;
    for (int i = 1; i < n; ++i) p += "/" + elem;
    return p;
  };
  std::vector<TarEntry> implied;  // 400 files, each 60 levels deep in a tree of its own
  // Each path is a tree name, 58 directories and a file, so one entry implies 59 directories. 400
  // entries are far below the limit of 20000, but 400 * 59 = 23600 directories are above it. The
  // pax path replaces the header name x, whose field holds no more than 100 bytes.
  for (int i = 0; i < 400; ++i) {
    TarEntry e("x");
    e.pax = {"path=t" + std::to_string(i) + "/" + levels(58, "d") + "/f"};
    e.data = "x";
    implied.push_back(e);
  }
  TarEntry deep("x");
  deep.pax = {"path=" + levels(65, "d")};
  TarEntry atDepth("x");
  atDepth.pax = {"path=" + levels(64, "d")};
  // Five elements of 210 bytes with four slashes make 1054 bytes at a depth of only five, so the
  // length bound alone refuses it. The 65-level path is only 129 bytes long and meets the depth
  // bound alone.
  TarEntry longName("x");
  longName.pax = {"path=" + levels(5, std::string(210, 'n'))};
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string message;  // "" when it expands
  };
  const std::string bounds = " exceeds 64 levels or 1024 bytes";
  // The message shows the first 64 bytes of the path followed by dots: 32 letters d, the 31
  // slashes between them and one after make 64 bytes.
  const std::vector<Case> cases = {
      {"65 levels", {deep}, "archive path \"" + levels(32, "d") + "/...\"" + bounds},
      {"1054 bytes", {longName}, "archive path \"" + std::string(64, 'n') + "...\"" + bounds},
      {"23,600 implied directories", implied, "archive expansion limit exceeded"},
      {"64 levels", {atDepth}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempHome tmp;
    std::string fresh = tmp.Join("fresh");
    ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
    std::string pkgPath = tmp.Join("pkg.tar.gz");
    testing::WriteBytes(pkgPath, Gzip(TarOf(c.entries)));
    auto files = Extract(pkgPath, fresh);
    EXPECT_EQ(files ? "" : files.error().Message(), c.message);
    // This holds for refused archives too: what was expanded before the refusal must stay within
    // the limit.
    EXPECT_LE(TreeOf(fresh).size(), static_cast<std::size_t>(kMaxArchiveEntries));
  }
}

// An expansion stops between entries when its context ends, and an inspection then
// leaves no temporary directory behind.
TEST(PackageExtract, StopsWhenTheContextEnds) {
  testsupport::TempHome tmp;
  std::string dir = tmp.Join("plugin");
  WritePluginDir(dir, BaseManifest());
  auto pkg = testing::PackDir(dir);
  std::string fresh = tmp.Join("fresh");
  ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the result certain: the context is seen as ended before the
  // first entry, so the target stays empty.
  cancel();
  auto files = Extract(pkg.Path(), fresh, ctx);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "expand package: context canceled");
  EXPECT_TRUE(TreeOf(fresh).empty());
  auto inspected = Inspect(pkg.Path(), ctx);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().Message(), "expand package: context canceled");
}

TEST(PackagePack, PacksWhatAPluginNeedsAndGnuTarReadsIt) {
  testsupport::TempHome tmp;
  std::string dir = tmp.Join("plugin");
  WritePluginDir(dir, BaseManifest());
  WriteFile(JoinPath(dir, ".git/config"), "x");
  WriteFile(JoinPath(dir, "lib/__pycache__/m.pyc"), "x");
  // Exclusion depends on the kind of entry as well as its name: the .git directory is left out, a
  // regular file called .git is kept.
  WriteFile(JoinPath(dir, "lib/.git"), "a file named .git is packed");
  WriteFile(JoinPath(dir, ".envrc"), "packed");
  // With lib/ in front the name is 124 bytes, more than the 100-byte name field of a tar header,
  // so it tests an encoding of long names that GNU tar must understand.
  WriteFile(JoinPath(dir, "lib/" + std::string(120, 'n')), "long name");
  auto pkg = testing::PackDir(dir);
  auto listing = RunProcess(Context::Background(), ProcessSpec{"tar", {"-tzf", pkg.Path()}});
  ASSERT_TRUE(listing) << listing.error().Message();
  ASSERT_TRUE(listing->Success()) << listing->err;
  EXPECT_EQ(listing->out, ".envrc\nREADME.md\nadapter\nlib/\nlib/.git\nlib/" + std::string(120, 'n') +
                              "\nprovider.json\n");

  auto inspected = Inspect(pkg.Path());
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Files, (std::vector<std::string>{".envrc", "README.md", "adapter", "lib/.git",
                                                        "lib/" + std::string(120, 'n'), "provider.json"}));
  EXPECT_EQ(inspected->Manifest.Distribution->Readme, "# Test plugin\n");
  EXPECT_EQ(pkg.Digest().size(), 64u);
}

TEST(PackagePack, RefusesEnvironmentFilesLinksAndInvalidManifests) {
  struct Case {
    const char* what;
    void (*setup)(const std::string& dir);
    std::string message;
  } cases[] = {
      {"env file", [](const std::string& d) { WriteFile(JoinPath(d, "sub/.env.local"), "SECRET=1"); },
       "refusing to package environment file sub/.env.local"},
      {"env dir", [](const std::string& d) { WriteFile(JoinPath(d, ".env/x"), "1"); },
       "refusing to package environment file .env"},
      {"symlink", [](const std::string& d) { ASSERT_EQ(::symlink("/etc/passwd", JoinPath(d, "link").c_str()), 0); },
       "only regular files and directories can be packed: link"},
      {"65 levels",
       [](const std::string& d) {
         std::string deep = "d";
         for (int i = 1; i < 65; ++i) deep += "/d";
         WriteFile(JoinPath(d, deep), "x");
       },
       "package path \"d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/...\" "
       "exceeds 64 levels or 1024 bytes"},
      {"invalid manifest",
       [](const std::string& d) {
         Json m = BaseManifest();
         m["version"] = "v1.0.0";
         WriteFile(JoinPath(d, "provider.json"), m.dump());
       },
       "version must be SemVer without a v prefix"},
  };
  for (const Case& c : cases) {
    testsupport::TempHome tmp;
    std::string dir = tmp.Join("plugin");
    WritePluginDir(dir, BaseManifest());
    c.setup(dir);
    std::string out;
    // Pack hands its output to this sink in chunks. An empty Error lets it go on; an Error that
    // tests true is a failure.
    Error err = Pack(dir, [&](std::string_view chunk) {
      out.append(chunk);
      return Error();
    });
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
  }
}

TEST(PackageInspect, NeedsAdapterAndReadme) {
  testsupport::TempHome tmp;
  std::string dir = tmp.Join("plugin");
  WritePluginDir(dir, BaseManifest());
  ASSERT_EQ(::unlink(JoinPath(dir, "README.md").c_str()), 0);
  auto noReadme = testing::PackDir(dir);
  auto got = Inspect(noReadme.Path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "README.md or distribution.readme is required");

  Json m = BaseManifest();
  // README.md is still missing, so an inline readme is needed to leave the absent adapter as the
  // one reason for refusal.
  m["distribution"]["readme"] = "inline";
  m["command"] = "./bin/missing";
  WriteFile(JoinPath(dir, "provider.json"), m.dump());
  auto noAdapter = testing::PackDir(dir);
  got = Inspect(noAdapter.Path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "adapter entry is missing");
}

TEST(PackageManifest, TooLargeManifestIsRefused) {
  testsupport::TempHome tmp;
  std::string path = tmp.Join("provider.json");
  // One byte over the limit. Blank text is no valid JSON either, so the message shows that size is
  // checked before parsing.
  WriteFile(path, std::string(kMaxManifestBytes + 1, ' '));
  auto m = ReadManifest(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "manifest too large");
}

TEST(PackageFileTest, DigestsWhileWritingKeepsModeAndGoesAway) {
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Kept outside the block because the path is needed after pkg is destroyed, when the file must
  // be gone.
  std::string path;
  {
    auto pkg = PackageOf("abc");
    path = pkg.Path();
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(pkg.Size(), 3);
    EXPECT_EQ(pkg.Digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_FALSE(PathExists(path));
}

}  // namespace
}  // namespace tavix::plugins
