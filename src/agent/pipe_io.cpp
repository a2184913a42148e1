#include "agent/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tavix::agent {

const tavix::Error ErrPipeClosed = NewError("file already closed");

namespace {

// write() that turns the SIGPIPE of a closed reader into a plain EPIPE, whatever the
// process does with SIGPIPE: the signal is blocked on this thread around the call and
// one that the call raised is taken back before unblocking.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, data, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

}  // namespace

PipeEnd::PipeEnd(int fd) : fd_(fd) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = p[0];
    wakeWrite_ = p[1];
  }
}

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool PipeEnd::Enter() {
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return false;
  ++users_;
  return true;
}

void PipeEnd::Leave() {
  std::lock_guard lk(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PipeEnd::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (wakeWrite_ >= 0) {
    char c = 1;
    (void)!::write(wakeWrite_, &c, 1);
  }
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool PipeEnd::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool PipeEnd::WaitReady(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (fds[1].revents & POLLIN)) {
      // A close leaves its wake-up in place, so that every waiter sees it; a context's
      // wake-up is taken so that the next wait does not spin.
      std::lock_guard lk(mu_);
      if (!closed_) {
        char buf[64];
        while (::read(wakeRead_, buf, sizeof buf) > 0) {
        }
      }
      return false;
    }
    return true;  // ready, hung up, or poll failed: the next call finds out which
  }
}

template <class Attempt>
tavix::Error PipeEnd::Drive(const Context& ctx, short events, Attempt attempt) {
  if (!Enter()) return ErrPipeClosed;
  // fd_ is not closed while we are a user, so using it unlocked is safe.
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = fd_;
  }
  auto reg = ctx.OnDone([this] {
    char c = 1;
    (void)!::write(wakeWrite_, &c, 1);
  });
  tavix::Error out;
  for (;;) {
    if (Closed()) {
      out = ErrPipeClosed;
      break;
    }
    if (Error err = ctx.Err()) {
      out = err;
      break;
    }
    std::optional<tavix::Error> r = attempt(fd);
    if (r) {
      out = *r;
      break;
    }
    WaitReady(events);
  }
  reg.Reset();
  Leave();
  return out;
}

tavix::Result<std::size_t> PipeEnd::Read(const Context& ctx, char* buf, std::size_t n) {
  std::size_t got = 0;
  tavix::Error err = Drive(ctx, POLLIN, [&](int fd) -> std::optional<tavix::Error> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) {
        got = static_cast<std::size_t>(r);
        return tavix::Error();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Wrap(ErrnoErr(errno), "read");
    }
  });
  if (err) return Fail(err);
  return got;
}

tavix::Error PipeEnd::WriteAll(const Context& ctx, std::string_view data) {
  // Whole writes never interleave: a protocol line must reach the child in one piece.
  std::lock_guard writing(writeMu_);
  if (data.empty()) return {};
  return Drive(ctx, POLLOUT, [&](int fd) -> std::optional<tavix::Error> {
    while (!data.empty()) {
      ssize_t w = writeNoSigpipe(fd, data.data(), data.size());
      if (w > 0) {
        data.remove_prefix(static_cast<std::size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Wrap(ErrnoErr(errno), "write");
      return std::nullopt;
    }
    return tavix::Error();
  });
}

LineReader::LineReader(Source source, std::size_t initial, std::size_t max)
    : source_(std::move(source)), max_(max) {
  cap_ = std::max<std::size_t>(1, std::min(initial, max));
  buf_ = std::make_unique_for_overwrite<char[]>(cap_);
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
      if (start_ > 0) {
        // Only the unfinished line moves to the front.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
      } else if (cap_ < max_) {
        std::size_t grown = std::min(cap_ * 2, max_);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = grown;
      } else {
        err_ = Errorf("line longer than {} bytes", max_);
        continue;
      }
    }
    tavix::Result<std::size_t> n = source_(buf_.get() + end_, cap_ - end_);
    if (!n) {
      err_ = n.error();
      continue;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace tavix::agent
