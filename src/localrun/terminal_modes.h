// The one owner of the user's terminal modes in this process. The pseudo-terminal
// runner, the plugin runner and the discussion's wizard each change the modes for a
// while (raw input, output processing back on); each change is a layer on top of the
// modes found when the first layer was taken, and taking a layer back leaves the
// modes of the others, in whatever order the layers end. When the last one ends, the
// modes saved at the start are put back, followed by what an agent left on the
// screen to undo (its alternate screen, a hidden cursor).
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
#include <functional>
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

// Follows an agent's output for the private modes that outlive it on the user's
// screen: the alternate screen (1049, 1047, 47) and the hidden cursor (25). One thread
// observes; the two flags may be read from any.
class agentScreenModes {
 public:
  void observe(std::string_view bytes);
  bool alternateScreen() const { return alt_; }
  bool cursorHidden() const { return hidden_; }
  // The sequences that undo what is on: leaving the alternate screen, showing the cursor.
  std::string undo() const;

 private:
  void apply(char final);
  int state_ = 0;  // 0 ground, 1 ESC, 2 ESC [, 3 ESC [ ? and parameters
  std::string params_;
  std::atomic<bool> alt_{false};
  std::atomic<bool> hidden_{false};
};

}  // namespace tavix::localrun
