/*
 * Checks the rules that decide whether an update is offered: which version strings qualify, how
 * two of them compare, and how a manifest's version is held against the current version or a
 * requested target. The tables pair accepted with refused strings, and run three comparisons on
 * the same pairs to show where they differ.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

#include "selfupdate/manifest.h"

namespace tavix::selfupdate {
namespace {

TEST(VersionTest, WhatIsUpdatable) {
  for (const char* v : {"0.4.5", "v0.4.5", " v0.4.5 ", "0.4.4-3505-g2d328212e", "v0.4.4-3505-g2d328212e",
                        "1.2.3-4-gabc-5-gdef", "v1.2.3-4-gabc-5-gdef"}) {
    EXPECT_TRUE(IsUpdatableVersion(v)) << v;
  }
  // Among the refusals are an uppercase V, uppercase hex, an empty hash, and a number too large
  // for 64 bits.
  for (const char* v : {"0.4.4-3505-g2d328212e-dirty", "v1.2.3-4-gabc-5-gdef-dirty", "1.2", "1.2.3.4", "1.2.x",
                        "V1.2.3", "1.2.3-rc1", "", "dev", "1.2.3-4-gABC", "99999999999999999999.0.0", "1.2.3-4-g",
                        "vv1.2.3"}) {
    EXPECT_FALSE(IsUpdatableVersion(v)) << v;
  }
  EXPECT_TRUE(IsForkVersion("0.4.4-3505-g2d328212e"));
  EXPECT_FALSE(IsForkVersion("0.4.4"));
}

// IsNewerVersion looks at the three numbers only, so 0.4.4-3506 is not newer than 0.4.4-3505.
// IsNewerForkVersion sees 3506 > 3505, but needs a suffix on both sides: 0.4.4-1-gaaa against
// 0.4.4 is newer only for IsNewerUpdatableVersion. Different hashes after equal counts give no
// order.
TEST(VersionTest, Comparisons) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer, newerFork, newerUpdatable;
  } cases[] = {
      {"0.4.4", "0.4.4-3505-g2d328212e", false, false, false},
      {"0.4.5", "0.4.4-3505-g2d328212e", true, false, true},
      {"0.4.4-3506-gaaa", "0.4.4-3505-gbbb", false, true, true},
      {"0.4.4-3505-gaaa", "0.4.4-3505-gbbb", false, false, false},
      {"0.4.4-3505-g1-2-gaa", "0.4.4-3505-g1-1-gbb", false, true, true},
      {"0.4.4-1-gaaa", "0.4.4", false, false, true},
      {"v1.0.0", "0.9.9", true, false, true},
      {"0.10.0", "0.9.0", true, false, true},
      {"1.0.0", "dev", false, false, false},
      {"1.0.0", "1.0.0-dirty", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
    EXPECT_EQ(IsNewerForkVersion(c.latest, c.current), c.newerFork) << c.latest << " vs " << c.current;
    EXPECT_EQ(IsNewerUpdatableVersion(c.latest, c.current), c.newerUpdatable) << c.latest << " vs " << c.current;
  }
}

TEST(VersionTest, ShouldUpdateAndTargetCheck) {
  EXPECT_EQ(ShouldUpdate("0.1.0", nullptr).error().Message(), "nil manifest");
  UpdateManifest m;
  m.Version = "v0.2.0";
  EXPECT_TRUE(ShouldUpdate("0.1.0", &m).value());
  EXPECT_FALSE(ShouldUpdate("0.2.0", &m).value());

  // A match gives an empty Error. Blanks and a leading v do not count in the comparison, though
  // the message keeps the v.
  EXPECT_FALSE(validateManifestTargetVersion("v0.5.0", " 0.5.0 "));
  Error err = validateManifestTargetVersion(" v0.5.0", "0.5.1 ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "configured update manifest version \"v0.5.0\" does not match requested target \"0.5.1\"");
}

}  // namespace
}  // namespace tavix::selfupdate
