// A stand-in for an agent's terminal interface in a discussion: it puts its terminal
// in raw mode, echoes what it reads, and logs every byte and every catchable signal it
// receives, in the order they came, to $FAKE_AGENT_LOG, one entry a line:
//   bytes <hex>      what one read returned
//   signal <NAME>    CONT, WINCH, TERM, INT, HUP
// On SIGWINCH it repaints a line "redraw <rows>x<cols>" (its terminal's size), so
// the discussion sees output after a resize. Ctrl-D ends it with status 0. It turns
// bracketed paste on, as interactive agents do.
//
// With FAKE_AGENT_TUI=1 it is a full-screen agent that draws only what changed: it sets
// the modes such agents set (the alternate screen, bracketed paste, mouse tracking in
// SGR encoding, focus reporting, cursor keys and keypad, a hidden cursor), draws a
// screen "agent screen <rows>x<cols>" (logged as "draw <rows>x<cols>"), and on SIGWINCH
// draws it again only when the size changed. $FAKE_AGENT_PID gets its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGCONT: return "CONT";
    case SIGWINCH: return "WINCH";
    case SIGTERM: return "TERM";
    case SIGINT: return "INT";
    case SIGHUP: return "HUP";
    default: return "OTHER";
  }
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void logLine(int fd, const std::string& line) { writeAll(fd, line + "\n"); }

std::string size() {
  winsize ws{};
  ::ioctl(0, TIOCGWINSZ, &ws);
  return std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col);
}

}  // namespace

int main() {
  const char* path = std::getenv("FAKE_AGENT_LOG");
  if (!path) return 2;
  int log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0 || ::pipe(gSignalPipe) != 0) return 2;
  for (int sig : {SIGCONT, SIGWINCH, SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
  termios saved{}, raw{};
  bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty) {
    raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  const char* tuiEnv = std::getenv("FAKE_AGENT_TUI");
  const bool tui = tuiEnv && std::string(tuiEnv) == "1";
  if (const char* pidFile = std::getenv("FAKE_AGENT_PID")) {
    int f = ::open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f >= 0) {
      writeAll(f, std::to_string(::getpid()) + "\n");
      ::close(f);
    }
  }
  std::string drawn;
  auto draw = [&] {
    drawn = size();
    writeAll(1, "\x1b[H\x1b[2Jagent screen " + drawn + "\r\n> ");
    logLine(log, "draw " + drawn);
  };
  if (tui) {
    writeAll(1, "\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[?1h\x1b=\x1b[?25l");
    draw();
  }
  writeAll(1, "\x1b[?2004hfake agent ready " + size() + "\r\n> ");
  logLine(log, "ready " + size());
  int status = 0;
  for (bool done = false; !done;) {
    pollfd p[2] = {{0, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) {
      unsigned char sig;
      if (::read(gSignalPipe[0], &sig, 1) == 1) {
        logLine(log, std::string("signal ") + signalName(sig));
        if (sig == SIGWINCH && !tui) writeAll(1, "\r\nredraw " + size() + "\r\n> ");
        if (sig == SIGWINCH && tui && size() != drawn) draw();
        if (sig == SIGTERM || sig == SIGHUP) {
          status = 143;
          done = true;
        }
      }
      continue;
    }
    if (p[0].revents) {
      unsigned char buf[512];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string hex;
      char h[3];
      for (ssize_t i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, "%02x", buf[i]);
        hex += h;
      }
      logLine(log, "bytes " + hex);
      std::string echo;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 0x04) done = true;
        else if (buf[i] == '\r') echo += "\r\n> ";
        else if (buf[i] >= 0x20 && buf[i] != 0x7f) echo.push_back(static_cast<char>(buf[i]));
      }
      writeAll(1, echo);
    }
  }
  writeAll(1, "\x1b[?2004l\r\nfake agent done\r\n");
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  return status;
}
