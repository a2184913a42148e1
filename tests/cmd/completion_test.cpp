// Shell completion as a user meets it: the page of `tavix completion`, the answers of
// `__complete` (file names where a path is taken), and zsh's first Tab of a new shell.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "cmd/run_helper.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::runTavix;

TEST(CompletionTest, TheCompletionPageListsTheShells) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"tavix", "completion"},
                                               std::vector<std::string>{"tavix", "completion", "--help"}}) {
    auto r = runTavix(argv);
    EXPECT_EQ(r.code, 0) << argv.back();
    // rfind with position 0 matches only at the start, so the page must begin with this text and
    // may go on after it.
    EXPECT_EQ(r.out.rfind("Generate the autocompletion script for the specified shell\n\nUSAGE\n  tavix completion "
                          "<shell>\n\nSHELLS\n  bash:  Generate the autocompletion script for bash\n  fish:  "
                          "Generate the autocompletion script for fish\n  zsh:   Generate the autocompletion script "
                          "for zsh\n",
                          0),
              0u)
        << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("CORE COMMANDS"))) << argv.back();
  }
}

TEST(CompletionTest, PathsCompleteAsFileNamesAndOnlyThere) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // The last word of each row is the one being completed. A path position answers with the
  // `:files` directive, `cr` narrows to `create`, and a position with nothing to offer prints
  // nothing.
  const std::vector<Case> cases = {
      {{"issue", "create", "--attachment", ""}, ":files\n"},
      {{"issue", "comment", "add", "--content-file", ""}, ":files\n"},
      {{"local-run", "provider", "install", ""}, ":files\n"},
      {{"issue", "cr"}, "create\n"},
      {{"issue", "get", ""}, ""},
      {{"issue", "list", "--status", ""}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"tavix", "__complete"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = runTavix(argv);
    EXPECT_EQ(r.code, 0);
    // The word before the completed one names the failing row; every row has at least two words,
    // so the index stays in range.
    EXPECT_EQ(r.out, c.out) << c.words[c.words.size() - 2];
  }
}

// The script kept in $fpath is autoloaded at the first Tab: that call completes. Run
// with compadd and _files standing in for zsh's own (functions come before builtins).
TEST(CompletionTest, ZshCompletesAtTheFirstTabOfANewShell) {
  auto zsh = LookPath("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  testsupport::TempHome home;
  std::string fpath = home.Join("functions");
  ASSERT_FALSE(MkdirAll(fpath, 0755));
  auto script = RunProcess(Context::Background(), {.program = TAVIX_BINARY, .args = {"completion", "zsh"}});
  ASSERT_TRUE(script && script->exitCode == 0);
  ASSERT_FALSE(WriteFileAtomic(JoinPath(fpath, "_tavix"), script->out, 0644));
  ASSERT_FALSE(MkdirAll(home.Join("bin"), 0755));
  ASSERT_EQ(::symlink(TAVIX_BINARY, home.Join("bin/tavix").c_str()), 0);
  const std::string body =
      "fpath=(" + fpath + " $fpath); path=(" + home.Join("bin") + " $path)\n"
      "compadd() { [[ $1 == -a ]] && print -r -- \"ADD ${(P)2}\" }\n"
      "_files() { print -r -- FILES }\n"
      "compdef() { print -r -- \"REGISTERED $*\" }\n"
      "autoload -Uz _tavix\n"
      "words=(tavix iss); CURRENT=2; _tavix\n"
      "words=(tavix issue create --attachment ''); CURRENT=5; _tavix\n";
  // `-f` keeps the user's startup files out, and the small environment leaves PATH to the body,
  // which puts the linked `tavix` first.
  auto r = RunProcess(Context::Background(), {.program = *zsh,
                                              .args = {"-f", "-c", body},
                                              .env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin"},
                                              .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().Message();
  // `iss` at word 2 completes to `issue`; the empty word 5 after `--attachment` asks for files.
  EXPECT_EQ(r->out, "ADD issue\nFILES\n") << r->err;
}

}  // namespace
}  // namespace tavix::cmd
