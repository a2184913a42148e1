/*
 * Tests version handling for agent programs in two layers: table-driven checks of functions that
 * only read text, and queries through DetectVersion that start a real child process. The process
 * tests share a fixture with a scripted agent in a temporary home, and the script must be set
 * before the query starts. Afterwards the agent's records tell which arguments, environment and
 * child process a run had. Errors are mostly compared as whole messages, so a change of wording
 * fails here too.
 */
#include "agent/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "daemon/state/login_shell.h"
#include "support/processes.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

using testsupport::ReplayAgent;
using testsupport::TempHome;

// A line counts only when it holds three dotted numbers: "build 1.2" is passed over and "release
// 3.4.5" is returned, trimmed but otherwise whole. Without such a line the entire output comes
// back trimmed at both ends, with its inner newline kept.
TEST(ExtractVersionLineTest, PicksTheFirstLineWithAVersion) {
  struct Case {
    const char* name;
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"name and version on one line", "claude-code 2.1.3\n", "claude-code 2.1.3"},
      {"banner first", "Welcome to the tool\nv0.99.12\n", "v0.99.12"},
      {"blank lines and padding", "\n   \n  1.2.3 (Code Helper)  \n4.5.6\n", "1.2.3 (Code Helper)"},
      {"two numbers are not a version", "build 1.2\nrelease 3.4.5\n", "release 3.4.5"},
      {"no version: the whole output", "  no version here\nat all \n", "no version here\nat all"},
      {"nothing printed", "", ""},
      {"carriage returns", "tool 0.2.89\r\n", "tool 0.2.89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractVersionLine(c.output), c.want);
  }
}

TEST(CheckMinVersionTest, GatesEachKindByItsMinimum) {
  struct Case {
    const char* kind;
    const char* detected;
    const char* wantErr;  // "" passes
  };
  const Case cases[] = {
      {"claude", "claude-code 2.1.3", ""},
      {"claude", "2.0.0-beta.1", ""},
      {"claude", "1.9.99", "claude version 1.9.99 is below minimum required 2.0.0 \u2014 please upgrade"},
      {"codex", "v0.99.12", "codex version v0.99.12 is below minimum required 0.100.0 \u2014 please upgrade"},
      {"codex", "0.100.0", ""},
      {"codex", "codex-cli 0.101.0", ""},
      {"grok", "0.2.88", "grok version 0.2.88 is below minimum required 0.2.89 \u2014 please upgrade"},
      {"grok", "0.2.89", ""},
      {"codebuddy", "2.98.0", ""},
      {"copilot", "0.9.0", "copilot version 0.9.0 is below minimum required 1.0.0 \u2014 please upgrade"},
      {"ziverer", "ziverer 1.4.99", "ziverer version ziverer 1.4.99 is below minimum required 1.5.0 \u2014 please upgrade"},
      {"zcode", "0.14.3", ""},
      {"zcode", "unknown", "cannot parse detected zcode version \"unknown\": cannot parse version \"unknown\""},
      {"zcode", "99999999999999999999.0.0",
       "cannot parse detected zcode version \"99999999999999999999.0.0\": cannot parse version "
       "\"99999999999999999999.0.0\""},
      // Kinds without a minimum pass whatever was detected; kinds are case-sensitive.
      {"mmx", "", ""},
      {"mmx", "garbage", ""},
      {"Claude", "0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.detected);
    // A passing check returns an error value that is unset and has an empty message, so one
    // comparison covers passes and refusals.
    EXPECT_EQ(CheckMinVersion(c.kind, c.detected).Message(), c.wantErr);
  }
  // Numeric, not textual, comparison.
  EXPECT_FALSE(CheckMinVersion("codex", "0.1000.0"));
}

// The first three-part number in the text is taken, without its leading v or the -rc1 behind it,
// and the later 7.8.9 is ignored. Two parts are not enough and give an error that quotes the
// input.
TEST(ParseSemverTest, FirstMatchAnywhere) {
  auto v = parseSemver("tool v10.0.3-rc1 (build 7.8.9)");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (Semver{10, 0, 3}));
  EXPECT_EQ(parseSemver("1.2").error().Message(), "cannot parse version \"1.2\"");
  EXPECT_LT(*parseSemver("0.9.0"), *parseSemver("0.10.0"));
}

