// A stand-in for an agent program in tests. It replays a script of output lines (the
// recorded protocol traffic of one session) and records what it was given, so a test
// can check the command line, the environment and everything written to its input.
//
// The script is the file named by FAKE_AGENT_SCRIPT. Each line is written to standard
// output as it is, except lines that begin with "@", which are directives:
//   @read            wait for one line on standard input
//   @eof             read standard input until it is closed
//   @stderr TEXT     write TEXT and a newline to standard error
//   @exit N          end with exit status N
//   @ignore-term     ignore SIGTERM from now on
//   @hang            wait until killed
//   @spawn-sleeper   start a child in the same process group that waits until killed,
//                    and record its pid
//   @spawn-holder    start a child in a session of its own that keeps the standard
//                    streams open until killed (60 s at most), and record its pid as
//                    "holder.pid"
//   @big-text N      an assistant event whose one text block holds N bytes
//   @garbage N       a line of N bytes that is not JSON
//   @partial TEXT    TEXT without a newline (a last line cut short)
//   @repeat N LINE   LINE, N times
//   @to-arg-file FLAG TEXT
//                    append TEXT and a newline to the file named by the argument
//                    after FLAG on this program's command line (a log file the
//                    caller chose)
//   @run PROG ARG... run PROG (looked up on PATH) with the words after it as its
//                    arguments, in this program's directory and environment, with
//                    standard input from /dev/null; wait for it and record what it
//                    printed (standard output and error together) and how it ended
// JSON-RPC peers (the Codex app-server) script their side of the conversation with:
//   @expect METHOD   read lines until a request or notification of METHOD; its id
//                    becomes $ID in the output lines that follow
//   @await-reply N   read lines until the reply to our own request N
//   @answer-again METHOD
//                    from now on, a request of METHOD that arrives while another line
//                    is awaited (a program polling on a timer) gets the reply last
//                    given to METHOD, with its own id, instead of none
//   @stderr-bytes N  write N bytes ("0123456789" repeated) to standard error
// At the end of the script the program exits with status 0. When a file named like the
// script with "." and the first argument appended exists (script.models for "agy
// models"), that file is replayed instead: a subcommand answers with its own script.
//
// FAKE_AGENT_RECORD names a directory that receives "args" (the arguments after the
// program name), "environ" (the environment), each NUL-terminated, "stdin" (every line
// read, as read) and "pid", "sleeper.pid" where they apply; each @run appends its
// output to "run.out" and a line with its exit status ("exit N", or "signal N") to
// "run.status". Records are written as the
// run goes, so a killed fake still leaves them behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string recordDir;

void writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::exit(0);  // the reader went away: nothing left to say
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void record(const char* name, const std::string& data, bool append = false) {
  if (recordDir.empty()) return;
  std::string path = recordDir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, data);
  ::close(fd);
}

// One line of standard input, newline included; false at end of input.
bool readLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t r = ::read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return !line.empty();
    line.push_back(c);
    if (c == '\n') return true;
  }
}

std::string lastID = "0";
std::set<std::string> answerAgain;
std::map<std::string, std::string> lastReply;  // the reply template last given per method
std::string replyFor;                          // the method whose reply comes next, if any

void emit(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line.compare(i, 3, "$ID") == 0) {
      out += lastID;
      i += 3;
    } else {
      out.push_back(line[i++]);
    }
  }
  writeAll(1, out + "\n");
}

// The digits after the first "id": of a compact JSON line, or "".
std::string frameID(const std::string& line) {
  std::size_t at = line.find("\"id\":");
  if (at == std::string::npos) return "";
  std::size_t b = at + 5, e = b;
  while (e < line.size() && (std::isdigit(static_cast<unsigned char>(line[e])) || line[e] == '-')) ++e;
  return line.substr(b, e - b);
}

// A request read while another line was awaited: answered again when its method is
// one of answerAgain and has been answered before.
void maybeAnswerAgain(const std::string& line) {
  const std::string key = "\"method\":\"";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return;
  at += key.size();
  const std::string method = line.substr(at, line.find('"', at) - at);
  const std::string id = frameID(line);
  auto reply = lastReply.find(method);
  if (id.empty() || !answerAgain.count(method) || reply == lastReply.end()) return;
  const std::string saved = lastID;
  lastID = id;
  emit(reply->second);
  lastID = saved;
}

long number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

