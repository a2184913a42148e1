#include "localrun/terminal_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fs_write.h"
#include "base/strings.h"

namespace tavix::localrun {

namespace {

struct Layer {
  std::uint64_t id;
  std::function<void(termios&)> change;
};

struct FdModes {
  termios saved{};
  std::vector<Layer> layers;
  std::vector<std::pair<int, std::string>> resets;  // output descriptor, bytes
  bool suspended = false;
};

// A terminal is known by its device node, not by the descriptor: standard input and
// standard output are two descriptors of one terminal, and its modes are one.
using TerminalKey = std::pair<dev_t, ino_t>;

struct Owner {
  std::mutex mu;
  std::map<TerminalKey, FdModes> fds;  // only terminals with a layer in force
  std::uint64_t nextID = 1;
};

TerminalKey keyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, static_cast<ino_t>(fd)};
  return {st.st_dev, st.st_ino};
}

Owner& owner() {
  static Owner* o = new Owner();  // never destroyed: restores may run at exit
  return *o;
}

Error errnoError(std::string_view what, int e) { return Errorf("{}: {}", what, std::strerror(e)); }

termios composed(const FdModes& m) {
  termios t = m.saved;
  for (const Layer& l : m.layers) l.change(t);
  return t;
}

// Under the owner's lock.
void writeResets(FdModes& m) {
  for (auto& [out, bytes] : m.resets) (void)WriteAll(out, bytes);
  m.resets.clear();
}

}  // namespace

Result<std::function<Error()>> pushTerminalModes(int fd, std::function<void(termios&)> change,
                                                 std::string_view readWhat, std::string_view setWhat,
                                                 std::string_view restoreWhat) {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  const TerminalKey key = keyOf(fd);
  auto it = o.fds.find(key);
  const bool first = it == o.fds.end();
  FdModes fresh;
  if (first) {
    if (::tcgetattr(fd, &fresh.saved) != 0) return Fail(Wrap(errnoError("tcgetattr", errno), std::string(readWhat)));
  }
  FdModes& m = first ? fresh : it->second;
  const std::uint64_t id = o.nextID++;
  m.layers.push_back({id, std::move(change)});
  termios want = composed(m);
  if (!m.suspended && ::tcsetattr(fd, TCSANOW, &want) != 0) {
    int e = errno;
    m.layers.pop_back();
    return Fail(Wrap(errnoError("tcsetattr", e), std::string(setWhat)));
  }
  if (first) o.fds.emplace(key, std::move(fresh));

  auto once = std::make_shared<std::once_flag>();
  auto outcome = std::make_shared<Error>();
  return std::function<Error()>([fd, key, id, once, outcome, what = std::string(restoreWhat)] {
    std::call_once(*once, [&] {
      Owner& o = owner();
      std::lock_guard lock(o.mu);
      auto it = o.fds.find(key);
      if (it == o.fds.end()) return;
      FdModes& m = it->second;
      std::erase_if(m.layers, [id](const Layer& l) { return l.id == id; });
      termios want = composed(m);
      if (::tcsetattr(fd, TCSANOW, &want) != 0) *outcome = Wrap(errnoError("tcsetattr", errno), what);
      if (m.layers.empty()) {
        writeResets(m);
        o.fds.erase(it);
      }
    });
    return *outcome;
  });
}

void resetScreenAfterTerminalModes(int fd, int outFd, std::string bytes) {
  if (bytes.empty()) return;
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  auto it = o.fds.find(keyOf(fd));
  if (it == o.fds.end()) {
    (void)WriteAll(outFd, bytes);
    return;
  }
  it->second.resets.emplace_back(outFd, std::move(bytes));
}

bool suspendTerminalModes(int fd) {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  auto it = o.fds.find(keyOf(fd));
  if (it == o.fds.end()) return false;
  it->second.suspended = true;
  (void)::tcsetattr(fd, TCSANOW, &it->second.saved);
  return true;
}

void resumeTerminalModes(int fd) {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  auto it = o.fds.find(keyOf(fd));
  if (it == o.fds.end()) return;
  it->second.suspended = false;
  termios want = composed(it->second);
  (void)::tcsetattr(fd, TCSANOW, &want);
}

bool savedTerminalModes(int fd, termios& out) {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  auto it = o.fds.find(keyOf(fd));
  if (it != o.fds.end()) {
    out = it->second.saved;
    return true;
  }
  return ::tcgetattr(fd, &out) == 0;
}

void agentScreenModes::observe(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case 0:
        if (c == '\x1b') state_ = 1;
        break;
      case 1:
        state_ = c == '[' ? 2 : (c == '\x1b' ? 1 : 0);
        break;
      case 2:
        if (c == '?') {
          params_.clear();
          state_ = 3;
        } else {
          state_ = c == '\x1b' ? 1 : 0;
        }
        break;
      default:
        if ((c >= '0' && c <= '9') || c == ';') {
          if (params_.size() < 64) params_.push_back(c);
        } else {
          if (c == 'h' || c == 'l') apply(c);
          state_ = c == '\x1b' ? 1 : 0;
        }
        break;
    }
  }
}

void agentScreenModes::apply(char final) {
  const bool on = final == 'h';
  for (const std::string& p : Split(params_, ";")) {
    if (p == "1049" || p == "1047" || p == "47") alt_ = on;
    if (p == "25") hidden_ = !on;
  }
}

std::string agentScreenModes::undo() const {
  std::string out;
  if (alt_) out += "\x1b[?1049l";
  if (hidden_) out += "\x1b[?25h";
  return out;
}

}  // namespace tavix::localrun
