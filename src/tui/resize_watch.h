// Tells a poll loop that the terminal changed size, for the drawings the command line
// keeps on screen for a while (the discussion menu, the Issue wizard).
//
// While a watch lives, SIGWINCH writes one byte to the watch's pipe and then runs the
// handler that was there before (the provider runner's resize relay, say), so both
// see every resize. One watch at a time holds the signal; a second one made meanwhile
// stays inert (fd() -1). The end of the watch puts the earlier handler back.
//
// The pipe's read end belongs to the watch's owner; the write end and the earlier
// handler are read by the signal handler through atomics only.
#pragma once

namespace tavix::tui {

class terminalResizeWatch {
 public:
  terminalResizeWatch();
  ~terminalResizeWatch();
  terminalResizeWatch(const terminalResizeWatch&) = delete;
  terminalResizeWatch& operator=(const terminalResizeWatch&) = delete;

  // Readable after a resize until drained; -1 for an inert watch.
  int fd() const { return pipe_[0]; }
  // Whether a resize came since the last call; never waits.
  bool drain();

 private:
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
};

}  // namespace tavix::tui