// Runs a program for @run: its output is collected through a pipe, never mixed into
// our own standard output, which carries the protocol.
void runProgram(const std::string& commandLine) {
  std::istringstream in(commandLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    record("run.status", "no program\n", true);
    return;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    record("run.status", "pipe failed\n", true);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    output.append(buf, static_cast<std::size_t>(r));
  }
  ::close(out[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  record("run.out", output, true);
  if (pid < 0) {
    record("run.status", "fork failed\n", true);
  } else if (WIFSIGNALED(status)) {
    record("run.status", "signal " + std::to_string(WTERMSIG(status)) + "\n", true);
  } else {
    record("run.status", "exit " + std::to_string(WEXITSTATUS(status)) + "\n", true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("FAKE_AGENT_RECORD")) recordDir = dir;
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + '\0';
  record("args", args);
  std::string env;
  for (char** e = environ; *e; ++e) env += std::string(*e) + '\0';
  record("environ", env);
  record("pid", std::to_string(::getpid()));

  const char* scriptPath = std::getenv("FAKE_AGENT_SCRIPT");
  if (!scriptPath) {
    std::fprintf(stderr, "fake agent: FAKE_AGENT_SCRIPT is not set\n");
    return 2;
  }
  std::string chosen = scriptPath;
  if (argc > 1) {
    std::string sub = std::string(scriptPath) + "." + argv[1];
    if (std::ifstream(sub)) chosen = sub;
  }
  std::ifstream script(chosen);
  if (!script) {
    std::fprintf(stderr, "fake agent: cannot read %s\n", scriptPath);
    return 2;
  }
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] != '@') {
      if (!replyFor.empty() && !line.empty()) {
        lastReply[replyFor] = line;
        replyFor.clear();
      }
      emit(line);
      continue;
    }
    std::istringstream words(line);
    std::string directive, arg;
    words >> directive;
    std::getline(words >> std::ws, arg);
    std::string in;
    if (directive == "@read") {
      if (readLine(in)) record("stdin", in, true);
    } else if (directive == "@eof") {
      while (readLine(in)) {
        record("stdin", in, true);
        maybeAnswerAgain(in);
      }
    } else if (directive == "@answer-again") {
      answerAgain.insert(arg);
    } else if (directive == "@stderr") {
      writeAll(2, arg + "\n");
    } else if (directive == "@exit") {
      return static_cast<int>(number(arg));
    } else if (directive == "@ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (directive == "@hang") {
      for (;;) ::pause();
    } else if (directive == "@spawn-sleeper") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
      }
      record("sleeper.pid", std::to_string(pid));
    } else if (directive == "@spawn-holder") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        ::sleep(60);
        ::_exit(0);
      }
      record("holder.pid", std::to_string(pid));
    } else if (directive == "@big-text") {
      std::string text(static_cast<std::size_t>(number(arg)), 'x');
      emit(R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")" +
           text + R"("}]}})");
    } else if (directive == "@partial") {
      writeAll(1, arg);
    } else if (directive == "@garbage") {
      emit(std::string(static_cast<std::size_t>(number(arg)), 'y'));
    } else if (directive == "@repeat") {
      std::size_t sp = arg.find(' ');
      long n = number(arg.substr(0, sp));
      std::string text = sp == std::string::npos ? "" : arg.substr(sp + 1);
      for (long i = 0; i < n; ++i) emit(text);
    } else if (directive == "@to-arg-file") {
      std::size_t sp = arg.find(' ');
      std::string flag = arg.substr(0, sp);
      std::string text = sp == std::string::npos ? "" : arg.substr(sp + 1);
      for (int i = 1; i + 1 < argc; ++i) {
        if (flag != argv[i]) continue;
        std::ofstream f(argv[i + 1], std::ios::app | std::ios::binary);
        f << text << "\n";
        break;
      }
    } else if (directive == "@expect") {
      const std::string want = "\"method\":\"" + arg + "\"";
      for (;;) {
        if (!readLine(in)) return 0;
        record("stdin", in, true);
        if (in.find(want) == std::string::npos) {
          maybeAnswerAgain(in);
          continue;
        }
        lastID = frameID(in);
        if (lastID.empty()) lastID = "0";
        replyFor = arg;
        break;
      }
    } else if (directive == "@await-reply") {
      for (;;) {
        if (!readLine(in)) return 0;
        record("stdin", in, true);
        if (frameID(in) == arg && in.find("\"method\"") == std::string::npos) break;
        maybeAnswerAgain(in);
      }
    } else if (directive == "@stderr-bytes") {
      std::string text;
      for (long i = 0; i < number(arg); ++i) text.push_back(static_cast<char>('0' + i % 10));
      writeAll(2, text);
    } else if (directive == "@run") {
      runProgram(arg);
    } else {
      std::fprintf(stderr, "fake agent: unknown directive %s\n", directive.c_str());
      return 2;
    }
  }
  return 0;
}
