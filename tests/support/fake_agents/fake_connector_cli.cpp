// A stand-in for the document connectors' vendor programs (`dws`, `lark-cli`), which
// cannot be installed on a test machine. Installed (linked or copied) under the real
// name, it answers each command line from a scenario the test wrote and records how it
// was called, so that a test can replay the output shapes the programs print: node
// lists, Markdown, versions, sign-in states and device-login lines.
//
// The scenario is "<FAKE_CONNECTOR_DIR>/<name>.json", <name> being the name this
// program was called by: {"rules": [RULE, ...]}. The first rule that matches answers:
//   "args"      the arguments joined by single blanks; with "prefix": true it need only
//               begin the command line
//   "if", "unless"  a state file below the directory that must exist / must not
//   "stdout", "stderr"           text written as it is
//   "stdout_lines", "stderr_lines"  lines written one by one, each with a newline
//   "wait_for"  a file below the directory to wait for (60 s at most) before ending
//   "hang"      true: wait until killed
//   "touch"     a state file created just before the end
//   "exit"      the exit status (0)
// Without a matching rule it says `unknown command` on standard error and exits 1.
// Every call appends a JSON line to "<name>.calls": {"args": [...], "env": {...}} with
// the variables LARKSUITE_CLI_NO_UPDATE_NOTIFIER, LARKSUITE_CLI_NO_SKILLS_NOTIFIER and
// TAVIX_TOKEN when set.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void writeOut(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirEnv = std::getenv("FAKE_CONNECTOR_DIR");
  if (!dirEnv) {
    writeOut(stderr, "FAKE_CONNECTOR_DIR is not set\n");
    return 97;
  }
  const std::string dir = dirEnv;
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;

  Json call = {{"args", args}, {"env", Json::object()}};
  for (const char* var : {"LARKSUITE_CLI_NO_UPDATE_NOTIFIER", "LARKSUITE_CLI_NO_SKILLS_NOTIFIER", "TAVIX_TOKEN"}) {
    if (const char* v = std::getenv(var)) call["env"][var] = v;
  }
  {
    std::ofstream calls(dir + "/" + name + ".calls", std::ios::app);
    calls << call.dump() << "\n";
  }

  std::ifstream in(dir + "/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  Json scenario = Json::parse(text.str(), nullptr, false);
  if (!scenario.is_object()) scenario = Json{{"rules", Json::array()}};
  for (const Json& rule : scenario.value("rules", Json::array())) {
    const std::string want = rule.value("args", "");
    const bool matches = rule.value("prefix", false) ? line.rfind(want, 0) == 0 : line == want;
    if (!matches) continue;
    if (rule.contains("if") && !exists(dir + "/" + rule["if"].get<std::string>())) continue;
    if (rule.contains("unless") && exists(dir + "/" + rule["unless"].get<std::string>())) continue;
    writeOut(stdout, rule.value("stdout", ""));
    writeOut(stderr, rule.value("stderr", ""));
    for (const Json& l : rule.value("stdout_lines", Json::array())) writeOut(stdout, l.get<std::string>() + "\n");
    for (const Json& l : rule.value("stderr_lines", Json::array())) writeOut(stderr, l.get<std::string>() + "\n");
    if (rule.value("hang", false)) {
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (rule.contains("wait_for")) {
      const std::string file = dir + "/" + rule["wait_for"].get<std::string>();
      for (int i = 0; i < 3000 && !exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rule.contains("touch")) std::ofstream(dir + "/" + rule["touch"].get<std::string>()) << "";
    return rule.value("exit", 0);
  }
  writeOut(stderr, "Error: unknown command \"" + (args.empty() ? std::string() : args[0]) + "\" for \"" + name + "\"\n");
  return 1;
}
