// A stand-in for an agent that speaks the Agent Client Protocol (JSON-RPC 2.0, one
// object per line on standard input and output), driven by a scenario file. It
// answers the client's requests in the order the scenario gives, so the client's own
// ids are echoed whatever they are, and it can send updates, tool calls, permission
// requests, errors and exits of its own.
//
// The scenario is the file named by FAKE_AGENT_SCRIPT, one step a line ("#" starts a
// comment line):
//   reply METHOD JSON     wait for the next request; it must be METHOD (otherwise the
//                         program says so on standard error and exits 3); answer it
//                         with "result": JSON
//   fail METHOD JSON      the same, answered with "error": JSON
//   await METHOD          wait for the next request (it must be METHOD) and answer it
//                         later: $ID in later lines is its id
//   send LINE             write LINE as it is, $ID replaced by the awaited id
//   update JSON           a "session/update" notification carrying JSON as "update"
//   read                  wait for one line (an answer to a request of ours)
//   stderr TEXT           TEXT and a newline on standard error
//   exit N                end now with status N
//   hang                  wait until killed, whatever happens to standard input
//   sleep-ms N            pause N milliseconds (updates that trail a reply)
//   orphan N              start a descendant in a session of its own that keeps the
//                         three streams open for N seconds (its pid goes to the record
//                         "orphan"), as a background child an agent left behind does
// After the last step the program reads its input to the end and exits 0, as an
// agent does when its client goes away.
//
// FAKE_AGENT_RECORD names a directory that receives "args" and "environ" (each entry
// NUL-terminated), "stdin" (every line read) and "pid", written as the run goes.
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string recordDir;

void appendRecord(const std::string& name, const std::string& data) {
  if (recordDir.empty()) return;
  std::ofstream out(recordDir + "/" + name, std::ios::binary | std::ios::app);
  out << data;
}

void emit(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

bool readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  appendRecord("stdin", line + "\n");
  return true;
}

// The next request of the client (a line with "method" and "id"); notifications of
// the client are recorded and skipped. Exits when the input ends first.
nlohmann::json nextRequest(const std::string& method) {
  std::string line;
  for (;;) {
    if (!readLine(line)) {
      std::cerr << "fake-acp: input ended while waiting for " << method << std::endl;
      std::exit(4);
    }
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) continue;
    if (msg["method"] != method) {
      std::cerr << "fake-acp: expected " << method << ", got " << msg["method"].dump() << std::endl;
      std::exit(3);
    }
    return msg;
  }
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("FAKE_AGENT_RECORD")) recordDir = dir;
  {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + '\0';
    appendRecord("args", args);
    std::string env;
    for (char** e = environ; *e; ++e) env += std::string(*e) + '\0';
    appendRecord("environ", env);
    appendRecord("pid", std::to_string(getpid()) + "\n");
  }
  const char* scriptPath = std::getenv("FAKE_AGENT_SCRIPT");
  std::ifstream script(scriptPath ? scriptPath : "");
  std::string step;
  std::string awaitedID = "null";
  while (std::getline(script, step)) {
    if (step.empty() || step[0] == '#') continue;
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (verb == "reply" || verb == "fail" || verb == "await") {
      std::string method = rest.substr(0, rest.find(' '));
      std::string body = rest.size() > method.size() ? rest.substr(method.size() + 1) : "{}";
      nlohmann::json req = nextRequest(method);
      if (verb == "await") {
        awaitedID = req["id"].dump();
        continue;
      }
      nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", req["id"]}};
      reply[verb == "reply" ? "result" : "error"] = nlohmann::json::parse(body);
      emit(reply.dump());
    } else if (verb == "send") {
      emit(replaceAll(rest, "$ID", awaitedID));
    } else if (verb == "update") {
      nlohmann::json n = {{"jsonrpc", "2.0"},
                          {"method", "session/update"},
                          {"params", {{"sessionId", "s"}, {"update", nlohmann::json::parse(rest)}}}};
      emit(n.dump());
    } else if (verb == "read") {
      std::string line;
      if (!readLine(line)) return 4;
    } else if (verb == "stderr") {
      std::cerr << rest << std::endl;
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "sleep-ms") {
      usleep(static_cast<useconds_t>(std::atoi(rest.c_str())) * 1000);
    } else if (verb == "orphan") {
      const int seconds = std::atoi(rest.c_str());
      const pid_t pid = fork();
      if (pid == 0) {
        setsid();
        sleep(static_cast<unsigned>(seconds));
        _exit(0);
      }
      if (pid > 0) appendRecord("orphan", std::to_string(pid));
    } else if (verb == "hang") {
      for (;;) pause();
    } else {
      std::cerr << "fake-acp: unknown step " << verb << std::endl;
      return 2;
    }
  }
  std::string line;
  while (readLine(line)) {
  }
  return 0;
}
