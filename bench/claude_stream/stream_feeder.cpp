// The benchmark's stand-in agent: prints the recording that lies beside it
// ("stream.jsonl" in its own directory) on its standard output, at pipe speed, and
// ends. It reads the recording in blocks of 128 KiB and writes each whole, as cat does.
// Linked statically, so its own start costs a fraction of what sh and cat cost; that
// start is the stand-in's, not the reader's that the benchmark times.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int main(int, char** argv) {
  std::string path = argv[0];
  path = path.substr(0, path.rfind('/') + 1) + "stream.jsonl";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  static char buf[128 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(1, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return 2;
      }
      off += w;
    }
  }
}
