/*
 * Checks the text of help pages and of argument count errors by running whole argument lists
 * against a small command tree. The fixture builds the tree afresh for each test, hands it to
 * initHelp as its last step, and sends input, output and errors through string streams, so a page
 * can be compared letter by letter. One root serves all runs within a test. The two tests at the
 * end call the list and text helpers directly and need no tree.
 */
#include "cmd/help.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tavix::cmd {
namespace {

using cmdkit::Command;

struct Captured {
  int code;
  std::string out, err;
};

// A small tree with the shapes help must handle: a group with flags, a group with
// only hidden children, leaves with and without flags of their own.
class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::make_unique<Command>("tavix", "root");
    // The exact pages below list no --profile, so they also show that this root flag is left out
    // of INHERITED FLAGS.
    root->PersistentFlags().String("profile", "", "Profile");
    auto issue = std::make_unique<Command>("issue", "Work with issues");
    issue->groupID = "core";
    auto get = std::make_unique<Command>("get <id>", "Get an issue");
    get->args = exactArgs(1);
    get->run = [](Command& c, const std::vector<std::string>& a) -> Error {
      c.Out() << "got " << a[0] << "\n";
      return {};
    };
    get->example = "  $ tavix issue get 12";
    auto list = std::make_unique<Command>("list", "List issues");
    list->Flags().String("output", "table", "Output format: table or json");
    list->Flags().Int("limit", 0, "Maximum number of issues");
    list->run = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
    // Its name is longer than the visible ones: if hidden commands counted for the column width,
    // the issue page would pad get and list much further.
    auto secret = std::make_unique<Command>("a-very-long-hidden-name", "Hidden");
    secret->hidden = true;
    // Must come before list is moved into issue below, after which the pointer is null.
    secret->run = list->run;
    issue->AddCommand(std::move(list));
    issue->AddCommand(std::move(get));
    issue->AddCommand(std::move(secret));
    issue->PersistentFlags().Bool("full-id", false, "Show full ids");
    auto empty = std::make_unique<Command>("empty", "Nothing yet");
    auto ghost = std::make_unique<Command>("ghost", "Hidden leaf");
    ghost->hidden = true;
    ghost->run = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
    empty->AddCommand(std::move(ghost));
    auto pair = std::make_unique<Command>("pair <a> <b>", "Two things");
    pair->args = exactArgs(2);
    pair->run = ghostRun();
    auto none = std::make_unique<Command>("none", "No arguments");
    none->args = exactArgs(0);
    none->run = ghostRun();
    root->AddCommand(std::move(issue));
    root->AddCommand(std::move(empty));
    root->AddCommand(std::move(pair));
    root->AddCommand(std::move(none));
    initHelp(*root);
  }
  static cmdkit::Action ghostRun() {
    return [](Command&, const std::vector<std::string>&) -> Error { return {}; };
  }
  Captured run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    cmdkit::Invocation inv;
    inv.io = {&in, &out, &err};
    Error e = root->Execute(inv, args);
    // 1 stands for errSilent, whose text the command has already printed; any other error gives 2
    // and its message is added to err here. A test that sees code 1 therefore knows that the text
    // in err came from the command.
    int code = !e ? 0 : (e == errSilent() ? 1 : 2);
    if (e && !(e == errSilent())) err << e.Message();
    return {code, out.str(), err.str()};
  }
  std::unique_ptr<Command> root;
};

// list was added before get, yet the page shows get first: the order is not that of insertion. The
// column is as wide as the longest visible name, so "list:" has two blanks after it and the
// shorter "get:" three.
TEST_F(HelpTest, GroupPageListsAvailableSubcommandsAligned) {
  auto r = run({"issue", "--help"});
  EXPECT_EQ(r.out,
            "Work with issues\n"
            "\n"
            "USAGE\n"
            "  tavix issue <command> [flags]\n"
            "\n"
            "COMMANDS\n"
            "  get:   Get an issue\n"
            "  list:  List issues\n"
            "\n"
            "\n"
            "FLAGS\n"
            "      --full-id   Show full ids\n"
            "  -h, --help      help for issue\n"
            "\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "LEARN MORE\n"
            "  Use `tavix issue <command> --help` for more information about a command.\n");
  // A group run bare shows the same page.
  EXPECT_EQ(run({"issue"}).out, r.out);
}

// A zero default is left out: output shows (default "table"), limit with its 0 shows none. The
// parent group's --full-id is absent from the page too.
TEST_F(HelpTest, LeafPageShowsOwnFlagsDefaultsAndExample) {
  EXPECT_EQ(run({"issue", "list", "--help"}).out,
            "List issues\n"
            "\n"
            "USAGE\n"
            "  tavix issue list [flags]\n"
            "\n"
            "FLAGS\n"
            "  -h, --help            help for list\n"
            "      --limit int       Maximum number of issues\n"
            "      --output string   Output format: table or json (default \"table\")\n"
            "\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "LEARN MORE\n"
            "  Use `tavix <command> <subcommand> --help` for more information about a command.\n");
  auto get = run({"issue", "get", "-h"});
  EXPECT_NE(get.out.find("USAGE\n  tavix issue get <id> [flags]\n"), std::string::npos);
  EXPECT_NE(get.out.find("\nEXAMPLES\n  $ tavix issue get 12\n\nLEARN MORE\n"), std::string::npos);
}

TEST_F(HelpTest, GroupWithOnlyUnavailableChildrenKeepsTheHeading) {
  auto r = run({"empty", "--help"});
  EXPECT_NE(r.out.find("COMMANDS\n\n\nFLAGS\n"), std::string::npos) << r.out;
  // Not listed at the root, since nothing in it can run.
  EXPECT_EQ(run({"--help"}).out.find("empty:"), std::string::npos);
}

// The help of a wrong count is part of the error: all on standard error, so a pipe
// (`tavix issue get | jq`) is never fed help text.
TEST_F(HelpTest, CountCheckPrintsMessageBlankLineAndHelpOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string helpStart;
  };
  // The noun follows the expected count, not the received one: 1 arg, but 2 args and 0 args.
  const std::vector<Case> cases = {
      {{"issue", "get"}, "Error: accepts 1 arg, received 0\n\n", "Get an issue\n"},
      {{"issue", "get", "a", "b"}, "Error: accepts 1 arg, received 2\n\n", "Get an issue\n"},
      {{"pair", "a"}, "Error: accepts 2 args, received 1\n\n", "Two things\n"},
      {{"none", "a"}, "Error: accepts 0 args, received 1\n\n", "No arguments\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    // rfind with start 0 can match only at the beginning, so nothing may be printed ahead of the
    // message; the rest of the help page is left open.
    EXPECT_EQ(r.err.rfind(c.message + c.helpStart, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"issue", "get", "12"}).out, "got 12\n");
  // Help is served before the count check.
  EXPECT_EQ(run({"issue", "get", "--help"}).code, 0);
}

TEST(FormatCommandListTest, EmptyListAndNoAvailableCommandsGiveNothing) {
  EXPECT_EQ(formatCommandList({}), "");
  Command hidden("x", "y");
  hidden.hidden = true;
  EXPECT_EQ(formatCommandList({&hidden}), "");
}

TEST(FirstNonEmptyTest, TrimsAndSkipsBlanks) {
  // The result is the trimmed value: "\t b \n" comes back as "b", and the later "c" does not
  // matter.
  EXPECT_EQ(firstNonEmpty({"", "  ", "\t b \n", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

}  // namespace
}  // namespace tavix::cmd
