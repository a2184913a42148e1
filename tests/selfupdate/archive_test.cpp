#include "selfupdate/archive.h"

#include <gtest/gtest.h>

#include "selfupdate/archive_kit.h"

namespace tavix::selfupdate {
namespace {

using testing::MakeTarGz;
using testing::TarEntry;

TEST(ExtractBinaryTest, TakesTheFirstRegularFileNamedTavixInAnyDirectory) {
  std::string archive = MakeTarGz({TarEntry::Dir("dist"), TarEntry::File("dist/tavix.sig", "sig"),
                                   TarEntry::File("dist/tavix", "new build"), TarEntry::File("tavix", "second")});
  auto got = extractBinaryFromTarGz(archive, "tavix");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "new build");
}

TEST(ExtractBinaryTest, FailuresNameWhatWasWrong) {
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  } cases[] = {
      {"only a directory named tavix", MakeTarGz({TarEntry::Dir("tavix"), TarEntry::File("README", "x")}),
       "binary \"tavix\" not found in archive"},
      {"a link named tavix is no file", MakeTarGz({TarEntry::File("bin/real", "x"), TarEntry::Symlink("tavix", "bin/real")}),
       "binary \"tavix\" not found in archive"},
      {"not gzip", "plain text that is not an archive", "gzip reader: gzip: invalid header"},
      {"gzip of garbage", MakeTarGz({TarEntry::File("tavix", "x")}).substr(0, 30), "read tar: "},
  };
  for (const Case& c : cases) {
    auto got = extractBinaryFromTarGz(c.archive, "tavix");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message().rfind(c.message, 0), 0u) << c.name << ": " << got.error().Message();
  }
}

TEST(ExtractBinaryTest, EntriesThatWouldLandOutsideTheUnpackDirectoryRefuseTheArchive) {
  struct Case {
    TarEntry entry;
    std::string message;
  } cases[] = {
      {TarEntry::File("../tavix", "evil"), "unsafe archive entry \"../tavix\": path leaves the archive"},
      {TarEntry::File("dist/../../tavix", "evil"), "unsafe archive entry \"dist/../../tavix\": path leaves the archive"},
      {TarEntry::File("/usr/local/bin/tavix", "evil"), "unsafe archive entry \"/usr/local/bin/tavix\": absolute path"},
      {TarEntry::Symlink("dist/lib", "/etc"), "unsafe archive entry \"dist/lib\": link to \"/etc\" leaves the archive"},
      {TarEntry::Symlink("dist/up", "../../home"),
       "unsafe archive entry \"dist/up\": link to \"../../home\" leaves the archive"},
      {TarEntry::Hardlink("dist/h", "../outside"),
       "unsafe archive entry \"dist/h\": hard link to \"../outside\" leaves the archive"},
  };
  for (const Case& c : cases) {
    // The hostile entry comes after the binary: the whole archive is still refused.
    std::string archive = MakeTarGz({TarEntry::File("dist/tavix", "good"), c.entry});
    auto got = extractBinaryFromTarGz(archive, "tavix");
    ASSERT_FALSE(got) << c.entry.path;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ExtractBinaryTest, LinksAndDotDotThatStayInsideAreFine) {
  std::string archive = MakeTarGz({TarEntry::File("a/../dist/tavix", "good"), TarEntry::Symlink("dist/sub/l", "../tavix"),
                                   TarEntry::Hardlink("dist/copy", "dist/tavix")});
  auto got = extractBinaryFromTarGz(archive, "tavix");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "good");
}

}  // namespace
}  // namespace tavix::selfupdate
