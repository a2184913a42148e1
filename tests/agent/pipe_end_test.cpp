// How a child's pipe ends for its reader when the stream is finished while some other
// process still holds the write end.
#include "agent/pipe_io.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace tavix::agent {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void write(std::string_view s) const { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// A write to a pipe whose reader is gone fails instead of killing the test.
struct NoSigpipe {
  void (*before)(int) = ::signal(SIGPIPE, SIG_IGN);
  ~NoSigpipe() { ::signal(SIGPIPE, before); }
};

// Reads until the end (0) or an error; the error's message, if any, after a '|'.
std::string readAll(PipeEnd& r) {
  std::string out;
  char buf[4];  // small, so that what is left is taken over several reads
  for (int i = 0; i < 1000; ++i) {
    auto n = r.Read(Context::Background(), buf, sizeof buf);
    if (!n) return out + "|" + n.error().Message();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  return out + "|no end";
}

// What was written before the finish is the stream's even though its reader had not
// come to it yet (on a busy machine it may not have run since); what comes after is
// not waited for, and the write end stays open throughout (a descendant holds it).
TEST(PipeEndTest, AFinishedStreamGivesWhatItHeldThenItsEnd) {
  NoSigpipe quiet;
  Pipe p;
  PipeEnd r(p.fds[0]);
  p.write("BadRequestError: model not found\n");
  r.Finish();
  (void)!::write(p.fds[1], "written after the end\n", 22);
  EXPECT_TRUE(r.Closed());
  EXPECT_EQ(readAll(r), "BadRequestError: model not found\n");
  EXPECT_EQ(readAll(r), "") << "the end stays the end";
}

// A reader blocked on an empty pipe is woken by the finish and sees the end; a pipe
// closed before it was finished gives the end too, and one only closed gives the
// closed pipe's error.
TEST(PipeEndTest, AFinishWakesABlockedReaderAndAnEmptyOrClosedPipeEnds) {
  {
    Pipe p;
    PipeEnd r(p.fds[0]);
    auto reading = std::async(std::launch::async, [&] { return readAll(r); });
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    r.Finish();
    EXPECT_EQ(reading.get(), "");
  }
  {
    Pipe p;
    PipeEnd r(p.fds[0]);
    p.write("lost with the close");
    r.Close();
    EXPECT_EQ(readAll(r), "|" + ErrPipeClosed.Message());
    r.Finish();
    EXPECT_EQ(readAll(r), "");
  }
}

}  // namespace
}  // namespace tavix::agent
