// The one owner of the user's terminal modes in this process. The pseudo-terminal
// runner, the plugin runner and the discussion's wizard each change the modes for a
// while (raw input, output processing back on); each change is a layer on top of the
// modes found when the first layer was taken, and taking a layer back leaves the
// modes of the others, in whatever order the layers end. When the last one ends, the
// modes saved at the start are put back, followed by what an agent left on the
// screen to undo (its alternate screen, the modes it turned on, a hidden cursor).
//
// A terminal is one however many descriptors reach it (standard input and output):
// the layers are kept per terminal device.
//
// Threads/Locks: one process-wide mutex guards the saved modes, the layers and the
// pending screen resets of every terminal; tcsetattr and the reset writes run under
// it, so two ends never interleave their restores.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::localrun {

// Applies `change` to the modes of the terminal `fd` on top of the layers in force; the
// returned function takes this layer back (once; later calls return the first result).
// Errors: "<readWhat>: %w" when the modes cannot be read, "<setWhat>: %w" when they
// cannot be set, "<restoreWhat>: %w" from the function.
Result<std::function<Error()>> pushTerminalModes(int fd, std::function<void(termios&)> change,
                                                 std::string_view readWhat, std::string_view setWhat,
                                                 std::string_view restoreWhat);

// Bytes for `outFd` once no layer of `fd` remains (at once when none does now).
void resetScreenAfterTerminalModes(int fd, int outFd, std::string bytes);

// For a suspension: the modes saved at the start back on `fd` for a while (the layers
// stay), then the layers again. False when no layer of `fd` is in force.
bool suspendTerminalModes(int fd);
void resumeTerminalModes(int fd);

// The modes of `fd` as they were before the first layer (the current ones when there
// is no layer); false when they cannot be read.
bool savedTerminalModes(int fd, termios& out);

// Follows an agent's output for the terminal modes it sets that outlive it on the
// user's screen and change what the terminal sends: the alternate screen (1049, 1047,
// 47), the hidden cursor (25), bracketed paste (2004), mouse tracking and its
// encodings (9, 1000-1003, 1005, 1006, 1015, 1016), focus reporting (1004), cursor keys
// (1) and the application keypad (ESC = and ESC >). A stop of the run turns off what
// is on and its resume sets it again; the run's end turns it off.
//
// The stream is parsed as it comes, a sequence cut anywhere between reads included;
// the bytes are only looked at. One thread observes; the modes and the count of
// observed output may be read from any (the modes are one atomic word, the count is
// under mu_ with cv_ for the waits on it).
class agentScreenModes {
 public:
  void observe(std::string_view bytes);
  bool alternateScreen() const { return (on_.load() & kAlternate) != 0; }
  bool cursorHidden() const { return (on_.load() & kHidden) != 0; }
  // The sequences that undo what is on (every mode off, the main screen, the cursor
  // shown), and those that set it again (the alternate screen first).
  std::string undo() const;
  std::string redo() const;
  // How many output chunks were observed; the wait is for one after `seen`, bounded.
  std::uint64_t outputSeen() const;
  bool waitOutputAfter(std::uint64_t seen, std::chrono::milliseconds limit) const;

 private:
  static constexpr std::uint32_t kAlternate = 1u << 30, kHidden = 1u << 29, kKeypad = 1u << 28;
  void apply(bool set);
  void set(std::uint32_t bit, bool value);
  int state_ = 0;  // 0 ground, 1 ESC, 2 ESC [, 3 ESC [ ? and parameters
  static constexpr int kMaxParams = 16;
  int params_[kMaxParams] = {};
  int count_ = 0;  // parameters complete or begun
  std::atomic<std::uint32_t> on_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t seen_ = 0;
};

}  // namespace tavix::localrun
