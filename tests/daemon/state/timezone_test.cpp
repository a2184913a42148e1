/*
 * Checks how a time zone name is validated against a zone database and how the local zone is
 * detected from several sources. A source whose name fails validation is passed over for the next
 * one: the TZ value comes first, the library's name goes ahead of the localtime link, and UTC is
 * the fallback. The fixture builds its own database and source files under a temporary home, so
 * those cases don't depend on the machine. The last test alone asks the real system.
 */
#include "daemon/state/timezone.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::MakeSymlink;
using testsupport::TempHome;
using testsupport::WriteTestFile;

// A small zone database of its own: two zones, an abbreviation-named zone, a table
// that is not a zone file and an area directory.
class TimezoneTest : public ::testing::Test {
 protected:
  TimezoneTest() {
    // The content starts with TZif, the mark at the head of real zone files, which the two files
    // written below lack.
    for (const char* zone : {"Europe/Berlin", "America/New_York", "CET", "posix/Asia/Tokyo"}) {
      WriteTestFile(db_ + "/" + zone, "TZif2\0\0\0fake zone");
    }
    WriteTestFile(db_ + "/zone.tab", "# not a zone\n");
    WriteTestFile(db_ + "/Etc/notes", "not a zone either\n");
  }

  // Sources that find nothing unless a case sets them.
  TimezoneSources sources() const {
    TimezoneSources s;
    s.timezoneFile = home_.Join("etc/timezone");
    s.localtimeLink = home_.Join("etc/localtime");
    s.zoneDirs = {db_};
    // CET is refused for want of a slash, so by default this source leaves the decision to the
    // others.
    s.libraryZoneName = [] { return std::string("CET"); };
    return s;
  }

  TempHome home_;
  // Built from home_, so it has to be declared after it.
  const std::string db_ = home_.Join("share/zoneinfo");
};

TEST_F(TimezoneTest, CanonicalNamesAreUTCOrKnownAreaCityNames) {
  struct Case {
    const char* raw;
    const char* want;  // "" rejected
  };
  // UTC passes although the fixture writes no file for it. "Europe/" is a directory, "Etc/notes"
  // exists but is no zone file, and paths with ".." are refused even where they would lead to
  // Europe/Berlin.
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"  America/New_York\n", "America/New_York"},
      {"UTC", "UTC"},
      {"posix/Asia/Tokyo", "posix/Asia/Tokyo"},
      {"", ""},
      {"   ", ""},
      {"Local", ""},
      {"CET", ""},  // in the database, but an abbreviation without a slash
      {"Mars/Olympus", ""},
      {"Europe/", ""},
      {"Etc/notes", ""},
      {"zone.tab/x", ""},
      {"Europe/../Europe/Berlin", ""},
      {"../zoneinfo/Europe/Berlin", ""},
      {"/etc/passwd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // A refusal becomes "", which is how the table writes it.
    auto got = canonicalTimezoneName(c.raw, {db_});
    EXPECT_EQ(got.value_or(""), c.want);
  }
  // A name outside the first directory of the database is still found.
  EXPECT_EQ(canonicalTimezoneName("Europe/Berlin", {home_.Join("nowhere"), db_}).value_or(""), "Europe/Berlin");
}

TEST_F(TimezoneTest, DetectionTakesTheFirstAcceptedSource) {
  struct Case {
    const char* name;
    std::optional<std::string> tz;
    const char* timezoneFile;  // nullptr: no file
    const char* library;
    const char* linkTarget;  // nullptr: no link; "regular": a copied zone file
    const char* want;
  };
  const std::string db = db_;
  // The table keeps pointers into this string, so it has to outlive the cases.
  const std::string berlin = db + "/Europe/Berlin";
  // A link yields the part of its target after the zoneinfo directory:
  // "../share/zoneinfo/America/New_York" gives America/New_York. That name is validated too, so
  // Mars/Olympus ends in UTC.
  const Case cases[] = {
      {"TZ wins", std::string("America/New_York"), "Europe/Berlin", "UTC", berlin.c_str(), "America/New_York"},
      {"TZ Local passed over", std::string("Local"), "America/New_York\n", "CET", nullptr, "America/New_York"},
      {"TZ unknown to the database", std::string("Asia/Nowhere"), "Europe/Berlin", "CET", nullptr, "Europe/Berlin"},
      {"library UTC", std::nullopt, nullptr, "UTC", berlin.c_str(), "UTC"},
      {"library abbreviation, then the link", std::string("CET"), "Local", "CET", berlin.c_str(), "Europe/Berlin"},
      {"library says Local, then the link", std::nullopt, nullptr, "Local", "../share/zoneinfo/America/New_York",
       "America/New_York"},
      {"link into an unknown zone", std::nullopt, nullptr, "CET", "/elsewhere/zoneinfo/Mars/Olympus", "UTC"},
      {"link outside any zone database", std::nullopt, nullptr, "CET", "/etc/hostname", "UTC"},
      {"a copied file is not a link", std::nullopt, nullptr, "CET", "regular", "UTC"},
      {"nothing at all", std::nullopt, nullptr, "", nullptr, "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's file or link from being found by the next.
    TempHome etc;
    TimezoneSources s = sources();
    s.tz = c.tz;
    s.timezoneFile = etc.Join("timezone");
    s.localtimeLink = etc.Join("localtime");
    if (c.timezoneFile) WriteTestFile(s.timezoneFile, c.timezoneFile);
    const std::string library = c.library;
    s.libraryZoneName = [library] { return library; };
    if (c.linkTarget && std::string(c.linkTarget) == "regular") {
      WriteTestFile(s.localtimeLink, "TZif2 copied zone");
    } else if (c.linkTarget) {
      // Only the link's text counts, so a relative target need not resolve.
      MakeSymlink(c.linkTarget, s.localtimeLink);
    }
    EXPECT_EQ(detectLocalTimezone(s), c.want);
  }
}

// The first link points to etc/alternatives/localtime, which names no zone. Reading a single hop
// would find nothing, and detection would end in UTC.
TEST_F(TimezoneTest, LinkThroughAnotherLinkIsFollowedToTheDatabase) {
  const std::string alt = MakeSymlink(db_ + "/Europe/Berlin", home_.Join("etc/alternatives/localtime"));
  TimezoneSources s = sources();
  MakeSymlink(alt, s.localtimeLink);
  EXPECT_EQ(zoneNameFromLocaltimeLink(s.localtimeLink).value_or(""), "Europe/Berlin");
  EXPECT_EQ(detectLocalTimezone(s), "Europe/Berlin");
}

// The machine's zone is unknown here, so the test asks only that the detected name passes
// validation unchanged, which the UTC fallback does too.
TEST(SystemTimezoneTest, NeverAPlaceholder) {
  const std::string zone = detectLocalTimezone();
  EXPECT_NE(zone, "Local");
  EXPECT_EQ(canonicalTimezoneName(zone).value_or(""), zone);
}

}  // namespace
}  // namespace tavix::daemon
