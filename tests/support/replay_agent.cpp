/*
 * Installs a fake agent program under a chosen command name and hands it its files through two
 * environment variables: one names the script, the other the directory for its records. A test
 * writes a script, starts the program with Env() in its environment, and then reads the records
 * back. The readers open the files anew on each call, so they show what is there at that moment. A
 * record that does not exist reads as empty.
 */
#include "support/replay_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "support/fake_agents.h"

namespace tavix::testsupport {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each separator ends a piece, so "a,b," split on a comma gives a and b with no empty piece at the
// end, while "a,,b" keeps the empty one in the middle. That way an empty argument in a
// zero-terminated list is not lost.
std::vector<std::string> splitOn(const std::string& data, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : data) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

std::string FakeAgentBinary(std::string_view name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> roots;
  if (auto dir = LookupEnv("TAVIX_TEST_BINARY_DIR")) roots.emplace_back(*dir);
  std::error_code ec;
  // Run directly rather than through ctest: look above the test program.
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec); !ec && p.has_parent_path() && p != p.root_path();
       p = p.parent_path()) {
    // For /b/tests/x this adds /b/tests/x, /b/tests and /b, nearest first and without the root
    // directory.
    roots.push_back(p);
  }
  for (const fs::path& root : roots) {
    fs::path candidate = root / "tests" / "support" / "fake_agents" / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // The failure does not stop the test, so the bare name is returned to let the caller go on.
  ADD_FAILURE() << "fake agent " << name << " not built";
  return std::string(name);
}

ReplayAgent::ReplayAgent(const TempHome& home, std::string_view command, std::string_view fake) {
  namespace fs = std::filesystem;
  std::string bin = home.Join("fake-bin");
  recordDir_ = home.Join("fake-record-" + std::string(command));
  scriptPath_ = home.Join("fake-script-" + std::string(command));
  fs::create_directories(bin);
  fs::create_directories(recordDir_);
  path_ = bin + "/" + std::string(command);
  MakeSymlink(FakeAgentBinary(fake), path_);
  // The script file exists, empty, from the start, even when the test never writes one.
  Script("");
}

void ReplayAgent::Script(std::string_view script) const {
  std::ofstream out(scriptPath_, std::ios::binary | std::ios::trunc);
  out << script;
}

void ReplayAgent::SubcommandScript(std::string_view firstArg, std::string_view script) const {
  // The argument becomes a suffix of the script's path, for example
  // "fake-script-claude.--version".
  std::ofstream out(scriptPath_ + "." + std::string(firstArg), std::ios::binary | std::ios::trunc);
  out << script;
}

// Only the path changes: a later Script call overwrites this file, and a map taken from Env()
// earlier still names the old one.
void ReplayAgent::ScriptFile(const std::string& path) { scriptPath_ = path; }

std::map<std::string, std::string> ReplayAgent::Env() const {
  return {{"FAKE_AGENT_SCRIPT", scriptPath_}, {"FAKE_AGENT_RECORD", recordDir_}};
}

void ReplayAgent::ClearRecords() const {
  for (const auto& entry : std::filesystem::directory_iterator(recordDir_)) std::filesystem::remove(entry.path());
}

std::string ReplayAgent::Record(std::string_view name) const { return readAll(recordDir_ + "/" + std::string(name)); }

std::vector<std::string> ReplayAgent::Args() const { return splitOn(Record("args"), '\0'); }

std::vector<std::string> ReplayAgent::Environ() const { return splitOn(Record("environ"), '\0'); }

std::string ReplayAgent::EnvValue(std::string_view name) const {
  // With the "=" in the prefix, asking for PATH does not match PATHEXT.
  std::string prefix = std::string(name) + "=";
  for (const std::string& e : Environ()) {
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  }
  return "<unset>";
}

std::vector<std::string> ReplayAgent::StdinLines() const { return splitOn(Record("stdin"), '\n'); }

}  // namespace tavix::testsupport
