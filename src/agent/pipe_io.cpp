#include "agent/pipe_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/process.h"
#include "base/strings.h"

namespace tavix::agent {

const tavix::Error ErrPipeClosed = NewError("file already closed");

std::string_view trimmedStreamLine(std::string_view s, std::string& scratch) {
  auto asciiSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    scratch = TrimSpace(s);
    return scratch;
  }
  return s;
}

PipeEnd::PipeEnd(int fd) : fd_(fd) { std::tie(closeCtx_, close_) = WithCancel(Context::Background()); }

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
}

int PipeEnd::Enter() {
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void PipeEnd::Leave() {
  std::lock_guard lk(mu_);
  --users_;
  if (closed_) ReleaseIdleLocked();
}

void PipeEnd::ReleaseIdleLocked() {
  if (users_ == 0 && left_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PipeEnd::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ReleaseIdleLocked();
  }
  if (close_) close_();  // wakes calls in progress; the last one out closes fd_
}

void PipeEnd::Finish() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    if (closed_) return;
    closed_ = true;
    // What the writer wrote before the end is still the stream's: the reader may not
    // have been scheduled since (a busy machine), and a provider's last error line
    // on standard error is often exactly that.
    int held = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FIONREAD, &held) == 0 && held > 0) {
      left_ = static_cast<std::size_t>(held);
      // Taking it never waits: nothing after it is owed.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    ReleaseIdleLocked();
  }
  if (close_) close_();  // wakes calls in progress; they take what is left
}

std::size_t PipeEnd::TakeLeft(char* buf, std::size_t n) {
  if (n == 0) return 0;
  ssize_t got = 0;
  if (left_ > 0 && fd_ >= 0) {
    // What Finish counted is in the pipe unless a reader in progress took it.
    do {
      got = ::read(fd_, buf, std::min(n, left_));
    } while (got < 0 && errno == EINTR);
  }
  left_ = got > 0 ? left_ - static_cast<std::size_t>(got) : 0;
  ReleaseIdleLocked();
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool PipeEnd::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PipeEnd::GrowPipe(std::size_t bytes) {
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return;
  long want = static_cast<long>(std::min<std::size_t>(bytes, 1 << 30));
  // The unprivileged ceiling (pipe-max-size, 1 MiB by default) is the usual answer
  // to a larger wish; EPERM above it, so ask for no more than it allows.
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    long max = 0;
    if (std::fscanf(f, "%ld", &max) == 1 && max > 0) want = std::min(want, max);
    std::fclose(f);
  }
  (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(want));
}

template <class Call>
auto PipeEnd::Guarded(const Context& ctx, Call call) -> decltype(call(0, ctx)) {
  int fd = Enter();
  if (fd < 0) return Fail(ErrPipeClosed);
  // fd_ is not closed while we are a user. The call ends with the caller's context or
  // with Close, whichever comes first.
  auto [callCtx, cancel] = WithCancel(ctx);
  auto reg = closeCtx_.OnDone(cancel);
  auto out = call(fd, callCtx);
  reg.Reset();
  cancel();
  Leave();
  if (!out && Closed() && !ctx.Done()) return Fail(ErrPipeClosed);
  return out;
}

tavix::Result<std::size_t> PipeEnd::Read(const Context& ctx, char* buf, std::size_t n) {
  auto r = Guarded(ctx, [&](int fd, const Context& c) { return ReadFd(c, fd, buf, n); });
  if (!r && r.error() == ErrPipeClosed) {
    std::lock_guard lk(mu_);
    if (finished_) return TakeLeft(buf, n);
  }
  return r;
}

tavix::Error PipeEnd::WriteAll(const Context& ctx, std::string_view data) {
  // Whole writes never interleave: a protocol line must reach the child in one piece.
  std::lock_guard writing(writeMu_);
  if (data.empty()) return {};
  auto r = Guarded(ctx, [&](int fd, const Context& c) -> tavix::Result<bool> {
    if (Error err = WriteFd(c, fd, data)) return Fail(err);
    return true;
  });
  return r ? Error() : r.error();
}

LineReader::LineReader(Source source, std::size_t initial, std::size_t max)
    : source_(std::move(source)), max_(max), room_(std::max<std::size_t>(1, std::min(initial, max))) {
  // A run that prints a few lines is given a small buffer, and a source that fills
  // what it is given grows it to `initial` (see Next): a large buffer that a short
  // run would take, fault in and give back per run is the larger share of its cost.
  // Nothing past the bytes read but the padding is ever written.
  cap_ = std::min(room_, kFirstRoom);
  buf_ = std::make_unique_for_overwrite<char[]>(cap_ + kPadding);
  std::memset(buf_.get(), 0, kPadding);
}

tavix::Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (err_) return Fail(err_);
    if (scanned_ < end_) {
      const void* nl = std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_);
      if (nl) {
        std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
        std::string_view line(buf_.get() + start_, pos - start_);
        start_ = scanned_ = pos + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      scanned_ = end_;
    }
    if (eof_) {
      if (start_ < end_) {
        std::string_view line(buf_.get() + start_, end_ - start_);
        start_ = scanned_ = end_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      return std::optional<std::string_view>();
    }
    if (end_ == cap_) {
      // A source that filled all the room it was given has more to give: it gets at
      // once the room it was meant to have, rather than the unfinished line moved.
      const bool wantsRoom = lastReadFilled_ && cap_ < room_;
      if (start_ > 0 && !wantsRoom) {
        // Only the unfinished line moves to the front.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
      } else if (cap_ < max_) {
        const std::size_t grown = wantsRoom ? room_ : std::min(cap_ * 2, max_);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown + kPadding);
        // Only the unfinished line comes along, to the front.
        std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
        std::memset(bigger.get() + end_, 0, kPadding);
        buf_ = std::move(bigger);
        cap_ = grown;
      } else {
        err_ = Errorf("line longer than {} bytes", max_);
        continue;
      }
    }
    tavix::Result<std::size_t> n = source_(buf_.get() + end_, cap_ - end_);
    lastReadFilled_ = n && *n == cap_ - end_;
    if (!n) {
      err_ = n.error();
      continue;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
      // Every byte a line's padding may reach is initialised: the bytes read, and
      // these past them.
      std::memset(buf_.get() + end_, 0, kPadding);
    }
  }
}

}  // namespace tavix::agent
