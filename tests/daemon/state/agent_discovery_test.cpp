/*
 * Checks how agent programs are located: on PATH, through the user's login shell, in desktop
 * application bundles and behind managed wrapper scripts. Each fixture test builds a temporary
 * home, fills it with fake programs and passes its own Env to the lookup, so the outcome depends
 * on what the test installed. Cache and re-resolution tests inject a clock or a shell resolver
 * through AgentDiscovery::Options. The login-shell tests run real shells against start-up files
 * written into that home, and skip when the shell is not installed.
 */
#include "daemon/state/agent_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "daemon/state/abs_path.h"
#include "support/fake_agents.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::InstallFakeAgent;
using testsupport::MakeSymlink;
using testsupport::TempHome;
using testsupport::WriteTestFile;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into unnamed
// namespaces; that is why the unnamed namespace is closed before it and reopened after it.
void PrintTo(const AgentEntry& e, std::ostream* os) {
  *os << "{" << e.Path << ", " << e.Command << ", " << e.Model << "}";
}

namespace {

// Gives the path with its symlinks resolved. A path that cannot be resolved becomes a marker text
// that equals no real path, so the comparison fails and shows which file was absent.
std::string real(const std::string& path) { return realPath(path).value_or("<missing " + path + ">"); }

// A home of its own with a PATH of fake programs only, no login shell and no desktop
// bundles unless a test adds them.
class DiscoveryTest : public ::testing::Test {
 protected:
  // env is a copy of the home's environment, so a test may change it freely and still start over
  // from home.env.
  DiscoveryTest() {
    env = home.env;
    env.Set("PATH", bin);
    env.Unset("SHELL");
  }

  // Replaces only an unset applicationFolders, which keeps the machine's own desktop applications
  // out of the result. Every call builds a new AgentDiscovery, so no remembered shell answer
  // passes from one probe to the next; tests of the cache hold their own object instead.
  AgentMap probe(AgentDiscovery::Options opts = {}) {
    if (!opts.applicationFolders) opts.applicationFolders = [](const Env&) { return std::vector<std::string>{}; };
    AgentDiscovery discovery(std::move(opts));
    return discovery.probeAgentCLIs(env);
  }

