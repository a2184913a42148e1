#include "cmdkit/command.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tavix::cmdkit {
namespace {

// A tree that records what each action received.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::make_unique<Command>("app", "An app");
    root->PersistentFlags().String("profile", "", "Profile");
    root->PersistentFlags().Bool("debug", false, "Debug");
    auto issue = std::make_unique<Command>("issue", "Issues");
    issue->aliases = {"i"};
    issue->PersistentFlags().String("output", "table", "Output");
    auto get = std::make_unique<Command>("get <id>", "Get");
    get->Flags().Int("limit", 0, "Limit", "l");
    get->run = record("get");
    issue->AddCommand(std::move(get));
    auto run = std::make_unique<Command>("run <issue> -- <command...>", "Run");
    run->args = MinimumNArgs(2);
    run->run = record("run");
    root->AddCommand(std::move(issue));
    root->AddCommand(std::move(run));
    auto none = std::make_unique<Command>("none", "None");
    none->args = NoArgs();
    none->run = record("none");
    root->AddCommand(std::move(none));
  }
  Action record(std::string name) {
    return [this, name](Command& c, const std::vector<std::string>& args) -> Error {
      ran = name;
      got = args;
      dash = c.ArgsLenAtDash();
      profile = c.GetString("profile");
      return {};
    };
  }
  Error exec(std::vector<std::string> args) {
    std::istringstream in;
    inv.io = {&in, &out, &err};
    return root->Execute(inv, args);
  }
  std::unique_ptr<Command> root;
  Invocation inv;
  std::ostringstream out, err;
  std::string ran, profile;
  std::vector<std::string> got;
  int dash = -2;
};

TEST_F(CommandTest, FindsCommandsPastFlagsAndAliases) {
  ASSERT_FALSE(exec({"--profile", "dev", "i", "--output", "json", "get", "-l", "3", "X"}));
  EXPECT_EQ(ran, "get");
  EXPECT_EQ(got, std::vector<std::string>{"X"});
  EXPECT_EQ(profile, "dev");
  // A flag value that looks like a command name is not taken for one.
  ASSERT_FALSE(exec({"issue", "get", "--profile", "run", "Y"}));
  EXPECT_EQ(ran, "get");
  EXPECT_EQ(profile, "run");
  EXPECT_EQ(got, std::vector<std::string>{"Y"});
}

TEST_F(CommandTest, DoubleDashEndsFlagsAndCommandSearch) {
  ASSERT_FALSE(exec({"run", "ISS-1", "--", "get", "--profile", "x"}));
  EXPECT_EQ(ran, "run");
  EXPECT_EQ(got, (std::vector<std::string>{"ISS-1", "get", "--profile", "x"}));
  EXPECT_EQ(dash, 1);
  EXPECT_EQ(profile, "");
}

TEST_F(CommandTest, FrameworkValidatorsAndUnknownWords) {
  EXPECT_EQ(exec({"run", "x"}).Message(), "requires at least 2 arg(s), only received 1");
  EXPECT_EQ(exec({"none", "x"}).Message(), "unknown command \"x\" for \"app none\"");
  EXPECT_EQ(exec({"bogus"}).Message(), "unknown command \"bogus\" for \"app\"");
  // A group with nothing to run refuses a word that names none of its commands, like
  // the root, and shows no help that would pass for success.
  EXPECT_EQ(exec({"issue", "bogus"}).Message(), "unknown command \"bogus\" for \"app issue\"");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(exec({"issue", "get", "--output"}).Message(), "flag needs an argument: --output");
  // A subcommand's flag may come before its name.
  ASSERT_FALSE(exec({"--limit", "1", "issue", "get", "Z"}));
  EXPECT_EQ(ran, "get");
  EXPECT_EQ(got, std::vector<std::string>{"Z"});
  EXPECT_EQ(exec({"issue", "--nope", "get"}).Message(), "unknown flag: --nope");
}

TEST_F(CommandTest, ValidatorTexts) {
  Command c("x");
  std::vector<std::string> two = {"a", "b"};
  EXPECT_EQ(ExactArgs(1)(c, two).Message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(MaximumNArgs(1)(c, two).Message(), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(RangeArgs(3, 4)(c, two).Message(), "accepts between 3 and 4 arg(s), received 2");
  EXPECT_FALSE(RangeArgs(1, 2)(c, two));
  EXPECT_FALSE(ArbitraryArgs()(c, two));
}

TEST_F(CommandTest, HelpCommandAndUnknownTopic) {
  ASSERT_FALSE(exec({"help", "issue", "get"}));
  EXPECT_NE(out.str().find("app issue get <id> [flags]"), std::string::npos) << out.str();
  // An unknown topic is a failure, and its message is already printed.
  EXPECT_EQ(exec({"help", "nope"}), ErrSilent());
  EXPECT_EQ(err.str().rfind("Unknown help topic [`nope`]\n", 0), 0u) << err.str();
}

TEST_F(CommandTest, UnknownWordsSuggestTheNearestCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // One letter off, two swapped, a prefix, another case: each names the command.
      {{"isue"}, "unknown command \"isue\" for \"app\"\n\nDid you mean this?\n\tissue\n"},
      {{"issue", "gte", "X"}, "unknown command \"gte\" for \"app issue\"\n\nDid you mean this?\n\tget\n"},
      {{"no"}, "unknown command \"no\" for \"app\"\n\nDid you mean this?\n\tnone\n"},
      {{"RUN"}, "unknown command \"RUN\" for \"app\"\n\nDid you mean this?\n\trun\n"},
      // Several near names, one per line, in the listing's order.
      {{"nun"}, "unknown command \"nun\" for \"app\"\n\nDid you mean this?\n\tnone\n\trun\n"},
      // A command of the level above, typed under a group: its whole path.
      {{"issue", "run"}, "unknown command \"run\" for \"app issue\"\n\nDid you mean this?\n\tapp run\n"},
      // Nothing near: the plain sentence.
      {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"app\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec(c.args).Message(), c.message) << c.args[0];
  }
  // A hidden command is never offered.
  root->FindChild("none")->hidden = true;
  EXPECT_EQ(exec({"nonee"}).Message(), "unknown command \"nonee\" for \"app\"");
}

TEST_F(CommandTest, PathsUseLinesAndAvailability) {
  Command* get = root->FindChild("issue")->FindChild("get");
  EXPECT_EQ(get->CommandPath(), "app issue get");
  EXPECT_EQ(get->UseLine(), "app issue get <id> [flags]");
  EXPECT_TRUE(root->FindChild("i")->IsAvailable());
  get->hidden = true;
  EXPECT_FALSE(root->FindChild("issue")->IsAvailable());
}

}  // namespace
}  // namespace tavix::cmdkit

