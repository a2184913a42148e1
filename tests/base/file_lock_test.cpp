/*
 * Checks that FileLock excludes other holders, both in another process and through a second open
 * file of this one. For the two-process test the program starts itself again with a path and a
 * mode in the environment; the child reports over its standard output and ends when its standard
 * input closes. The other tests cover moving, releasing, blocking and ending a wait through a
 * context.
 */
#include "base/file_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/process.h"

namespace tavix {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// These two variables carry the lock path and the mode to the child. Without them the helper test
// skips itself in a normal run.
constexpr const char* kHelperPath = "TAVIX_FILELOCK_HELPER_PATH";
constexpr const char* kHelperMode = "TAVIX_FILELOCK_HELPER_MODE";

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string.
    std::string tmpl = (stdfs::temp_directory_path() / "tavix-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/daemon.lock";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // This test program, run again as the other process of a two-process test.
  SubprocessSpec Helper(const std::string& mode) const {
    std::vector<std::string> env = Environ();
    env.push_back(std::string(kHelperPath) + "=" + path_);
    env.push_back(std::string(kHelperMode) + "=" + mode);
    // The filter limits the child to the helper test, so it starts no further children. The input
    // is a pipe so that closing it can end the "hold" mode.
    return SubprocessSpec{.program = "/proc/self/exe",
                          .args = {"--gtest_filter=FileLockHelper.Child"},
                          .env = env,
                          .stdinMode = Stdio::Pipe(),
                          .stderrMode = Stdio::Null()};
  }

  std::string dir_, path_;
};

// Reads the helper's output until it reports "LOCK:<state>"; "" on end or time-out.
std::string ReadReport(int fd) {
  // The child's output also holds the lines of the test framework, and a read may end in the
  // middle of a report. The whole text so far is therefore searched again after each read.
  std::string seen;
  for (;;) {
    size_t at = seen.find("LOCK:");
    if (at != std::string::npos) {
      // For "LOCK:busy" at 0 the line break is at 9, and 9 - 0 - 5 leaves the four letters of
      // "busy"; 5 is the length of the marker.
      size_t nl = seen.find('\n', at);
      if (nl != std::string::npos) return seen.substr(at + 5, nl - at - 5);
    }
    pollfd p{fd, POLLIN, 0};
    // Waits at most ten seconds for each piece of output, so a stuck child fails the test instead
    // of hanging it.
    if (::poll(&p, 1, 10000) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    seen.append(buf, static_cast<size_t>(n));
  }
}

// The other process: "try" reports whether the lock was free; "hold" waits for the
// lock, reports it, and keeps it until its standard input ends.
TEST(FileLockHelper, Child) {
  const char* path = std::getenv(kHelperPath);
  const char* mode = std::getenv(kHelperMode);
  if (!path || !mode) GTEST_SKIP() << "only runs as the helper of FileLockTest";
  // Writes straight to descriptor 1, past the stdio buffer, so the parent sees the report while
  // the child still holds the lock.
  auto say = [](std::string_view s) { ASSERT_EQ(::write(1, s.data(), s.size()), static_cast<ssize_t>(s.size())); };
  if (std::string_view(mode) == "try") {
    auto lock = FileLock::TryAcquire(path);
    say(lock ? "LOCK:acquired\n" : (Is(lock.error(), ErrLockHeld) ? "LOCK:busy\n" : "LOCK:error\n"));
    return;
  }
  auto lock = FileLock::Acquire(path, Context::Background());
  say(lock ? "LOCK:acquired\n" : "LOCK:error\n");
  char c;
  // Blocks until the parent closes its end of the pipe; the lock is held until this function
  // returns.
  while (::read(0, &c, 1) > 0) {
  }
}

TEST_F(FileLockTest, TwoProcessesExcludeEachOther) {
  auto mine = FileLock::TryAcquire(path_);
  ASSERT_TRUE(mine) << mine.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    auto tryer = Subprocess::Start(Helper("try"));
    ASSERT_TRUE(tryer) << tryer.error().Message();
    EXPECT_EQ(ReadReport(tryer->StdoutFd()), "busy");
    EXPECT_TRUE(tryer->Wait(Context::Background()));
  }

  auto holder = Subprocess::Start(Helper("hold"));
  ASSERT_TRUE(holder) << holder.error().Message();
  // The order of this call and the child's attempt does not matter, since "hold" waits for the
  // lock if it is still taken.
  mine->Release();  // the waiting helper gets it now
  // Reading the report first makes sure the child owns the lock before the next attempt is
  // expected to fail.
  EXPECT_EQ(ReadReport(holder->StdoutFd()), "acquired");
  auto whileHeld = FileLock::TryAcquire(path_);
  ASSERT_FALSE(whileHeld);
  EXPECT_TRUE(Is(whileHeld.error(), ErrLockHeld));
  EXPECT_EQ(whileHeld.error().Message(), "lock " + path_ + ": already locked");

  holder->CloseStdin();  // the helper releases by exiting
  auto st2 = holder->Wait(Context::Background());
  ASSERT_TRUE(st2);
  EXPECT_TRUE(st2->Success());
  EXPECT_TRUE(FileLock::TryAcquire(path_));
}

TEST_F(FileLockTest, ReleaseAndMove) {
  auto first = FileLock::TryAcquire(path_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(first->Path(), path_);
  EXPECT_FALSE(FileLock::TryAcquire(path_));  // another open file of this process is excluded too

  FileLock moved = std::move(*first);
  // If the moved-from object still owned the lock, this assignment would free it and the attempt
  // below would succeed.
  first = FileLock();  // the moved-from lock releases nothing
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(FileLock::TryAcquire(path_));

  moved.Release();
  EXPECT_FALSE(moved.Held());
  {
    auto again = FileLock::TryAcquire(path_);
    EXPECT_TRUE(again);
  }
  EXPECT_TRUE(FileLock::TryAcquire(path_));  // released by the destructor
}

TEST_F(FileLockTest, AcquireWaitsForTheHolder) {
  auto held = FileLock::TryAcquire(path_);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  // Declared after the lock and the flag, so the thread is joined before either is destroyed.
  std::jthread waiter([&] {
    auto lock = FileLock::Acquire(path_, Context::Background());
    EXPECT_TRUE(lock);
    EXPECT_TRUE(released.load());
  });
  std::this_thread::sleep_for(30ms);  // the waiter is blocked meanwhile
  // Set before the release: a waiter that got the lock properly must see true, and one that
  // returned too early sees false.
  released = true;
  held->Release();
}

TEST_F(FileLockTest, AcquireEndsWithTheContext) {
  auto held = FileLock::TryAcquire(path_);
  ASSERT_TRUE(held);
  // The first lock stays held to the end of the test, so only the deadline can end the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto timedOut = FileLock::Acquire(path_, ctx);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(Is(timedOut.error(), ErrDeadlineExceeded));
  EXPECT_EQ(timedOut.error().Message(), "lock " + path_ + ": context deadline exceeded");

  // A failure to open the file is reported as such, with its path, and not as a held lock.
  auto missing = FileLock::TryAcquire(dir_ + "/nodir/x.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nodir/x.lock: no such file or directory");
}

}  // namespace
}  // namespace tavix