  // home must stay declared before bin, whose initializer calls home.Join.
  TempHome home;
  std::string bin = home.Join("bin");
  Env env;
};

TEST_F(DiscoveryTest, ProgramsOnPATHAreFoundUnderTheirProviderKeys) {
  for (const char* name : {"claude", "cbc", "codex", "cursor-agent", "deepseek", "kiro-cli", "zcode-acp-server"}) {
    InstallFakeAgent(bin, name);
  }
  WriteTestFile(bin + "/opencode", "#!/bin/sh\n", 0644);  // not executable
  WriteTestFile(bin + "/hermes/inside", "");                // a directory
  // Blanks around a model are trimmed, so the entry below holds "claude-opus"; an empty variable
  // gives the same empty model as an unset one.
  env.Set("TAVIX_CLAUDE_MODEL", "  claude-opus \t");
  env.Set("TAVIX_KIRO_MODEL", "");

  // Reported paths have their directory resolved, and the temporary directory may itself lie
  // behind a symlink, so the expected paths start from the resolved form too.
  const std::string b = real(bin);
  // Comparing the whole map also proves that opencode and hermes are absent, not merely that the
  // seven programs are present.
  EXPECT_EQ(probe(), (AgentMap{
                         {"claude", {b + "/claude", "claude", "claude-opus"}},
                         {"codebuddy", {b + "/cbc", "cbc", ""}},
                         {"codex", {b + "/codex", "codex", ""}},
                         {"cursor", {b + "/cursor-agent", "cursor-agent", ""}},
                         {"DeepSeek-TUI", {b + "/deepseek", "deepseek", ""}},
                         {"kiro", {b + "/kiro-cli", "kiro-cli", ""}},
                         {"zcode", {b + "/zcode-acp-server", "zcode-acp-server", ""}},
                     }));
}

TEST_F(DiscoveryTest, SymlinkedInstallsAreReducedToTheirRealLocation) {
  // npm links its bin entries into the package; volta's shim acts on the name it is
  // invoked by, so only its directory is resolved.
  const std::string pkg = InstallFakeAgent(home.Join("lib/node_modules/claude-pkg/bin"), "cli.js");
  // A relative link target counts from the link's own directory, so this one leads from bin up to
  // the home and down into lib.
  MakeSymlink("../lib/node_modules/claude-pkg/bin/cli.js", bin + "/claude");
  InstallFakeAgent(home.Join("volta/bin"), "volta-shim");
  MakeSymlink(home.Join("volta/bin/volta-shim"), bin + "/codex");
  MakeSymlink(bin, home.Join("linked-bin"));
  // PATH itself goes through a symlink, so the codex expectation can show that the directory is
  // resolved while the name is kept.
  env.Set("PATH", home.Join("linked-bin"));

  AgentMap found = probe();
  // claude is followed all the way to cli.js, yet its command stays the name that was looked up.
  // codex stops at bin/codex: resolving it fully would give volta-shim and lose the name the shim
  // acts on.
  EXPECT_EQ(found["claude"].Path, real(pkg));
  EXPECT_EQ(found["claude"].Command, "claude");
  EXPECT_EQ(found["codex"].Path, real(bin) + "/codex");
}

TEST_F(DiscoveryTest, TheHookDirectoryIsNeverTakenForAnAgent) {
  const std::string hooks = home.Join(".tavix/hooks");
  InstallFakeAgent(hooks, "codex");
  InstallFakeAgent(hooks, "claude");
  InstallFakeAgent(bin, "codex");
  MakeSymlink(hooks, home.Join("hooks-link"));
  // The hook directory comes first twice, once through a link and once directly. Both spellings
  // have to be skipped before the search reaches the codex in bin.
  env.Set("PATH", home.Join("hooks-link") + ":" + hooks + ":" + bin);

  AgentMap found = probe();
  EXPECT_EQ(found["codex"].Path, real(bin) + "/codex");
  EXPECT_FALSE(found.count("claude")) << "only the hook copy exists";

  EXPECT_TRUE(isTavixHooksDir(env, home.Join("hooks-link")));
  EXPECT_FALSE(isTavixHooksDir(Env(), hooks)) << "no home, no hook directory";
  EXPECT_FALSE(lookPathExcludingTavixHooks(env, "claude"));
  EXPECT_EQ(lookPathExcludingTavixHooks(env, "claude").error().Message(), "executable file not found in $PATH");
}

// Runs each row in a fresh home and compares the one entry under the row's key; a row without a
// wanted entry demands that the key be missing altogether.
TEST_F(DiscoveryTest, PathAndModelVariablesChooseTheProgram) {
  struct Case {
    const char* name;
    std::vector<const char*> installed;                          // in bin
    std::vector<std::pair<const char*, std::string>> variables;  // "$BIN" stands for the bin directory
    std::string key;
    std::optional<AgentEntry> want;  // "$BIN" in Path stands for the real bin directory
  };
  // A path variable that is not blank replaces the default names instead of preceding them: with
  // /nowhere/claude set, the claude on PATH is not used. The last three rows pair variables: on
  // the default name the newer model variable beats the former one, but a program named by the
  // former path variable takes the former model, so tavx-bin gets "old" although "new" is set.
  const Case cases[] = {
      {"blank path variable means the default", {"claude"}, {{"TAVIX_CLAUDE_PATH", "  "}}, "claude",
       AgentEntry{"$BIN/claude", "claude", ""}},
      {"bare name in the path variable", {"my-claude"}, {{"TAVIX_CLAUDE_PATH", "my-claude"}}, "claude",
       AgentEntry{"$BIN/my-claude", "my-claude", ""}},
      {"missing program of the path variable", {"claude"}, {{"TAVIX_CLAUDE_PATH", "/nowhere/claude"}}, "claude",
       std::nullopt},
      {"deepseek path variable is the only candidate", {"deepseek-tui"}, {{"TAVIX_DEEPSEEK_PATH", "gone-deepseek"}},
       "DeepSeek-TUI", std::nullopt},
      {"deepseek-tui before deepseek", {"deepseek-tui", "deepseek"}, {{"TAVIX_DEEPSEEK_MODEL", "v3"}},
       "DeepSeek-TUI", AgentEntry{"$BIN/deepseek-tui", "deepseek-tui", "v3"}},
      {"codebuddy wins over cbc", {"cbc", "codebuddy"}, {}, "codebuddy",
       AgentEntry{"$BIN/codebuddy", "codebuddy", ""}},
      {"cbc alone", {"cbc"}, {{"TAVIX_CODEBUDDY_MODEL", "m"}}, "codebuddy", AgentEntry{"$BIN/cbc", "cbc", "m"}},
      {"desktop agent takes the former model variable", {"vazazodiv"}, {{"TAVIX_TAVXCLAW_MODEL", " old "}},
       "vazazodiv", AgentEntry{"$BIN/vazazodiv", "vazazodiv", "old"}},
      {"desktop agent's own model wins",
       {"vazazodiv"},
       {{"TAVIX_TAVXCLAW_MODEL", "old"}, {"TAVIX_VAZAZODIV_MODEL", "new"}},
       "vazazodiv",
       AgentEntry{"$BIN/vazazodiv", "vazazodiv", "new"}},
      {"desktop agent under its former path variable",
       {"tavx-bin"},
       {{"TAVIX_TAVXCLAW_PATH", "tavx-bin"}, {"TAVIX_TAVXCLAW_MODEL", "old"}, {"TAVIX_VAZAZODIV_MODEL", "new"}},
       "vazazodiv",
       AgentEntry{"$BIN/tavx-bin", "tavx-bin", "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each row keeps programs installed for an earlier row from satisfying a later one.
    // It is gone when the iteration ends, so env must be set anew before any further probe.
    TempHome caseHome;
    const std::string caseBin = caseHome.Join("bin");
    env = caseHome.env;
    env.Set("PATH", caseBin);
    for (const char* name : c.installed) InstallFakeAgent(caseBin, name);
    for (const auto& [name, value] : c.variables) env.Set(name, value);
    AgentMap found = probe();
    auto it = found.find(c.key);
    if (!c.want) {
      EXPECT_EQ(it, found.end());
      continue;
    }
    // Must be fatal, since the iterator is dereferenced below.
    ASSERT_NE(it, found.end());
    AgentEntry want = *c.want;
    // Drops the four characters of "$BIN": "$BIN/cbc" leaves "/cbc", which is appended to the
    // resolved bin directory.
    want.Path = real(caseBin) + want.Path.substr(4);
    EXPECT_EQ(it->second, want);
  }

  // A path given with a slash is used as given, a symlink included.
  InstallFakeAgent(home.Join("opt"), "claude-real");
  const std::string link = MakeSymlink(home.Join("opt/claude-real"), home.Join("links/claude"));
  env = home.env;
  env.Set("PATH", bin);
  env.Set("TAVIX_CLAUDE_PATH", link);
  // Path and Command are both the link as written, not claude-real behind it, in contrast to a
  // bare name found on PATH.
  EXPECT_EQ(probe()["claude"], (AgentEntry{link, link, ""}));
}

TEST_F(DiscoveryTest, DesktopBundlesAreTheLastResort) {
  const std::string sysApps = home.Join("SysApps"), userApps = home.Join("Applications");
  AgentDiscovery::Options opts;
  // Captures the two folder names by reference; they outlive every probe in this test.
  opts.applicationFolders = [&](const Env&) { return std::vector<std::string>{sysApps, userApps}; };
  const std::string codex = InstallFakeAgent(sysApps + "/Codex.app/Contents/Resources", "codex");
  InstallFakeAgent(userApps + "/ChatGPT.app/Contents/Resources", "codex");
  const std::string desktop = userApps + "/ZiverER.app/Contents/Resources/runtime/bin";
  InstallFakeAgent(desktop, "vazazodiv");
  InstallFakeAgent(desktop, "ziverer");

  AgentDiscovery discovery(opts);
  // The candidates are listed whether or not they exist; only two of these four do. Folders form
  // the outer order and ChatGPT precedes Codex within each.
  EXPECT_EQ(discovery.codexDesktopAppBundlePaths(env),
            (std::vector<std::string>{sysApps + "/ChatGPT.app/Contents/Resources/codex",
                                      sysApps + "/Codex.app/Contents/Resources/codex",
                                      userApps + "/ChatGPT.app/Contents/Resources/codex",
                                      userApps + "/Codex.app/Contents/Resources/codex"}));
  // The first candidate, ChatGPT in SysApps, is missing, so Codex in SysApps is taken ahead of the
  // existing ChatGPT in the user's folder. Unlike the two agents below, codex keeps its command
  // name even when it comes from a bundle.
  AgentMap found = probe(opts);
  EXPECT_EQ(found["codex"], (AgentEntry{codex, "codex", ""}));
  // Found only in a bundle: no command to look up again later.
  EXPECT_EQ(found["vazazodiv"], (AgentEntry{desktop + "/vazazodiv", "", ""}));
  // ziverer is expected at its fully resolved location, whereas vazazodiv above is expected at the
  // path as composed from the bundle folder.
  EXPECT_EQ(found["ziverer"], (AgentEntry{real(desktop + "/ziverer"), "", ""}));

  InstallFakeAgent(bin, "codex");
  EXPECT_EQ(probe(opts)["codex"].Path, real(bin) + "/codex") << "PATH comes first";
}

TEST(ZiverERWrapperTest, TheLineAfterTheMarkerNamesTheTarget) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  // A shell wrapper's line must split into exactly three words: exec, the target and "$@". Quotes
  // keep a target with a blank in one word, and carriage returns and outer blanks are tolerated.
  // The marker allows one blank after the #, so two blanks fail. The batch form accepts rem and
  // the marker in any letter case and needs a quoted, non-empty target, in which %% stands for one
  // %.
  const Case cases[] = {
      {"#!/bin/sh\n# tavixai-managed-cli-wrapper\nexec \"/opt/Ziver ER/bin/ziverer\" \"$@\"\n",
       "/opt/Ziver ER/bin/ziverer"},
      {"#!/bin/sh\r\n  # tavixai-managed-cli-wrapper  \r\n  exec '/opt/z/ziverer' \"$@\"  \r\n", "/opt/z/ziverer"},
      {"# tavixai-managed-cli-wrapper\nexec /opt/z/ziverer --flag \"$@\"\n", std::nullopt},  // four words
      {"# tavixai-managed-cli-wrapper\nrun /opt/z/ziverer \"$@\"\n", std::nullopt},
      {"# tavixai-managed-cli-wrapper\nexec \"/opt/z/ziverer\n", std::nullopt},  // does not split
      {"# tavixai-managed-cli-wrapper", std::nullopt},                          // no line after it
      {"#  tavixai-managed-cli-wrapper\nexec /opt/z/ziverer \"$@\"\n", std::nullopt},
      {"# tavixai-managed-cli-wrapper\n\nexec /opt/z/ziverer \"$@\"\n", std::nullopt},  // only the next line
      {"@echo off\nrem TAVIXAI-MANAGED-CLI-WRAPPER\n\"C:\\Ziver%%ER\\ziverer.exe\" %*\n", "C:\\Ziver%ER\\ziverer.exe"},
      {"REM tavixai-managed-cli-wrapper\n\"C:\\Ziver%ER\\ziverer.exe\" %*\n", std::nullopt},  // a lone %
      {"REM tavixai-managed-cli-wrapper\n\"\" %*\n", std::nullopt},
      {"REM tavixai-managed-cli-wrapper\nC:\\ziverer.exe %*\n", std::nullopt},  // not quoted
      {"no marker at all\nexec /opt/z/ziverer \"$@\"\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseZiverERManagedWrapperTarget(c.content), c.want) << c.content;
  // Each pair of percent signs becomes one. A percent sign without a partner makes the whole path
  // invalid rather than being copied through, and an empty path is refused as well.
  EXPECT_EQ(unescapeZiverERWindowsBatchPath("a%%b%%"), "a%b%");
  EXPECT_EQ(unescapeZiverERWindowsBatchPath("%"), std::nullopt);
  EXPECT_EQ(unescapeZiverERWindowsBatchPath(""), std::nullopt);
}

TEST_F(DiscoveryTest, TheDesktopAgentsWrapperIsFollowedToTheRealProgram) {
  const std::string target = InstallFakeAgent(home.Join("Ziver ER/bin"), "ZiverER");  // any letter case
  InstallFakeAgent(home.Join("other"), "other-agent");
  // The single quotes matter: the real target lies under "Ziver ER", and without them the line
  // would split into four words and be rejected.
  auto wrapper = [&](const std::string& to) {
    return "#!/bin/sh\n# tavixai-managed-cli-wrapper\nexec '" + to + "' \"$@\"\n";
  };
  struct Case {
    std::string target;
    bool followed;
  };
  // Only the first target qualifies. The others have a different program name, a relative path and
  // a file that does not exist, in that order; for each of them the wrapper itself remains the
  // reported program.
  for (const Case& c : {Case{target, true}, Case{home.Join("other/other-agent"), false},
                        Case{"Ziver ER/bin/ZiverER", false}, Case{home.Join("gone/ziverer"), false}}) {
    SCOPED_TRACE(c.target);
    const std::string path = WriteTestFile(bin + "/ziverer", wrapper(c.target), 0755);
    EXPECT_EQ(probe()["ziverer"].Path, c.followed ? real(target) : real(path));
  }
}

TEST_F(DiscoveryTest, ExecutablePresenceAndReResolution) {
  InstallFakeAgent(bin, "claude");
  EXPECT_TRUE(agentExecutablePresent(env, bin + "/claude"));
  EXPECT_FALSE(agentExecutablePresent(env, ""));
  EXPECT_FALSE(agentExecutablePresent(env, bin + "/codex"));
  // A directory may carry execute permission, so presence has to mean a file and not just the
  // permission bits.
  EXPECT_FALSE(agentExecutablePresent(env, bin));

  std::vector<std::vector<std::string>> asked;
  AgentDiscovery::Options opts;
  // Stands in for the login shell: it records the names it is asked for and answers with codex
  // whatever they are.
  opts.resolveViaLoginShell = [&](const Env&, const std::vector<std::string>& names) {
    asked.push_back(names);
    return ShellResolved{{"codex", "/shell/codex"}};
  };
  AgentDiscovery discovery(opts);
  // claude is on PATH, so the shell is not asked. codex is asked for twice. kimi is asked for too,
  // but the answer holds only codex, so nothing comes back. A name with a slash and an empty name
  // are turned away before any question, which is why asked ends with three entries.
  EXPECT_EQ(discovery.reresolveAgentCommand(env, "claude"), real(bin) + "/claude");
  EXPECT_EQ(discovery.reresolveAgentCommand(env, "codex"), "/shell/codex");
  EXPECT_EQ(discovery.reresolveAgentCommand(env, "codex"), "/shell/codex");
  EXPECT_EQ(discovery.reresolveAgentCommand(env, "kimi"), std::nullopt);
  EXPECT_EQ(discovery.reresolveAgentCommand(env, "/opt/codex"), std::nullopt);
  EXPECT_EQ(discovery.reresolveAgentCommand(env, ""), std::nullopt);
  // Each re-resolution asks afresh for its one name; the cache is not involved.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"codex"}, {"codex"}, {"kimi"}}));
}

TEST_F(DiscoveryTest, TheLoginShellIsAskedOnceAndRememberedForThirtyMinutes) {
  // A clock moved by hand lets the test cross the thirty-minute limit without waiting.
  auto now = std::chrono::steady_clock::time_point{};
  int runs = 0;
  AgentDiscovery::Options opts;
  opts.now = [&] { return now; };
  opts.resolveViaLoginShell = [&](const Env&, const std::vector<std::string>& names) {
    ++runs;
    // Nothing is installed in bin during these probes, so a single run is handed the complete list
    // of default names.
    EXPECT_EQ(names, defaultAgentCommandNames());
    return ShellResolved{{"claude", "/shell/claude"}};
  };
  opts.applicationFolders = [](const Env&) { return std::vector<std::string>{}; };
  AgentDiscovery discovery(opts);
  env.Set("TAVIX_CLAUDE_MODEL", "m");

  EXPECT_EQ(discovery.probeAgentCLIs(env), (AgentMap{{"claude", {"/shell/claude", "claude", "m"}}}));
  EXPECT_EQ(runs, 1) << "every missing command shares one shell run";
  now += 29min;
  discovery.probeAgentCLIs(env);
  EXPECT_EQ(runs, 1);
  // The answer is now exactly 30 minutes old (29 + 1) and is already refused, so the limit itself
  // counts as expired.
  now += 1min;
  discovery.probeAgentCLIs(env);
  EXPECT_EQ(runs, 2) << "the answer has aged out";
  // Time has not moved since the last run, so only the changed PATH can cause the new one; the
  // repeated probe after it shows that the new answer is remembered in turn.
  env.Set("PATH", bin + ":" + home.Join("more"));
  discovery.probeAgentCLIs(env);
  EXPECT_EQ(runs, 3) << "another PATH may give another answer";
  discovery.probeAgentCLIs(env);
  EXPECT_EQ(runs, 3);
  discovery.invalidateShellResolveCache();
  discovery.probeAgentCLIs(env);
  EXPECT_EQ(runs, 4);

  // Nothing missing from PATH, nothing to ask.
  int before = runs;
  // A new object has no remembered answer, so an unchanged count can only mean that the shell was
  // not needed.
  AgentDiscovery fresh(opts);
  for (const std::string& name : defaultAgentCommandNames()) InstallFakeAgent(bin, name);
  fresh.probeAgentCLIs(env);
  EXPECT_EQ(runs, before);
}

// --- real login shells ---


// Start-up files of every supported shell: bash reads .bash_profile or .profile, sh,
// dash and ksh .profile, zsh .zprofile.
void writeLoginRC(const TempHome& home, const std::string& body) {
  // The same body goes into both files, so it has to keep to syntax that every shell in the list
  // below understands.
  for (const char* file : {".profile", ".zprofile"}) WriteTestFile(home.Join(file), body);
}

// Runs each test once per shell name, on top of the fixture's home, env and probe().
class LoginShellTest : public DiscoveryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoginShellTest, FindsWhatOnlyTheLoginShellsPATHHas) {
  const std::string shell = testsupport::InstalledShell(GetParam());
  if (shell.empty()) GTEST_SKIP() << GetParam() << " is not installed";
  const std::string shellBin = home.Join("shell bin");
  const std::string hooks = home.Join(".tavix/hooks");
  InstallFakeAgent(shellBin, "claude");
  InstallFakeAgent(shellBin, "codex");
  InstallFakeAgent(hooks, "codex");
  // Everything here could spoil the answer: a greeting on the output, a line with a tab in it like
  // a real answer, the hook directory ahead of the wanted one, and an alias and a function that
  // hide the programs. The directory name holds a blank as well.
  writeLoginRC(home, "echo 'Welcome to this machine'\n"
                     "printf 'tab\\tline\\n'\n"
                     "PATH=\"" + hooks + ":" + shellBin + ":$PATH\"; export PATH\n"
                     "alias claude='echo aliased'\n"
                     "codex() { echo function; }\n");
  env.Set("SHELL", shell);
  env.Set("TAVIX_TOKEN", "secret-token");

  // Only claude and codex may come back. kimi is not installed, and the last three are not usable
  // command names; they must neither break the lookup of the others nor be run as shell text.
  ShellResolved found = resolveAgentsViaLoginShell(env, {"claude", "codex", "kimi", "bad name", "$(x)", ""});
  const std::string b = real(shellBin);
  EXPECT_EQ(found, (ShellResolved{{"claude", b + "/claude"}, {"codex", b + "/codex"}}));

  // bin is empty, so this probe can find the two programs only by way of the shell.
  AgentMap agents = probe();
  EXPECT_EQ(agents["claude"], (AgentEntry{b + "/claude", "claude", ""}));
  EXPECT_EQ(agents.size(), 2u);
}

TEST_P(LoginShellTest, ProbesNeverSeeOurVariables) {
  const std::string shell = testsupport::InstalledShell(GetParam());
  if (shell.empty()) GTEST_SKIP() << GetParam() << " is not installed";
  const std::string kept = InstallFakeAgent(home.Join("kept"), "claude");
  InstallFakeAgent(home.Join("leak"), "claude");
  // The rc file reports what it sees through the answer: the user's own variables
  // arrive, and a variable of ours would put the other program first.
  writeLoginRC(home, "[ -n \"$OTHER\" ] && PATH=\"" + home.Join("kept") + ":$PATH\"\n"
                     "[ -n \"$TAVIX_TOKEN$PELLUMO_TOKEN$TAVIX_DAEMON_ID\" ] && PATH=\"" + home.Join("leak") +
                     ":$PATH\"\n");
  env.Set("SHELL", shell);
  env.Set("TAVIX_TOKEN", "secret");
  env.Set("PELLUMO_TOKEN", "secret");
  env.Set("TAVIX_DAEMON_ID", "id");
  env.Set("OTHER", "kept");
  // The result tells the cases apart: the kept program means that OTHER arrived and none of the
  // three others did. The second rc line would put leak in front if any of them were set, and
  // without OTHER claude would not be found.
  EXPECT_EQ(resolveAgentsViaLoginShell(env, {"claude"}), (ShellResolved{{"claude", real(kept)}}));
}

TEST_P(LoginShellTest, AFailingShellGivesNothing) {
  const std::string shell = testsupport::InstalledShell(GetParam());
  if (shell.empty()) GTEST_SKIP() << GetParam() << " is not installed";
  InstallFakeAgent(home.Join("shell-bin"), "claude");
  // PATH is extended before the exit, so claude would be found if the shell went on; the empty
  // answer is due to the early exit alone.
  writeLoginRC(home, "PATH=\"" + home.Join("shell-bin") + ":$PATH\"\nexit 3\n");
  env.Set("SHELL", shell);
  EXPECT_EQ(resolveAgentsViaLoginShell(env, {"claude"}), ShellResolved{});
}

// The shell's name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Shells, LoginShellTest, ::testing::Values("bash", "zsh", "sh", "dash", "ksh"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(DiscoveryTest, OnlySupportedShellsAreAsked) {
  InstallFakeAgent(home.Join("shell-bin"), "claude");
  // This script prints a well-formed answer for an executable that exists. If it were run and its
  // output used, claude would be found, so the empty result shows that the shell's name decides.
  WriteTestFile(home.Join("fish"), "#!/bin/sh\necho \"claude\t" + home.Join("shell-bin/claude") + "\"\n", 0755);
  env.Set("SHELL", home.Join("fish"));
  EXPECT_EQ(resolveAgentsViaLoginShell(env, {"claude"}), ShellResolved{});
  EXPECT_FALSE(probe().count("claude"));
}

TEST(LoginShellOutputTest, OnlyLinesOfANameATabAndAnExecutablePathCount) {
  TempHome home;
  const std::string claude = InstallFakeAgent(home.Join("bin"), "claude");
  const std::string codex = InstallFakeAgent(home.Join("bin"), "codex");
  // Line by line: no tab, a relative path, a missing file, a valid path with blanks to trim, a
  // directory, a valid path. A rejected line does not use up its name: claude and codex each fail
  // once and are still found later.
  const std::string output = "Good morning!\n"
                             "claude\trelative/claude\n"
                             "kimi\t/nowhere/kimi\n"
                             "claude\t  " + claude + "  \n"
                             "codex\t" + home.Join("bin") + "\n"
                             "codex\t" + codex + "\n\n";
  EXPECT_EQ(parseLoginShellResolveOutput(home.env, output), (ShellResolved{{"claude", claude}, {"codex", codex}}));
}

// An rc file that hangs: the shell is cut off at the limit together with what it
// started, and nothing else waits for it longer than that.
TEST_F(DiscoveryTest, AHangingLoginShellIsCutOffInTime) {
  const std::string shell = testsupport::InstalledShell("zsh");
  if (shell.empty()) GTEST_SKIP() << "zsh is not installed";
  // The job's number is written before the wait, so the file is there when the shell is cut off.
  // sleep is named by its full path because PATH holds only fake programs.
  writeLoginRC(home, "/bin/sleep 30 & echo $! > \"$HOME/job.pid\"\nwait\n");
  env.Set("SHELL", shell);
  const LoginShellLimits limits{400ms};

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveAgentsViaLoginShell(env, {"claude"}, limits), ShellResolved{});
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the shell really hung until the limit, rather than failing at once
  // with the same empty result.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 15s);  // the rc file's job lasts 30 s
  auto pid = ReadFile(home.Join("job.pid"));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(testsupport::ProcessEnded(static_cast<pid_t>(std::stol(*pid)))) << "the rc file's job was left running";

  // A daemon that stops does not wait for the limit.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  // The context ends after 300 ms while the limit is 30 s and the job lasts 30 s, so finishing
  // within 15 s can only come from the context.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveAgentsViaLoginShell(env, {"claude"}, LoginShellLimits{30s}, ctx), ShellResolved{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  cancel();

  // The whole probe waits for the shell once, not once per missing program, and still
  // finds what is on PATH.
  // With a 1 s limit, a wait per missing program would take twenty seconds.
  InstallFakeAgent(bin, "claude");
  AgentDiscovery::Options opts;
  opts.shellLimits = LoginShellLimits{1s};
  start = std::chrono::steady_clock::now();
  AgentMap found = probe(opts);
  took = std::chrono::steady_clock::now() - start;
  // The shell contributes nothing here, yet its timeout must not discard the claude already found
  // on PATH.
  EXPECT_EQ(found, (AgentMap{{"claude", {real(bin) + "/claude", "claude", ""}}}));
  EXPECT_LT(took, 10s);
}

TEST_F(DiscoveryTest, ASlowLoginShellDoesNotHoldUpAnotherLookup) {
  const std::string shell = testsupport::InstalledShell("zsh");
  if (shell.empty()) GTEST_SKIP() << "zsh is not installed";
  writeLoginRC(home, "/bin/sleep 30\n");
  env.Set("SHELL", shell);

  TempHome fastHome;
  InstallFakeAgent(fastHome.Join("bin"), "lark-cli");
  writeLoginRC(fastHome, "PATH=\"" + fastHome.Join("bin") + ":$PATH\"\n");
  // The fast lookup has its own home and its own Env, so the two threads share no start-up file
  // and no changing environment.
  Env fastEnv = fastHome.env;
  fastEnv.Set("SHELL", shell);

  // Long enough for the fast shell to finish well before it, short enough that the test does not
  // wait out the 30 s sleep.
  const LoginShellLimits slowLimit{2s};
  std::atomic<bool> slowDone{false};
  // Declared after everything it refers to, so its destructor joins the thread before slowDone and
  // slowLimit go away. env must not be changed while it runs.
  std::jthread slow([&] {
    EXPECT_EQ(resolveAgentsViaLoginShell(env, {"claude"}, slowLimit), ShellResolved{});
    slowDone = true;
  });
  std::this_thread::sleep_for(50ms);  // let the slow shell start first
  ShellResolved fast = resolveAgentsViaLoginShell(fastEnv, {"lark-cli"});
  // Read straight after the fast lookup returns: had that lookup queued behind the slow one, the
  // flag would already be set.
  EXPECT_FALSE(slowDone) << "the fast lookup waited for the slow one";
  EXPECT_EQ(fast, (ShellResolved{{"lark-cli", real(fastHome.Join("bin/lark-cli"))}}));
}

}  // namespace
}  // namespace tavix::daemon
