// Agent programs that replay recorded sessions, for backend tests: the script-driven
// stand-in built from fake_agents/, installed under a real command name in a temporary
// directory, with readers for what it recorded (arguments, environment, standard
// input). The shell-script fakes of agent discovery are in fake_agents.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.h"

namespace tavix::testsupport {

// The path of a program built from fake_agents/ ("fake-claude"), found next to the
// test programs of this build; a failure fails the test.
std::string FakeAgentBinary(std::string_view name);

class ReplayAgent {
 public:
  // Links `fake` as <dir>/bin/<command> and prepares a record directory, all below
  // the temporary home.
  ReplayAgent(const TempHome& home, std::string_view command, std::string_view fake = "fake-claude");

  // The installed program's path.
  const std::string& Path() const { return path_; }
  // Writes the script the next run replays.
  void Script(std::string_view script) const;
  // Writes the script that a run whose first argument is `firstArg` replays instead
  // (a subcommand or flag with an answer of its own, such as "--version").
  void SubcommandScript(std::string_view firstArg, std::string_view script) const;
  // Uses a fixture file as the script.
  void ScriptFile(const std::string& path);
  // Forgets what earlier runs recorded.
  void ClearRecords() const;
  // The variables the fake reads; put them into the child's environment.
  std::map<std::string, std::string> Env() const;

  std::vector<std::string> Args() const;
  std::vector<std::string> Environ() const;
  // The value of one recorded variable; "<unset>" when the fake did not get it.
  std::string EnvValue(std::string_view name) const;
  std::vector<std::string> StdinLines() const;
  std::string Record(std::string_view name) const;

 private:
  std::string path_, scriptPath_, recordDir_;
};

}  // namespace tavix::testsupport
