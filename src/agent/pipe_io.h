// Reading and writing a child's pipes from worker threads without ever blocking past
// the run: every wait ends with the caller's Context or with a Close from any other
// thread. The stream reader also splits standard output into lines with a
// bounded, growing buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavix::agent {

// What a read or write on a closed PipeEnd gives.
extern const tavix::Error ErrPipeClosed;  // "file already closed"

// An owned pipe end. Read, WriteAll and Close may be called from different threads:
// a Close wakes every call in progress (through the closing context), and the
// descriptor itself is closed when the last of them has left. mu_ guards fd_, users_
// and closed_; writeMu_ is held for the whole of a WriteAll.
class PipeEnd {
 public:
  PipeEnd() = default;
  // Takes ownership of `fd`.
  explicit PipeEnd(int fd);
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  // Some bytes into buf; 0 at end of input. ErrPipeClosed once closed, ctx.Err() when
  // the context ends first.
  tavix::Result<std::size_t> Read(const Context& ctx, char* buf, std::size_t n);
  // All of `data`, or the error that stopped it (a reader that went away is EPIPE,
  // never a SIGPIPE).
  tavix::Error WriteAll(const Context& ctx, std::string_view data);
  // Wakes every blocked call; closing twice is harmless.
  void Close();
  // Closes as the end of the stream, for a stream whose writer is done although some
  // other process still holds the pipe open: reads in progress and later ones give
  // what the pipe held at this moment, then 0 (end of input) instead of ErrPipeClosed.
  // What is written after it is never waited for, so a writer that goes on cannot
  // hold the reader.
  void Finish();
  bool Closed() const;
  // Asks the kernel for a pipe buffer of at least `bytes` (up to the system's limit
  // for unprivileged processes), so that a fast writer runs further ahead of its
  // reader and each read takes more at once. Best effort: a refusal changes nothing.
  void GrowPipe(std::size_t bytes);

 private:
  // Registers a user and gives the descriptor; -1 when closed.
  int Enter();
  void Leave();
  // Closes the descriptor once nobody uses it and nothing Finish counted is left.
  // mu_ held.
  void ReleaseIdleLocked();
  // One read of what Finish left in the pipe, without waiting; 0 once it is all
  // taken. mu_ held.
  std::size_t TakeLeft(char* buf, std::size_t n);
  // Runs call(fd, context) as a user, the context ending with the caller's or with
  // Close.
  template <class Call>
  auto Guarded(const Context& ctx, Call call) -> decltype(call(0, ctx));

  std::mutex writeMu_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int users_ = 0;
  bool closed_ = false;
  bool finished_ = false;  // closed by Finish
  std::size_t left_ = 0;   // of what the pipe held at Finish, the bytes not read yet; fd_ stays open for them
  Context closeCtx_;  // ends at Close
  CancelFunc close_;
};

// Splits a byte source into lines. The buffer starts at kFirstRoom bytes (`initial`
// if that is less), grows to `initial` at once when the source fills all it was
// given, and doubles up to `max` for a longer line; a line (with its newline) longer
// than `max` stops the reader with an error. Each byte is looked at once and moved at
// most once per buffer growth, so long lines cost no quadratic copying. Every line it
// gives is followed by at least kPadding allocated and initialised bytes of its
// buffer, so that a parser that reads a little past the end of its input can take the
// line where it lies.
class LineReader {
 public:
  using Source = std::function<tavix::Result<std::size_t>(char*, std::size_t)>;
  static constexpr std::size_t kPadding = 64;
  static constexpr std::size_t kFirstRoom = std::size_t{64} << 10;
  LineReader(Source source, std::size_t initial, std::size_t max);
  // Whether `view` lies within a line this reader gave (and so has its padding).
  bool Holds(std::string_view view) const {
    return view.data() >= buf_.get() && view.data() + view.size() <= buf_.get() + cap_;
  }

  // The next line without its "\n" (and a "\r" before it); nullopt at end of input.
  // The view stays valid until the next call. After an error every call repeats it.
  tavix::Result<std::optional<std::string_view>> Next();

 private:
  Source source_;
  std::size_t max_;
  std::size_t room_;  // `initial`: what a source that keeps the buffer full is given
  bool lastReadFilled_ = false;
  std::unique_ptr<char[]> buf_;  // cap_ bytes and kPadding more; initialised up to end_ + kPadding
  std::size_t cap_ = 0;
  std::size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  tavix::Error err_;
};

// The line without surrounding white space, as TrimSpace has it, without copying the
// usual line (a JSON object with at most ASCII blanks around it); `scratch` holds the
// trimmed copy of any other line.
std::string_view trimmedStreamLine(std::string_view s, std::string& scratch);

inline constexpr std::size_t kStreamLineInitialBuffer = 1 << 20;  // 1 MiB
inline constexpr std::size_t kStreamLineMaxBytes = 10 << 20;      // 10 MiB

}  // namespace tavix::agent