namespace tavix::cmdkit {
namespace {

TEST_F(CommandTest, CompletionScriptsAndCandidates) {
  ASSERT_FALSE(exec({"completion", "bash"}));
  EXPECT_NE(out.str().find("complete -o default -F _app_complete app"), std::string::npos);
  out.str("");
  ASSERT_FALSE(exec({"__complete", "i"}));
  EXPECT_EQ(out.str(), "issue\n");
  out.str("");
  ASSERT_FALSE(exec({"__complete", "issue", "get", "--l"}));
  EXPECT_EQ(out.str(), "--limit\n");
  out.str("");
  ASSERT_FALSE(exec({"__complete", "issue", "--p"}));
  EXPECT_EQ(out.str(), "--profile\n");
  // A command's own flag in the place of an inherited one is offered once.
  root->FindChild("issue")->FindChild("get")->Flags().String("profile", "", "Own profile").standsForGlobal = true;
  out.str("");
  ASSERT_FALSE(exec({"__complete", "issue", "get", "--p"}));
  EXPECT_EQ(out.str(), "--profile\n");
}

// Groups whose commands are built only when a command line reaches them: a listing of
// the root builds none, running or asking help of one builds it alone, once, and what
// its build defines (flags, help) is there for that very command line.
TEST(BuildLaterTest, AGroupIsBuiltOnceWhenACommandLineReachesIt) {
  auto root = std::make_unique<Command>("app", "An app");
  std::vector<std::string> built;
  root->afterBuild = [&](Command& c) { built.push_back(c.Name()); };
  std::string ran, output;
  int64_t limit = -1;
  auto group = [&](const char* name) {
    auto c = std::make_unique<Command>(name, std::string("The ") + name + " group");
    c->BuildLater([&, name = std::string(name)](Command& g) {
      g.PersistentFlags().String("output", "table", "Output");
      auto get = std::make_unique<Command>("get <id>", "Get one");
      get->Flags().Int("limit", 0, "Limit", "l");
      get->run = [&, name](Command& c, const std::vector<std::string>& args) -> Error {
        ran = name + " get " + args.at(0);
        output = c.GetString("output");
        limit = c.GetInt("limit");
        return {};
      };
      g.AddCommand(std::move(get));
    });
    return c;
  };
  root->AddCommand(group("issue"));
  root->AddCommand(group("agent"));
  auto hidden = group("secret");
  hidden->hidden = true;
  root->AddCommand(std::move(hidden));

  Invocation inv;
  std::istringstream in;
  std::ostringstream out, err;
  inv.io = {&in, &out, &err};
  // What a root listing reads needs no build: names, summaries, availability.
  for (const auto& c : root->Commands()) EXPECT_FALSE(c->Built()) << c->Name();
  EXPECT_TRUE(root->FindChild("issue")->IsAvailable());
  EXPECT_FALSE(root->FindChild("secret")->IsAvailable());
  EXPECT_TRUE(built.empty());

  // The group's own flag, given before its command's name, is known on the first run.
  ASSERT_FALSE(root->Execute(inv, {"issue", "--output", "json", "get", "-l", "3", "X"}));
  EXPECT_EQ(ran, "issue get X");
  EXPECT_EQ(output, "json");
  EXPECT_EQ(limit, 3);
  ASSERT_FALSE(root->Execute(inv, {"issue", "get", "Y"}));
  EXPECT_EQ(ran, "issue get Y");
  EXPECT_EQ(built, std::vector<std::string>{"issue"});
  EXPECT_FALSE(root->FindChild("agent")->Built());

  // Help through the help command, and an unknown word, build the group they name.
  ASSERT_FALSE(root->Execute(inv, {"help", "agent", "get"}));
  EXPECT_NE(out.str().find("app agent get <id> [flags]"), std::string::npos) << out.str();
  EXPECT_EQ(root->Execute(inv, {"secret", "gte"}).Message(),
            "unknown command \"gte\" for \"app secret\"\n\nDid you mean this?\n\tget\n");
  EXPECT_EQ(built, (std::vector<std::string>{"issue", "agent", "secret"}));
}

}  // namespace
}  // namespace tavix::cmdkit
