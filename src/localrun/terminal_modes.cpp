/*
 * Changes terminal modes in layers and, apart from that, learns from an agent's output which
 * screen modes are on. Each push, take-back or resume rebuilds the whole termios from the saved
 * copy plus the layers left, so nothing has to be reversed flag by flag. A terminal has an entry
 * in the shared map from its first successful push until its last layer is taken back, and the
 * other functions treat a missing entry as no layer in force. agentScreenModes uses none of that
 * state: observe turns bytes into bits of one word, and undo and redo turn the bits back into
 * escape sequences.
 */
#include "localrun/terminal_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fs_write.h"

namespace tavix::localrun {

namespace {

// `change` runs again each time the modes are composed, so it must depend on nothing but the
// termios it is given and must bear being called many times.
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

// A descriptor that fstat refuses is keyed by its own number under device 0, so it still finds its
// own entry again.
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

// Layers apply oldest first, so where two set the same flag the newer one wins. With no layers the
// result is `saved` itself.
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
  // A first layer is built in `fresh`, outside the map, so a failure to read or set the modes
  // leaves no entry behind.
  FdModes fresh;
  if (first) {
    if (::tcgetattr(fd, &fresh.saved) != 0) return Fail(Wrap(errnoError("tcgetattr", errno), std::string(readWhat)));
  }
  FdModes& m = first ? fresh : it->second;
  const std::uint64_t id = o.nextID++;
  m.layers.push_back({id, std::move(change)});
  termios want = composed(m);
  // During a suspension the layer is only recorded, and resumeTerminalModes puts it in force. On
  // failure errno is copied before pop_back, whose destructor call could change it; the lock
  // guarantees that the last layer is still this one.
  if (!m.suspended && ::tcsetattr(fd, TCSANOW, &want) != 0) {
    int e = errno;
    m.layers.pop_back();
    return Fail(Wrap(errnoError("tcsetattr", e), std::string(setWhat)));
  }
  if (first) o.fds.emplace(key, std::move(fresh));