// Stricter than parseSemver: surrounding spaces are dropped and missing or empty later parts count
// as zero, so "1" is below "1.0.1" and "0..1" is below "0.0.2". A suffix, a fourth part, a leading
// v, an empty first part or a word on either side makes the answer false, so false does not prove
// that the first version is the newer one.
TEST(VersionLessThanTest, PlainVersionsOnly) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"0.42.4", "0.42.5", true},  {"0.42.5", "0.42.5", false},  {"0.42.6", "0.42.5", false},
      {"0.9.0", "0.10.0", true},   {"1", "1.0.1", true},         {" 0.40 ", "0.42.5", true},
      {"0..1", "0.0.2", true},     {"0.40.0-beta", "0.42.5", false}, {"0.40.0.1", "0.42.5", false},
      {"v0.40.0", "0.42.5", false}, {"", "1.0.0", false},        {".1.0", "1.0.0", false},
      {"0.42.4", "later", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(versionLessThan(c.a, c.b), c.want);
  }
}

// The error's message is appended unchanged, which keeps the program's path and exit status in the
// reason.
TEST(VersionSkipReasonTest, NamesTheLastError) {
  EXPECT_EQ(versionDetectionSkipReason(NewError("detect version for /x: exit status 1")),
            "version detection failed: detect version for /x: exit status 1");
}

// The query runs the real program: the fake agent replays its script on standard
// output and records how it was started.
class DetectVersionTest : public ::testing::Test {
 protected:
  // Turns the agent's name and value pairs into the KEY=value strings DetectVersion takes, with a
  // test's extra entries after them.
  std::vector<std::string> childEnv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    for (const auto& [k, v] : agent_.Env()) env.push_back(k + "=" + v);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Must stay declared before agent_, which is built from it: members are constructed in this
  // order and destroyed in reverse.
  TempHome home_;
  ReplayAgent agent_{home_, "claude"};
};

TEST_F(DetectVersionTest, ReadsOnlyStandardOutputOfVersionFlag) {
  // Three versions compete: 9.9.9 on standard error, 2.1.3 as the first on standard output and
  // 3.0.0 after it. Only the middle one is right.
  agent_.Script("@stderr v9.9.9\nClaude helper\n2.1.3 (Claude Code)\nv3.0.0\n");
  auto got = DetectVersion(Context::Background(), agent_.Path(), childEnv());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "2.1.3 (Claude Code)");
  EXPECT_EQ(agent_.Args(), std::vector<std::string>{"--version"});
  // The detected line goes to the minimum check as it is, with the text behind the number still in
  // it.
  EXPECT_FALSE(CheckMinVersion("claude", *got));
}

