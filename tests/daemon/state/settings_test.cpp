#include "daemon/state/settings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

Env envWith(std::string_view name, std::string_view value) {
  Env env;
  env.Set(name, value);
  return env;
}

template <class T>
struct Read {
  const char* value;
  T want;
};

struct Failure {
  const char* value;
  std::string message;
};

// Each value read through `read` gives its wanted result, or fails with its message.
template <class T, class Reader>
void expectReads(std::initializer_list<Read<T>> cases, Reader read) {
  for (const auto& c : cases) {
    auto got = read(c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

template <class Reader>
void expectFailures(std::initializer_list<Failure> cases, Reader read) {
  for (const auto& c : cases) {
    auto got = read(c.value);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().Message(), c.message) << c.value;
  }
}

TEST(SettingsTest, EnvOrDefaultTrims) {
  EXPECT_EQ(envOrDefault(envWith("K", "  v \t"), "K", "fb"), "v");
  EXPECT_EQ(envOrDefault(envWith("K", "   "), "K", "fb"), "fb");
  EXPECT_EQ(envOrDefault(Env(), "K", "fb"), "fb");
}

TEST(SettingsTest, DurationsTakeGoSyntaxAndDays) {
  auto read = [](const char* v) { return durationFromEnv(envWith("TAVIX_X", v), "TAVIX_X", 7s); };
  expectReads<Duration>(
      {
          {"", 7s},  // the fallback
          {"  ", 7s},
          {"2d", 48h},
          {"1.5d", 36h},
          {".5d", 12h},
          {"2d12h", 60h},
          {"1d30m", 24h + 30min},
          {"-1d", -24h},
          {" 90s ", 90s},
          {"1h30m", 90min},
          {"300ms", 300ms},
          {"0", 0s},
      },
      read);
  expectFailures(
      {
          {"90", "TAVIX_X: invalid duration \"90\": time: missing unit in duration \"90\""},
          {" 2x ", "TAVIX_X: invalid duration \"2x\": time: unknown unit \"x\" in duration \"2x\""},
          {"1.d",
           "TAVIX_X: invalid duration \"1.d\": time: unknown unit \"d\" in duration \"1.d\""},
          // The day rewrite happens first, so the duration error quotes its result.
          {"2dx",
           "TAVIX_X: invalid duration \"2dx\": time: unknown unit \"hx\" in duration \"48hx\""},
          {"9999999d",
           "TAVIX_X: invalid duration \"9999999d\": time: invalid duration \"239999976h\""},
      },
      read);

  const std::string huge = std::string(400, '9') + "d";
  auto tooBig = parseFlexDuration(huge);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(),
            "strconv.ParseFloat: parsing \"" + std::string(400, '9') + "\": value out of range");
}

TEST(SettingsTest, IntegersAreDecimalWithAnOptionalSign) {
  auto read = [](const char* v) { return intFromEnv(envWith("N", v), "N", 3); };
  expectReads<std::int64_t>(
      {{"", 3}, {" 12 ", 12}, {"+5", 5}, {"-5", -5}, {"0", 0}, {"-9223372036854775808", INT64_MIN}},
      read);
  expectFailures(
      {
          {"abc", "N: invalid integer \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax"},
          {"1.5", "N: invalid integer \"1.5\": strconv.Atoi: parsing \"1.5\": invalid syntax"},
          {"+", "N: invalid integer \"+\": strconv.Atoi: parsing \"+\": invalid syntax"},
          {"+-1", "N: invalid integer \"+-1\": strconv.Atoi: parsing \"+-1\": invalid syntax"},
          {"1_000",
           "N: invalid integer \"1_000\": strconv.Atoi: parsing \"1_000\": invalid syntax"},
          {"9223372036854775808",
           "N: invalid integer \"9223372036854775808\": strconv.Atoi: parsing "
           "\"9223372036854775808\": value out of range"},
      },
      read);
}

TEST(SettingsTest, BooleansKnowTwoListsOfWordsInAnyCase) {
  for (const char* t : {"1", "on", "YES", "True", " tRuE "}) {
    EXPECT_TRUE(boolFromEnv(envWith("B", t), "B", false)) << t;
  }
  for (const char* f : {"0", "no", "OFF", " Off ", "False"}) {
    EXPECT_FALSE(boolFromEnv(envWith("B", f), "B", true)) << f;
  }
  for (const char* other : {"", "  ", "2", "y", "enabled", "t"}) {
    EXPECT_TRUE(boolFromEnv(envWith("B", other), "B", true)) << other;
    EXPECT_FALSE(boolFromEnv(envWith("B", other), "B", false)) << other;
  }
}

TEST(SettingsTest, PatternsAreNamesNeverPaths) {
  const std::vector<std::string> defaults = {"node_modules", ".git"};
  EXPECT_EQ(patternsFromEnv(envWith("P", " build , ,a/b,c\\d,  .cache "), "P", defaults),
            (std::vector<std::string>{"build", ".cache"}));
  EXPECT_EQ(patternsFromEnv(envWith("P", "  "), "P", defaults), defaults);
  EXPECT_EQ(patternsFromEnv(Env(), "P", defaults), defaults);
}

TEST(SettingsTest, ShellArgsSplitLikeAShell) {
  auto read = [](const char* v) {
    return shellArgsFromEnv(envWith("TAVIX_ARGS", v), "TAVIX_ARGS");
  };
  expectReads<std::vector<std::string>>(
      {
          {"", {}},
          {"  ", {}},
          {"--model  gpt\t-v", {"--model", "gpt", "-v"}},
          {R"(--name 'two words' "a \"q\" $HOME" x\ y)",
           {"--name", "two words", "a \"q\" $HOME", "x y"}},
          {R"('' "" a""b)", {"", "", "ab"}},
          {R"("back\slash" 'it''s')", {"back\\slash", "its"}},
          {"a\\\nb", {"ab"}},
      },
      read);
  expectFailures(
      {
          {"--x 'open", "invalid TAVIX_ARGS: unterminated single quote"},
          {"\"open \\\"", "invalid TAVIX_ARGS: unterminated double quote"},
          {"end\\", "invalid TAVIX_ARGS: trailing backslash"},
      },
      read);
}

}  // namespace
}  // namespace tavix::daemon