  // Copies of the returned function share the flag and the outcome, so whichever runs first does
  // the work and the others return its result.
  auto once = std::make_shared<std::once_flag>();
  auto outcome = std::make_shared<Error>();
  return std::function<Error()>([fd, key, id, once, outcome, what = std::string(restoreWhat)] {
    std::call_once(*once, [&] {
      Owner& o = owner();
      std::lock_guard lock(o.mu);
      auto it = o.fds.find(key);
      if (it == o.fds.end()) return;
      FdModes& m = it->second;
      // Found by id, not position, since layers may end in any order. Ids are not reused, so this
      // cannot remove another caller's layer.
      std::erase_if(m.layers, [id](const Layer& l) { return l.id == id; });
      termios want = composed(m);
      if (::tcsetattr(fd, TCSANOW, &want) != 0) *outcome = Wrap(errnoError("tcsetattr", errno), what);
      // The entry goes even when tcsetattr failed, so the next push reads the modes afresh. The
      // resets are written after the modes are back.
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
  // While a layer is in force tcgetattr would return the changed modes, so the saved copy answers
  // instead.
  if (it != o.fds.end()) {
    out = it->second.saved;
    return true;
  }
  return ::tcgetattr(fd, &out) == 0;
}

namespace {

// The private modes followed besides the alternate screen and the cursor, by bit.
constexpr int kTrackedModes[] = {1, 9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1015, 1016, 2004};

// The index in kTrackedModes is the bit number: mode 1000 has index 2 and so bit 1u << 2. The
// table must stay short enough to keep clear of kKeypad at bit 28.
int trackedBit(int mode) {
  for (std::size_t i = 0; i < std::size(kTrackedModes); ++i) {
    if (kTrackedModes[i] == mode) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// state_, params_ and count_ outlive the call, so a sequence may be split: "ESC [ ? 10" leaves 10
// in params_, and "49h" in the next chunk makes it 1049 and switches the alternate screen on.
void agentScreenModes::observe(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (state_ == 0) {
      // Most output is text: on to the next escape at once.
      const void* esc = std::memchr(p, '\x1b', static_cast<std::size_t>(end - p));
      if (!esc) break;
      p = static_cast<const char*>(esc) + 1;
      state_ = 1;
      continue;
    }
    const char c = *p++;
    switch (state_) {
      case 1:
        state_ = 0;
        if (c == '[') state_ = 2;
        else if (c == '\x1b') state_ = 1;
        else if (c == '=') set(kKeypad, true);
        else if (c == '>') set(kKeypad, false);
        else if (c == 'c') on_.store(0);  // a full reset: every mode back to its default
        break;
      case 2:
        if (c == '?') {
          count_ = 0;
          state_ = 3;
        } else {
          state_ = c == '\x1b' ? 1 : 0;
        }
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (count_ == 0) params_[count_++] = 0;
          int& v = params_[count_ - 1];
          // The value stops growing once it has six digits, at most 999999, so a long run of
          // digits cannot overflow the int or be cut down to a tracked mode.
          if (v < 100000) v = v * 10 + (c - '0');
        } else if (c == ';') {
          // An empty parameter counts as 0: in "?;25h" the semicolon stores 0 and begins a second
          // parameter, which becomes 25.
          if (count_ == 0) params_[count_++] = 0;
          if (count_ < kMaxParams) params_[count_++] = 0;
        } else {
          if (c == 'h' || c == 'l') apply(c == 'h');
          state_ = c == '\x1b' ? 1 : 0;
        }
        break;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Counted after the chunk's modes are stored, so a waiter that sees the new count also sees
    // their effect.
    ++seen_;
  }
  cv_.notify_all();
}

void agentScreenModes::set(std::uint32_t bit, bool value) {
  if (value) on_.fetch_or(bit);
  else on_.fetch_and(~bit);
}

// One sequence may carry several modes, and those not followed are passed over. The three
// alternate-screen modes share a bit, so any of them clears what another set. Mode 25 is inverted
// because "l" hides the cursor.
void agentScreenModes::apply(bool on) {
  for (int i = 0; i < count_; ++i) {
    const int mode = params_[i];
    if (mode == 1049 || mode == 1047 || mode == 47) set(kAlternate, on);
    else if (mode == 25) set(kHidden, !on);
    else if (int bit = trackedBit(mode); bit >= 0) set(1u << bit, on);
  }
}

// Works from one load of the word, so the text is consistent even while another thread observes.
// The alternate screen is left with 1049 whichever of its modes turned it on.
std::string agentScreenModes::undo() const {
  const std::uint32_t on = on_.load();
  std::string out;
  for (std::size_t i = 0; i < std::size(kTrackedModes); ++i) {
    if (on & (1u << i)) out += "\x1b[?" + std::to_string(kTrackedModes[i]) + "l";
  }
  if (on & kKeypad) out += "\x1b>";
  if (on & kAlternate) out += "\x1b[?1049l";
  if (on & kHidden) out += "\x1b[?25h";
  return out;
}

std::string agentScreenModes::redo() const {
  const std::uint32_t on = on_.load();
  std::string out;
  if (on & kAlternate) out += "\x1b[?1049h";
  for (std::size_t i = 0; i < std::size(kTrackedModes); ++i) {
    if (on & (1u << i)) out += "\x1b[?" + std::to_string(kTrackedModes[i]) + "h";
  }
  if (on & kKeypad) out += "\x1b=";
  if (on & kHidden) out += "\x1b[?25l";
  return out;
}

std::uint64_t agentScreenModes::outputSeen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Returns at once when the count has already passed `seen`, so output arriving between outputSeen
// and this call is not missed; false means the limit ran out.
bool agentScreenModes::waitOutputAfter(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_ > seen; });
}

}  // namespace tavix::localrun
