// The benchmark's stand-in JSON-RPC agent: answers each request line it reads on its
// standard input (a line with an "id" member) with the next line of "replies.jsonl",
// until those are used up; then prints "stream.jsonl" on its standard output at pipe
// speed, as cat would, and reads its input to the end. Both files lie beside the
// program. Linked statically, so that its own start costs a fraction of what sh and
// cat cost; that start is the stand-in's, not the reader's that the benchmark times.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool writeAll(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int, char** argv) {
  std::string dir = argv[0];
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::string repliesText;
  if (!readFile(dir + "replies.jsonl", repliesText)) return 2;
  std::vector<std::string> replies;
  for (std::size_t from = 0; from < repliesText.size();) {
    std::size_t nl = repliesText.find('\n', from);
    if (nl == std::string::npos) nl = repliesText.size();
    if (nl > from) replies.push_back(repliesText.substr(from, nl - from) + "\n");
    from = nl + 1;
  }
  // The requests, answered in turn.
  std::string pending;
  static char in[64 << 10];
  std::size_t answered = 0;
  while (answered < replies.size()) {
    const ssize_t n = ::read(0, in, sizeof in);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    pending.append(in, static_cast<std::size_t>(n));
    for (std::size_t nl; answered < replies.size() && (nl = pending.find('\n')) != std::string::npos;) {
      const bool request = std::string_view(pending).substr(0, nl).find("\"id\"") != std::string_view::npos;
      pending.erase(0, nl + 1);
      if (request && !writeAll(replies[answered].data(), replies[answered].size())) return 2;
      if (request) ++answered;
    }
  }
  const int fd = ::open((dir + "stream.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  static char buf[128 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (!writeAll(buf, static_cast<std::size_t>(n))) return 2;
  }
  ::close(fd);
  // The client ends the conversation by closing our input.
  for (;;) {
    const ssize_t n = ::read(0, in, sizeof in);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return 2;
  }
}
