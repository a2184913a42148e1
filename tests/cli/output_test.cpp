/*
 * Checks what commands print and where their settings come from: aligned tables, indented JSON,
 * and a lookup that prefers a flag to an environment variable to a default. The printing tests
 * compare the complete text, spaces included. The lookup tests run a small command tree, because a
 * flag's value is read from inside a running command; its handler stores the results in the
 * fixture for the test to check.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavix::cli {
namespace {

struct TableCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::string want;
};

TEST(PrintTableTest, AlignsColumns) {
  // A column is as wide as its widest cell plus two: "1234" makes the first 4 + 2 = 6 and "Fix
  // bug" makes the second 7 + 2 = 9. The last cell of a row gets no padding, so lines carry no
  // trailing spaces unless that cell is empty.
  const std::vector<TableCase> cases = {
      {"headers alone", {"ID", "TITLE"}, {}, "ID  TITLE\n"},
      {"widest cell plus two, last cell unpadded",
       {"ID", "TITLE", "STATUS"},
       {{"1", "Fix bug", "open"}, {"1234", "Docs", "closed"}},
       "ID    TITLE    STATUS\n"
       "1     Fix bug  open\n"
       "1234  Docs     closed\n"},
      // The short row ends the second column's run, so the row after it starts a new
      // run that does not widen the header's column.
      {"column spans consecutive lines only",
       {"A", "B", "C"},
       {{"xx", "y"}, {"1", "22222", "3"}},
       "A   B  C\n"
       "xx  y\n"
       "1   22222  3\n"},
      // Widths count code points: two wide characters count as two, not four.
      {"wide text counts code points",
       {"NAME", "X"},
       {{"任务", "1"}, {"naïve", "2"}},
       "NAME   X\n"
       "任务     1\n"
       "naïve  2\n"},
      // A name from outside (a directory, a server's text) cannot set the terminal's
      // title or break a row: its controls print escaped.
      {"control characters in cells are escaped",
       {"PATH", "KIND"},
       {{"ws/\x1b]0;owned\x07t1", "chat"}, {"a\tb\nc", "x\xc2\x9by"}},
       "PATH                   KIND\n"
       "ws/\\x1b]0;owned\\x07t1  chat\n"
       "a\\x09b\\x0ac            x\\u009by\n"},
      {"empty cells are padded",
       {"AA", "B"},
       {{"", "b"}, {"a", ""}},
       "AA  B\n"
       "    b\n"
       "a   \n"},
  };
  for (const TableCase& c : cases) {
    std::ostringstream out;
    PrintTable(out, c.headers, c.rows);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(AlignColumnsTest, FormFeedEndsEveryColumn) {
  // With a newline both rows share a column of 3 + 2 = 5. A form feed also prints as a line break
  // but starts the widths afresh, so "a" gets just 1 + 2 = 3.
  EXPECT_EQ(AlignColumns("a\tb\nccc\td\n"), "a    b\nccc  d\n");
  EXPECT_EQ(AlignColumns("a\tb\fccc\td\n"), "a  b\nccc  d\n");
  // Text after the last newline is written as it is.
  EXPECT_EQ(AlignColumns("x\ty\nrest"), "x  y\nrest");
}

TEST(PrintJSONTest, GoEncoderForm) {
  std::ostringstream sorted;
  Json value = {{"b", 1}, {"a", "<x>&"}, {"list", {1, 2}}, {"empty", Json::array()}};
  ASSERT_FALSE(PrintJSON(sorted, value));
  EXPECT_EQ(sorted.str(),
            "{\n"
            "  \"a\": \"\\u003cx\\u003e\\u0026\",\n"
            "  \"b\": 1,\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}\n");

  // OrderedJson keeps the order of insertion, so "z" stays ahead of "a".
  std::ostringstream ordered;
  ASSERT_FALSE(PrintJSON(ordered, OrderedJson{{"z", nullptr}, {"a", true}}));
  EXPECT_EQ(ordered.str(), "{\n  \"z\": null,\n  \"a\": true\n}\n");
}

TEST(PrintJSONTest, ReportsAFailedStream) {
  std::ostringstream out;
  // The stream is broken before anything is written, so a failed write has to come back as an
  // error and not pass as printed output.
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(PrintJSON(out, Json::object()));
}

// Holds a root command with a persistent flag and a subcommand with a flag of its own, to cover
// both inherited and local flags.
class FlagOrEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    root.PersistentFlags().String("server-url", "", "Server");
    auto issue = std::make_unique<cmdkit::Command>("issue", "Issues");
    issue->Flags().String("workspace-id", "", "Workspace");
    issue->run = [this](cmdkit::Command& c, const std::vector<std::string>&) -> Error {
      server = FlagOrEnv(c, "server-url", "TAVIX_SERVER_URL", "http://default");
      workspace = FlagOrEnv(c, "workspace-id", "TAVIX_WORKSPACE_ID", "ws-default");
      // No command defines this flag. The lookup must then go on to the variable instead of
      // failing.
      undefined = FlagOrEnv(c, "no-such-flag", "TAVIX_SERVER_URL", "fb");
      return {};
    };
    root.AddCommand(std::move(issue));
  }

  // Runs the command line with exactly the given variables and requires success. The handler
  // overwrites server, workspace and undefined, so they describe the latest run.
  void run(std::vector<std::string> args, std::vector<std::string> env) {
    std::istringstream in;
    std::ostringstream out, err;
    cmdkit::Invocation inv;
    inv.io = {&in, &out, &err};
    inv.env = Env::FromList(std::move(env));
    Error e = root.Execute(inv, args);
    ASSERT_FALSE(e) << e.Message();
  }

  cmdkit::Command root{"tavix"};
  std::string server, workspace, undefined;
};

TEST_F(FlagOrEnvTest, GivenFlagWinsEvenWhenEmpty) {
  // "--server-url=" sets an empty value. Being given is what counts, so neither the variable nor
  // the default replaces it.
  run({"issue", "--server-url=", "--workspace-id", "ws-flag"},
      {"TAVIX_SERVER_URL=http://env", "TAVIX_WORKSPACE_ID=ws-env"});
  EXPECT_EQ(server, "");
  EXPECT_EQ(workspace, "ws-flag");
  EXPECT_EQ(undefined, "http://env");
}

TEST_F(FlagOrEnvTest, InheritedFlagIsTakenUntrimmed) {
  // The flag stands before the subcommand and belongs to its parent, yet the subcommand sees it.
  // Its spaces survive, unlike those of a variable.
  run({"--server-url", " http://flag ", "issue"}, {"TAVIX_SERVER_URL=http://env"});
  EXPECT_EQ(server, " http://flag ");
}

TEST_F(FlagOrEnvTest, EnvironmentIsTrimmedThenFallback) {
  // Variables are trimmed before they are judged, so one with nothing but spaces counts as unset
  // and gives "ws-default".
  run({"issue"}, {"TAVIX_SERVER_URL=  http://env \t", "TAVIX_WORKSPACE_ID=   "});
  EXPECT_EQ(server, "http://env");
  EXPECT_EQ(workspace, "ws-default");
  run({"issue"}, {});
  EXPECT_EQ(server, "http://default");
  EXPECT_EQ(undefined, "fb");
}

}  // namespace
}  // namespace tavix::cli
