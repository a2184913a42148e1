/*
 * Checks environment handling at three levels: DedupEnv on plain lists, Env as a separate
 * snapshot, and the functions that read and change the environment of the running process. Only
 * the last test touches process state, under a name of its own that it unsets at the end.
 */
#include "base/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tavix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DedupEnvTest, LaterEntryWins) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // The surviving entry keeps the place of its last occurrence, so A=1, B=2, A=3 becomes B=2, A=3.
  // The explicit length 5 keeps the NUL inside the string, and that entry is dropped.
  const Case cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "A=", "A=x=y"}, {"A=x=y"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},                    // names are case-sensitive
      {{"NOEQ", "A=1", "NOEQ", ""}, {"NOEQ", "A=1", "NOEQ"}},  // kept as they are; empty dropped
      {{"=C:=x", "=C:=y", "=D=z"}, {"=C:=y", "=D=z"}},     // a leading "=" is part of the name
      {{"A=1", std::string("B=x\0y", 5), "C=3"}, {"A=1", "C=3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEnv(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(EnvTest, SnapshotReadsAndChangesWithoutTheProcess) {
  Env env = Env::FromList({"HOME=/h", "PATH=/bin", "HOME=/later", "EMPTY="});
  EXPECT_THAT(env.List(), ElementsAre("PATH=/bin", "HOME=/later", "EMPTY="));
  EXPECT_EQ(env.Lookup("HOME"), "/later");
  EXPECT_EQ(env.Lookup("EMPTY"), "");
  EXPECT_EQ(env.Lookup("MISSING"), std::nullopt);
  EXPECT_EQ(env.Lookup("HOM"), std::nullopt);
  // This text is an entry of the list, but a name holding "=" matches nothing.
  EXPECT_EQ(env.Lookup("HOME=/later"), std::nullopt);
  EXPECT_EQ(env.Get("MISSING"), "");

  env.Set("PATH", "/usr/bin:/bin");  // in place
  env.Set("NEW", "v=w");             // appended
  env.Unset("HOME");
  env.Unset("HOME");
  EXPECT_THAT(env.List(), ElementsAre("PATH=/usr/bin:/bin", "EMPTY=", "NEW=v=w"));
  EXPECT_EQ(env.Get("NEW"), "v=w");
  EXPECT_THAT(Env().List(), IsEmpty());
}

TEST(EnvTest, ProcessEnvironment) {
  const std::string name = "TAVIX_ENV_TEST_VARIABLE";
  // Clears a value inherited from outside, so that the first lookup is predictable.
  Unsetenv(name);
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  Setenv(name, "");
  EXPECT_EQ(LookupEnv(name), "");  // set but empty is present
  Setenv(name, "a b=c");
  EXPECT_EQ(Getenv(name), "a b=c");
  auto all = Environ();
  // Setting the name twice must replace the entry, not add a second one.
  EXPECT_EQ(std::count(all.begin(), all.end(), name + "=a b=c"), 1);
  EXPECT_EQ(Env::FromProcess().Lookup(name), "a b=c");
  Unsetenv(name);
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(Getenv(name), "");
  EXPECT_EQ(LookupEnv(""), std::nullopt);
  EXPECT_EQ(LookupEnv("PATH=x"), std::nullopt);
}

}  // namespace
}  // namespace tavix