// pi prints its version on standard error only; standard output still wins when it
// has one, and standard error without one changes nothing.
TEST_F(DetectVersionTest, StandardErrorGivesTheVersionWhenStandardOutputHasNone) {
  struct row {
    const char* script;
    const char* want;
  };
  // In the second row standard output has text but no version, and the first line on standard
  // error has none either, so the search must go on through both. In the third row 1.2.3 wins
  // although 9.9.9 is scripted before it.
  const row rows[] = {
      {"@stderr 0.73.1\n", "0.73.1"},
      {"pi coding agent\n@stderr warming up\n@stderr 0.73.1\n", "0.73.1"},
      {"@stderr 9.9.9\n1.2.3\n", "1.2.3"},
      {"no version here\n@stderr nor here\n", "no version here"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    agent_.Script(r.script);
    auto got = DetectVersion(Context::Background(), agent_.Path(), childEnv());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST_F(DetectVersionTest, ChildGetsTheProbeEnvironmentWithoutCredentials) {
  Env env = Env::FromList(childEnv({"TAVIX_TOKEN=tvx_secret", "PELLUMO_TOKEN=old_secret", "TAVIX_DAEMON_ID=d1",
                                    "LANG=C.UTF-8"}));
  agent_.Script("1.0.0\n");
  ASSERT_TRUE(DetectVersion(Context::Background(), agent_.Path(), daemon::probeChildEnv(env)));
  // LANG must survive, otherwise an environment emptied of everything would pass the checks below.
  EXPECT_EQ(agent_.EnvValue("LANG"), "C.UTF-8");
  for (const char* name : {"TAVIX_TOKEN", "PELLUMO_TOKEN", "TAVIX_DAEMON_ID"}) {
    EXPECT_EQ(agent_.EnvValue(name), "<unset>") << name;
  }
}

// The first case prints a good version before it exits with 3, so a failing exit status must
// outweigh usable output. For a program that cannot be started only the message's prefix is
// checked, as its empty wantCause skips the exact comparison.
TEST_F(DetectVersionTest, FailuresNameTheProgram) {
  struct Case {
    const char* name;
    const char* script;
    std::string path;  // empty: the fake
    const char* wantCause;
  };
  const std::string missing = home_.Join("bin/absent");
  const Case cases[] = {
      {"non-zero exit", "1.2.3\n@exit 3\n", "", "exit status 3"},
      {"cannot be started", "", missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.Script(c.script);
    const std::string path = c.path.empty() ? agent_.Path() : c.path;
    auto got = DetectVersion(Context::Background(), path, childEnv());
    ASSERT_FALSE(got) << *got;
    const std::string msg = got.error().Message();
    EXPECT_TRUE(HasPrefix(msg, "detect version for " + path + ": ")) << msg;
    if (*c.wantCause) {
      EXPECT_EQ(msg, "detect version for " + path + ": " + c.wantCause);
    }
  }
}

// The program starts its own child before it hangs. A busy machine may reach the time
// limit before the program got that far, so the limit grows until a query ends with the
// child started: then the child must have been killed with the program.
TEST_F(DetectVersionTest, HangingProgramIsKilledWithItsGroupAtTheTimeLimit) {
  agent_.Script("@spawn-sleeper\n@hang\n");
  std::string sleeper;
  // The limit runs through 300, 1200, 4800 and 19200 ms; the next value, 76800, is over 20
  // seconds, so there are at most four tries.
  for (auto limit = std::chrono::milliseconds(300); sleeper.empty() && limit <= std::chrono::seconds(20); limit *= 4) {
    SCOPED_TRACE(limit.count());
    // Without this a process id recorded in an earlier round could be taken for this round's
    // child.
    agent_.ClearRecords();
    const auto start = std::chrono::steady_clock::now();
    auto got = DetectVersion(Context::Background(), agent_.Path(), childEnv(), {limit});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "detect version for " + agent_.Path() + ": context deadline exceeded");
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
    EXPECT_LT(took, limit + std::chrono::seconds(10));  // the program and its sleeper never end by themselves
    // An empty record means the limit struck before the child was started, and the loop tries
    // again with a longer one.
    sleeper = TrimSpace(agent_.Record("sleeper.pid"));
  }
  // Has to stop the test here, since std::stol throws on an empty string.
  ASSERT_FALSE(sleeper.empty()) << "the program never started its child";
  EXPECT_TRUE(testsupport::ProcessEnded(static_cast<pid_t>(std::stol(sleeper))))
      << "the program's own child outlived the query";
}

TEST_F(DetectVersionTest, CallersCancellationStopsTheQuery) {
  agent_.Script("@hang\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the query begins, so the result must be ErrCanceled; a query that ignored its
  // context would run into the time limit and report that error instead.
  cancel();
  auto got = DetectVersion(ctx, agent_.Path(), childEnv());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
}

}  // namespace
}  // namespace tavix::agent
