/*
 * Pins how environment variables whose names contain PELLUMO are copied to the same names with
 * TAVIX in its place. The list tests go through Applied, which builds an Env from entries, runs
 * applyLegacyEnv and returns the resulting list, so they check order as well as content. The last
 * test runs ApplyLegacyEnv on the real process environment.
 */
#include "brandcompat/legacy_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace tavix::brandcompat {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> Applied(std::vector<std::string> entries) {
  Env env = Env::FromList(std::move(entries));
  applyLegacyEnv(env);
  return env.List();
}

TEST(LegacyEnvTest, CopiesToTheCurrentName) {
  EXPECT_THAT(Applied({"PELLUMO_SERVER_URL=https://h", "HOME=/home/u"}),
              ElementsAre("PELLUMO_SERVER_URL=https://h", "HOME=/home/u", "TAVIX_SERVER_URL=https://h"));
}

TEST(LegacyEnvTest, NameContainingTheOldNameAnywhere) {
  // Each occurrence in a name is replaced, so PELLUMO_PELLUMO becomes TAVIX_TAVIX. The copies
  // follow the original entries, in the order of their sources.
  EXPECT_THAT(Applied({"X_PELLUMO_Y=1", "PELLUMO_PELLUMO=2", "APELLUMOB=3"}),
              ElementsAre("X_PELLUMO_Y=1", "PELLUMO_PELLUMO=2", "APELLUMOB=3", "X_TAVIX_Y=1",
                          "TAVIX_TAVIX=2", "ATAVIXB=3"));
}

TEST(LegacyEnvTest, ExistingTargetKeptEvenWhenEmpty) {
  EXPECT_THAT(Applied({"PELLUMO_TOKEN=old", "TAVIX_TOKEN=new"}),
              ElementsAre("PELLUMO_TOKEN=old", "TAVIX_TOKEN=new"));
  // Presence decides, not content: an empty TAVIX_TOKEN still blocks the copy, whichever entry
  // comes first.
  EXPECT_THAT(Applied({"TAVIX_TOKEN=", "PELLUMO_TOKEN=old"}), ElementsAre("TAVIX_TOKEN=", "PELLUMO_TOKEN=old"));
}

TEST(LegacyEnvTest, OnlyUpperCaseNamesAndNeverValues) {
  std::vector<std::string> untouched = {"pellumo_token=a", "Pellumo_X=b", "OTHER=PELLUMO_SERVER_URL",
                                        "NOEQUALS_PELLUMO", "=PELLUMO"};
  EXPECT_THAT(Applied(untouched), ElementsAreArray(untouched));
}

TEST(LegacyEnvTest, ValueCopiedAsIsAndFirstLegacyNameWins) {
  // Both names map to TAVIX_TAVIX_A; the earlier entry sets it and the later one finds
  // it present. The value keeps any "=" and blanks.
  EXPECT_THAT(Applied({"PELLUMO_TAVIX_A= x=y ", "TAVIX_PELLUMO_A=second"}),
              ElementsAre("PELLUMO_TAVIX_A= x=y ", "TAVIX_PELLUMO_A=second", "TAVIX_TAVIX_A= x=y "));
}

// The process form; restores every variable it touches.
TEST(LegacyEnvTest, ProcessEnvironment) {
  const char* names[] = {"PELLUMO_LEGACY_TEST_A", "TAVIX_LEGACY_TEST_A", "PELLUMO_LEGACY_TEST_B",
                         "TAVIX_LEGACY_TEST_B"};
  // nullopt records "was unset", which the restore loop must tell apart from "set but empty".
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = getenv(n);
    // The text is copied because later setenv and unsetenv calls may invalidate the pointer from
    // getenv.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  setenv("PELLUMO_LEGACY_TEST_A", "from-legacy", 1);
  setenv("PELLUMO_LEGACY_TEST_B", "from-legacy", 1);
  setenv("TAVIX_LEGACY_TEST_B", "", 1);

  ApplyLegacyEnv();

  // EXPECT rather than ASSERT from here on: a failed ASSERT would return before the variables are
  // restored.
  EXPECT_EQ(LookupEnv("TAVIX_LEGACY_TEST_A"), std::optional<std::string>("from-legacy"));
  EXPECT_EQ(LookupEnv("TAVIX_LEGACY_TEST_B"), std::optional<std::string>(""));
  EXPECT_EQ(LookupEnv("PELLUMO_LEGACY_TEST_A"), std::optional<std::string>("from-legacy"));

  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace tavix::brandcompat
