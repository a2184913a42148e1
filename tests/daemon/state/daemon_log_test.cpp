// The rotating daemon log: rotation by size, gzip of old files, and pruning by count
// and by age.
#include "daemon/state/daemon_log.h"

#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/state/daemon_state.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

// Reads a whole file through zlib. The loop ends both at the end of the data (0) and on an error
// (-1), so a damaged file yields the text read so far. zlib also passes uncompressed files through
// unchanged, so a match alone does not prove compression; the test checks the file's suffix as
// well.
std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

class DaemonLogTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::string path = home.Join("daemon.log");
  // Time stands still unless a test moves it. The options read this field at each call, so a
  // change made after the rotator is built still takes effect.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();

  LogRotationOptions opts(std::int64_t maxBytes, std::int64_t backups) {
    LogRotationOptions o;
    o.maxBytes = maxBytes;
    o.maxBackups = backups;
    o.now = [this] { return clock; };
    return o;
  }
};

TEST_F(DaemonLogTest, RotatesBeforeALineWouldPassTheLimitAndCompressesTheOldFile) {
  DaemonLogRotator log(path, opts(20, 5));
  log.WriteLine("0123456789\n");  // 11 bytes
  log.WriteLine("abcdefgh\n");    // 20 bytes: exactly at the limit, still one file
  EXPECT_TRUE(log.Backups().empty());
  clock += std::chrono::seconds(1);
  // The file already holds 20 bytes and this line has 5, so the rotation has to come first and the
  // line starts the new file.
  log.WriteLine("next\n");
  auto backups = log.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(HasSuffix(backups[0], ".log.gz")) << backups[0];
  EXPECT_EQ(gunzip(backups[0]), "0123456789\nabcdefgh\n");
  EXPECT_EQ(*ReadFile(path), "next\n");

  // A line longer than the limit gets a file of its own rather than being lost.
  clock += std::chrono::seconds(1);
  log.WriteLine(std::string(50, 'z') + "\n");
  log.Close();
  EXPECT_EQ(ReadFile(path)->size(), 51u);
}

TEST_F(DaemonLogTest, ALinkAtTheLogsNameIsNeverFollowed) {
  const std::string victim = home.Join("victim");
  ASSERT_FALSE(WriteFileAtomic(victim, "keep\n", 0600));
  const std::string errLog = home.Join("daemon.err.log");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), errLog.c_str()), 0);

  Error prepared = prepareDaemonLogFile(path);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared.Message(), "open " + path + ": too many levels of symbolic links");
  auto errFd = openBoundedErrLog(errLog);
  ASSERT_FALSE(errFd);
  EXPECT_EQ(errFd.error().Message(), "open " + errLog + ": too many levels of symbolic links");

  DaemonLogRotator log(path, opts(1 << 20, 5));
  log.WriteLine("secret line\n");
  log.Close();
  // The rotator was opened on the link, so unchanged text here shows that the line was not written
  // through it.
  EXPECT_EQ(*ReadFile(victim), "keep\n");

  // Without a link the file is created.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(prepareDaemonLogFile(path));
  EXPECT_TRUE(PathExists(path));
}

TEST_F(DaemonLogTest, KeepsTheNewestBackupsAndDropsOldOnes) {
  // Each line has 6 bytes against a limit of 5, so every write after the first rotates. After five
  // writes "line4" is in the live file, and of the four older ones only "line2" and "line3"
  // remain, oldest first.
  DaemonLogRotator log(path, opts(5, 2));
  for (int i = 0; i < 5; ++i) {
    clock += std::chrono::seconds(1);
    log.WriteLine("line" + std::to_string(i) + "\n");
  }
  auto backups = log.Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(gunzip(backups[0]), "line2\n");
  EXPECT_EQ(gunzip(backups[1]), "line3\n");

  // A backup older than the age limit goes at the next rotation, whatever the count.
  struct timeval old[2] = {{0, 0}, {0, 0}};
  // Dates the "line3" backup 31 days back, one day past the default limit of 30.
  old[0].tv_sec = old[1].tv_sec = std::chrono::system_clock::to_time_t(clock - std::chrono::hours(24 * 31));
  ASSERT_EQ(::utimes(backups[1].c_str(), old), 0);
  clock += std::chrono::seconds(1);
  log.WriteLine("line5\n");
  backups = log.Backups();
  // The count limit alone would have kept "line3" and "line4"; age removes the first of them.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(gunzip(backups[0]), "line4\n");
}

TEST_F(DaemonLogTest, LimitsComeFromTheEnvironment) {
  Env env = Env::FromList({"TAVIX_DAEMON_LOG_MAX_SIZE_MB=2", "TAVIX_DAEMON_LOG_MAX_BACKUPS=0",
                           "TAVIX_DAEMON_LOG_MAX_AGE_DAYS=x"});
  LogRotationOptions o = logRotationFromEnv(env);
  EXPECT_EQ(o.maxBytes, 2 * 1024 * 1024);
  // Zero backups and an age of "x" are not accepted, and each falls back to its default without
  // affecting the valid size.
  EXPECT_EQ(o.maxBackups, 5);
  EXPECT_EQ(o.maxAge, std::chrono::hours(30 * 24));
  EXPECT_TRUE(o.compress);
}

}  // namespace
}  // namespace tavix::daemon
