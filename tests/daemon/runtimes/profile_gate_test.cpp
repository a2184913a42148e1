/*
 * Checks the three decisions made about a runtime profile sent by the server: whether the profile
 * set has changed, whether a command name is plain enough to look up, and which program is finally
 * run. The name check feeds the last of these, since a command from the server is searched on PATH
 * only if it is a bare name, while a path pinned on this machine skips that check. The tables pair
 * each input with its exact outcome, including the failure reason and log text.
 */
#include "daemon/runtimes/profile_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::CapturedLog;
using testsupport::InstallFakeAgent;
using testsupport::TempHome;
using testsupport::WriteTestFile;

// Starts from an enabled profile with two arguments, so a test can change one field at a time and
// tell which change mattered.
RuntimeProfile profile(std::string id) {
  RuntimeProfile p;
  p.ID = std::move(id);
  p.WorkspaceID = "w1";
  p.DisplayName = "Team agent";
  p.ProtocolFamily = "claude";
  p.CommandName = "claude";
  p.FixedArgs = {"--x", "y"};
  p.Visibility = "private";
  p.Enabled = true;
  return p;
}

// The literal signatures pin the algorithm itself, so a change in how it is computed shows up even
// if it still tells profiles apart. Renaming, describing or moving a profile to another workspace
// keeps the signature; the fields that affect who may run it or what is run change it.
TEST(ProfileSetSignatureTest, KnownValuesAndWhatCounts) {
  RuntimeProfile a = profile("a");
  a.Enabled = false;
  a.ProtocolFamily = a.CommandName = "codex";
  a.Visibility = "workspace";
  a.FixedArgs.clear();
  const RuntimeProfile p1 = profile("p1");

  EXPECT_EQ(profileSetSignature({}), "0");
  EXPECT_EQ(profileSetSignature({p1}), "df25422ef2c29fcd");
  const std::string both = profileSetSignature({p1, a});
  EXPECT_EQ(both, "2c02dd31c365ef93");

  struct Case {
    const char* name;
    void (*change)(RuntimeProfile&);
    bool changes;
  };
  const Case cases[] = {
      {"display name", [](RuntimeProfile& p) { p.DisplayName = "Renamed"; }, false},
      {"description", [](RuntimeProfile& p) { p.Description = "text"; }, false},
      {"workspace id", [](RuntimeProfile& p) { p.WorkspaceID = "w2"; }, false},
      {"enabled", [](RuntimeProfile& p) { p.Enabled = false; }, true},
      {"visibility", [](RuntimeProfile& p) { p.Visibility = "workspace"; }, true},
      {"protocol family", [](RuntimeProfile& p) { p.ProtocolFamily = "codex"; }, true},
      {"command name", [](RuntimeProfile& p) { p.CommandName = "claude2"; }, true},
      {"fixed argument", [](RuntimeProfile& p) { p.FixedArgs[1] = "z"; }, true},
      {"arguments joined", [](RuntimeProfile& p) { p.FixedArgs = {"--xy"}; }, true},
      {"argument moved into the command", [](RuntimeProfile& p) {
         // Joined by the character \x1f, this command and its one argument would read the same as
         // the original command with two arguments. The signature must still differ, so field
         // boundaries have to count.
         p.CommandName = "claude\x1f--x";
         p.FixedArgs = {"y"};
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeProfile changed = p1;
    c.change(changed);
    // The list is given in the opposite order to the one behind `both`, so the rows that expect no
    // change also prove that order does not matter.
    EXPECT_EQ(profileSetSignature({a, changed}) != both, c.changes);
  }
}

TEST(BareProgramNameTest, OnlyPlainNames) {
  struct Case {
    const char* name;
    bool want;
  };
  // Dots and dashes are accepted inside a name but not at its start, where "-claude" could be read
  // as an option and ".." as a directory. Path separators, blanks, shell characters and non-ASCII
  // letters are refused anywhere.
  const Case cases[] = {
      {"claude", true},       {"cursor-agent", true},   {"kiro_cli", true},  {"node22.1", true},
      {"g++", true},          {"", false},              {"/usr/bin/claude", false}, {"bin/claude", false},
      {"..\\claude", false},  {"claude --yolo", false}, {"claude;id", false}, {"$(id)", false},
      {"`id`", false},        {"a|b", false},           {"a&b", false},       {"a>b", false},
      {"'claude'", false},    {"~/claude", false},      {"claude*", false},   {"-claude", false},
      {"..", false},          {".hidden", false},       {"cl\naude", false},  {"cl\u00e4ude", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBareProgramName(c.name), c.want);
  }
}

class ResolveProfileCommandTest : public ::testing::Test {
 protected:
  // PATH holds only the temporary bin directory, so a program of the host cannot satisfy a lookup.
  // The pinned agent lies outside it and can be reached only through an override; the 0644 file
  // exists but fails the executable test.
  ResolveProfileCommandTest() {
    onPath_ = InstallFakeAgent(home_.Join("bin"), "team-agent");
    pinned_ = InstallFakeAgent(home_.Join("opt"), "pinned-agent");
    WriteTestFile(home_.Join("opt/not-executable"), "data", 0644);
    env_ = Env::FromList({"PATH=" + home_.Join("bin"), "HOME=" + home_.Path()});
  }

  TempHome home_;
  std::string onPath_, pinned_;
  Env env_;
};

TEST_F(ResolveProfileCommandTest, OverrideOrBareNameOnPath) {
  const std::string notExec = home_.Join("opt/not-executable");
  struct Case {
    const char* name;
    std::string command;
    std::string override_;  // "" none
    std::string wantPath;
    bool wantPinned;
    std::string wantReason;
    std::string wantLog;  // a line that must be logged
  };
  // A usable override wins before the command name is looked at, after surrounding blanks are
  // trimmed. An unusable one falls back to the command, and if that fails too the reason names
  // both problems, joined by "; ". An empty wantLog means the log is not checked, not that nothing
  // is logged.
  const Case cases[] = {
      {"bare name on PATH", "team-agent", "", onPath_, false, "", ""},
      {"pinned override", "team-agent", " " + pinned_ + "\n", pinned_, true, "",
       "INF custom runtime profile: using per-machine command path override workspace_id=w1 profile_id=p1 "
       "command_path=" + pinned_},
      {"a pinned override runs whatever the server names", "/usr/bin/claude; rm -rf ~", pinned_, pinned_, true, "",
       ""},
      {"blank override is none", "team-agent", "   ", onPath_, false, "", ""},
      {"override not executable, command on PATH", "team-agent", notExec, onPath_, false, "",
       "WRN custom runtime profile: command path override not executable; falling back to PATH workspace_id=w1 "
       "profile_id=p1 override_path=" + notExec + " command_name=team-agent"},
      {"override not executable, command missing", "absent-agent", notExec, "", false,
       "Configured path override is not executable: " + notExec + "; command not found on PATH: absent-agent", ""},
      {"command missing", "absent-agent", "", "", false, "command not found on PATH: absent-agent",
       "INF skip custom runtime profile: command not found on PATH workspace_id=w1 profile_id=p1 "
       "command_name=absent-agent"},
      {"absolute path from the server", onPath_, "", "", false,
       "command_name is not a bare program name: \"" + onPath_ + "\"",
       "WRN skip custom runtime profile: command_name is not a bare program name; pin it in "
       "profile_command_overrides to run it workspace_id=w1 profile_id=p1 display_name=\"Team agent\" command_name=" +
           onPath_},
      {"relative path from the server", "bin/team-agent", "", "", false,
       "command_name is not a bare program name: \"bin/team-agent\"", ""},
      {"shell text from the server", "team-agent; curl x | sh", notExec, "", false,
       "Configured path override is not executable: " + notExec +
           "; command_name is not a bare program name: \"team-agent; curl x | sh\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeProfile p = profile("p1");
    p.CommandName = c.command;
    std::map<std::string, std::string> overrides;
    // A row with "" gets no map entry at all, whereas the row of blanks does get one and must be
    // treated the same way.
    if (!c.override_.empty()) overrides["p1"] = c.override_;
    overrides["p2"] = pinned_;  // another profile's pin never applies
    // A new log for each row, so a line written for an earlier row cannot satisfy this one.
    CapturedLog log;
    ProfileCommand got = resolveProfileCommand(env_, "w1", p, overrides, log.logger);
    EXPECT_EQ(got.path, c.wantPath);
    EXPECT_EQ(got.pinned, c.wantPinned);
    EXPECT_EQ(got.failureReason, c.wantReason);
    if (!c.wantLog.empty()) {
      bool found = false;
      for (const std::string& line : log.Lines()) found = found || HasPrefix(line, c.wantLog);
      EXPECT_TRUE(found) << "log:\n" << JoinStrings(log.Lines(), "\n");
    }
  }
}

}  // namespace
}  // namespace tavix::daemon
