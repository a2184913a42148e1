/*
 * Checks the path functions and the file operations built on the file system. The path tests are
 * plain tables of text. The file tests each work in a fresh temporary directory and look at
 * contents, modes, exact messages and the names left behind, because a failed write or copy must
 * leave no partial or temporary file. Functions that return Error are tested the other way round
 * from those that return a value: false means success.
 */
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace tavix {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct PathCase {
  std::string_view in, want;
};

TEST(PathTest, CleanPath) {
  // In "abc/def/../../../ghi/jkl/../../../mno" the first two ".." remove def and abc and the third
  // stays. Two of the next three remove jkl and ghi and the last one stays, which gives
  // "../../mno". After a leading "/" a surplus ".." is dropped, since the root has no parent.
  const PathCase cases[] = {
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"", "."},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".hidden/..x/...", ".hidden/..x/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinPath) {
  // With nothing to join the result is empty, unlike CleanPath, which turns an empty path into
  // ".".
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({""}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath("a"), "a");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/", "a/b"), "/a/b");
  EXPECT_EQ(JoinPath("/", ""), "/");
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");  // a later absolute element does not replace
  EXPECT_EQ(JoinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("a/", "", "b"), "a/b");
  EXPECT_EQ(JoinPath("//", "a"), "/a");
  // The joined text is cleaned as a whole, so "/a/../b" becomes "/b".
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  std::string dir = "/home/u";
  EXPECT_EQ(JoinPath(dir, std::string_view(".config"), "x.json"), "/home/u/.config/x.json");
}

TEST(PathTest, DirAndBase) {
  // The directory is what stands before the last slash, so "x/" gives "x" and not ".". PathBase
  // drops trailing slashes first and gives "x" for the same input.
  const PathCase dirs[] = {{"", "."},        {".", "."},    {"/.", "/"},      {"/", "/"},
                           {"////", "/"},    {"/foo", "/"}, {"x/", "x"},      {"abc", "."},
                           {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a//b//c", "a/b"}};
  for (const auto& c : dirs) EXPECT_EQ(PathDir(c.in), c.want) << c.in;
  const PathCase bases[] = {{"", "."},     {".", "."},     {"/.", "."},          {"/", "/"},
                            {"////", "/"}, {"x/", "x"},    {"abc/def", "def"},   {"a/b/.x", ".x"},
                            {"a/b//", "b"}};
  for (const auto& c : bases) EXPECT_EQ(PathBase(c.in), c.want) << c.in;
}

// Gives each test an empty directory of its own and removes it afterwards with whatever the test
// left there.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tavix-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return JoinPath(dir_, name); }
  void Put(std::string_view name, const std::string& data) const { std::ofstream(Path(name)) << data; }
  // Returns the names in sorted order, so a test can compare them with a fixed list whatever order
  // the directory yields.
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the set-id and sticky bits along with the permissions, so an unexpected one fails the
    // comparison. stat follows links, so this is the mode of the target.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FsTest, ReadFile) {
  std::string big(200000, 'x');
  // A NUL byte inside the data shows that the content is not cut off as a C string.
  big[7] = '\0';
  Put("big", big);
  EXPECT_EQ(ReadFile(Path("big")).value(), big);
  Put("empty", "");
  EXPECT_EQ(ReadFile(Path("empty")).value(), "");

  auto missing = ReadFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  ASSERT_NE(As<PathError>(missing.error()), nullptr);

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  // A directory can be opened for reading and fails only at the read, hence "read" and not "open"
  // in the message.
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");
}

// A file of another program may be a FIFO nobody writes, a device that never ends or
// simply huge: each is refused at once, with the same message kind, before memory grows.
TEST_F(FsTest, ReadRegularFileRefusesWhatIsNotABoundedRegularFile) {
  Put("small", "abc");
  // The bound is inclusive: three bytes pass with a limit of 3 and fail with a limit of 2 in the
  // table below. A limit of 0 still admits an empty file.
  EXPECT_EQ(ReadRegularFile(Path("small"), 3).value(), "abc");
  Put("empty", "");
  EXPECT_EQ(ReadRegularFile(Path("empty"), 0).value(), "");
  // A plain blocking open of a FIFO without a writer would wait forever, so a wrong order of
  // checks shows up here as a hang.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", Path("zero"));
  stdfs::create_symlink(Path("fifo"), Path("to-fifo"));

  struct Case {
    std::string path;
    std::size_t max;
    std::string message;
  };
  // The limit of 1048576 bytes is far above what the special files report as their size, so those
  // rows fail for their kind and not for a bound.
  const Case cases[] = {
      {Path("fifo"), 1 << 20, "read " + Path("fifo") + ": not a regular file"},
      {Path("to-fifo"), 1 << 20, "read " + Path("to-fifo") + ": not a regular file"},
      {Path("zero"), 1 << 20, "read " + Path("zero") + ": not a regular file"},
      {"/dev/null", 1 << 20, "read /dev/null: not a regular file"},
      {Path("small"), 2, "read " + Path("small") + ": file exceeds 2 bytes"},
      {dir_, 1 << 20, "read " + dir_ + ": is a directory"},
      {Path("missing"), 1 << 20, "open " + Path("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadRegularFile(c.path, c.max);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_NE(As<PathError>(got.error()), nullptr);
  }
  EXPECT_TRUE(Is(ReadRegularFile(Path("missing")).error(), ErrNotExist));
  // A file that reports no size (as those of /proc do) is still bounded while read.
  EXPECT_FALSE(ReadRegularFile("/proc/self/status", 8));
  EXPECT_TRUE(ReadRegularFile("/proc/self/status"));
}

// A file of secrets is read only when it is a regular file of this user alone, and never
// through a link, even a link to such a file.
TEST_F(FsTest, ReadPrivateFileRefusesLinksOpenModesAndOtherKinds) {
  Put("secret", "key");
  // The mode is set explicitly because the one a new file gets depends on the umask of whoever
  // runs the test.
  ASSERT_EQ(::chmod(Path("secret").c_str(), 0600), 0);
  Put("owner-exec", "key");
  ASSERT_EQ(::chmod(Path("owner-exec").c_str(), 0700), 0);
  Put("group", "key");
  // 0640 and 0604 each add a single read bit outside the owner's, so the group and the others are
  // tested apart. Extra bits for the owner, as in 0700, do no harm.
  ASSERT_EQ(::chmod(Path("group").c_str(), 0640), 0);
  Put("other", "key");
  ASSERT_EQ(::chmod(Path("other").c_str(), 0604), 0);
  stdfs::create_symlink(Path("secret"), Path("link"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);

  EXPECT_EQ(ReadPrivateFile(Path("secret")).value(), "key");
  EXPECT_EQ(ReadPrivateFile(Path("owner-exec")).value(), "key");
  // All five kinds give the same error, including the directory, for which ReadRegularFile has a
  // message of its own.
  for (const char* name : {"group", "other", "link", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    auto got = ReadPrivateFile(Path(name));
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrNotPrivateFile));
    EXPECT_EQ(got.error().Message(), "read " + Path(name) + ": not a private regular file");
  }
  auto big = ReadPrivateFile(Path("secret"), 2);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + Path("secret") + ": file exceeds 2 bytes");
  // A missing file stays distinguishable from one that is refused, so a caller can treat absence
  // as a normal case.
  auto missing = ReadPrivateFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrNotPrivateFile));
}

TEST_F(FsTest, CopyRegularFileCopiesOnlyABoundedRegularFile) {
  Put("src", "hello");
  ASSERT_FALSE(CopyRegularFile(Path("src"), Path("copy"), 0600));
  EXPECT_EQ(ReadFile(Path("copy")).value(), "hello");
  EXPECT_EQ(Mode(Path("copy")), 0600u);
  // The error is expected: the destination exists by now, and its content must survive the
  // attempt.
  EXPECT_TRUE(CopyRegularFile(Path("src"), Path("copy"), 0600));  // never over a file
  EXPECT_EQ(ReadFile(Path("copy")).value(), "hello");

  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", Path("zero"));
  for (const std::string& src : {Path("fifo"), Path("zero")}) {
    Error err = CopyRegularFile(src, Path("out"), 0644);
    ASSERT_TRUE(err) << src;
    EXPECT_EQ(err.Message(), "read " + src + ": not a regular file");
    // A refused source must not leave an empty destination behind either.
    EXPECT_FALSE(PathExists(Path("out")));
  }
  // A source that passes the bound while it is read (here one that reports no size)
  // leaves no partial copy behind.
  Error big = CopyRegularFile("/proc/self/status", Path("out"), 0644, 8);
  ASSERT_TRUE(big);
  EXPECT_EQ(big.Message(), "read /proc/self/status: file exceeds 8 bytes");
  EXPECT_FALSE(PathExists(Path("out")));
}

TEST_F(FsTest, WriteFileAtomicCreatesAndReplacesWithExactMode) {
  const std::string target = Path("config.json");
  // Under this umask a mode given only at creation would turn 0644 into 0600, so the check below
  // proves that the mode is set exactly. The old umask is put back before the assertions, which
  // may leave the test early.
  mode_t old = ::umask(077);
  Error err = WriteFileAtomic(target, "first", 0644, ".config-*.json.tmp");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(target).value(), "first");
  EXPECT_EQ(Mode(target), 0644u);  // the umask does not apply

  // The new mode replaces that of the old file as well, here 0644 by 0600. The pattern is left to
  // its default.
  ASSERT_FALSE(WriteFileAtomic(target, "second, longer", 0600));
  EXPECT_EQ(ReadFile(target).value(), "second, longer");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_THAT(Entries(), ElementsAre("config.json"));  // no temporary file left
}

TEST_F(FsTest, WriteFileAtomicWithoutSyncIsAsAtomicAsWithIt) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  for (WriteSync sync : {WriteSync::kSynced, WriteSync::kUnsynced}) {
    SCOPED_TRACE(sync == WriteSync::kSynced ? "synced" : "unsynced");
    const std::string target = Path("brief.md");
    ASSERT_FALSE(WriteFileAtomic(target, "first", 0644, "", sync));
    // The second write goes over the first, so each setting is tested both for creating and for
    // replacing.
    ASSERT_FALSE(WriteFileAtomic(target, "second, longer", 0600, "", sync));
    EXPECT_EQ(ReadFile(target).value(), "second, longer");
    EXPECT_EQ(Mode(target), 0600u);
    Error special = WriteFileAtomic(Path("fifo"), "data", 0600, "", sync);
    ASSERT_TRUE(special);
    EXPECT_EQ(special.Message(), "replace " + Path("fifo") + ": not a regular file");
    EXPECT_THAT(Entries(), ElementsAre("brief.md", "fifo"));  // no temporary file left
    // Removes the file so that the next round starts by creating it again.
    ASSERT_EQ(::unlink(target.c_str()), 0);
  }
}

TEST_F(FsTest, WriteFileAtomicFailureKeepsTheOldFileAndLeavesNothing) {
  const std::string target = Path("config.json");
  Put("config.json", "old content");

  // The write itself fails: the file-size limit stops the temporary file.
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 4096;
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write returns an error instead, and that is the path under test. The limit and
    // the handler are both restored before the first assertion on the result.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 100000 bytes do not fit under the limit of 4096, so the failure comes while the temporary
    // file is being written.
    Error err = WriteFileAtomic(target, std::string(100000, 'n'), 0600, ".config-*.json.tmp");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(err);
    // The star of the pattern is replaced by digits, and the message names the temporary file, not
    // the target.
    EXPECT_THAT(err.Message(), MatchesRegex("write .*/\\.config-[0-9]+\\.json\\.tmp: file too large"));
  }
  EXPECT_EQ(ReadFile(target).value(), "old content");
  EXPECT_THAT(Entries(), ElementsAre("config.json"));

  // A pattern with a slash is refused before anything is created.
  Error slash = WriteFileAtomic(target, "new", 0600, "sub/x-*");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash.Message(), "createtemp sub/x-*: pattern contains path separator");

  // The directory does not exist.
  Error missing = WriteFileAtomic(Path("nodir/config.json"), "new", 0600, ".config-*.json.tmp");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(),
            "createtemp " + Path("nodir") + "/.config-*.json.tmp: no such file or directory");
  EXPECT_TRUE(Is(missing, ErrNotExist));

  // The rename fails (the target is a directory); the name follows the pattern.
  stdfs::create_directory(Path("taken"));
  // The entry makes the directory non-empty.
  Put("taken/inside", "x");
  Error rename = WriteFileAtomic(Path("taken"), "new", 0600, "tmp-*");
  ASSERT_TRUE(rename);
  EXPECT_THAT(rename.Message(), MatchesRegex("rename .*/tmp-[0-9]+ .*/taken: is a directory"));
  // The temporary file had been written in full by the time the rename failed, so this shows that
  // it is removed on that path too.
  EXPECT_THAT(Entries(), ElementsAre("config.json", "taken"));
  EXPECT_EQ(ReadFile(target).value(), "old content");
}

TEST_F(FsTest, WriteFileAtomicRefusesToReplaceDevicesFifosAndSockets) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = Path("sock");
  // sun_path is a fixed array, and the copy below includes the terminating NUL, so the length must
  // be strictly smaller. A very long temporary directory would stop the test here.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // bind creates the socket's entry in the file system, and closing the descriptor does not remove
  // it, so the path still names a socket below.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);

  struct Case {
    std::string path;
    // The lambdas capture nothing and so convert to this plain function pointer. They also pick
    // one overload of is_fifo and is_socket.
    bool (*kind)(const stdfs::path&);
  };
  const Case cases[] = {
      {Path("fifo"), [](const stdfs::path& p) { return stdfs::is_fifo(p); }},
      {sockPath, [](const stdfs::path& p) { return stdfs::is_socket(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = WriteFileAtomic(c.path, "data", 0600, ".x-*.tmp");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "replace " + c.path + ": not a regular file");
    // After the refusal the entry must still be of its old kind, not a regular file with the new
    // data.
    EXPECT_TRUE(c.kind(c.path));
  }
  EXPECT_THAT(Entries(), ElementsAre("fifo", "sock"));  // no temporary file left

  // A link is replaced itself, as before; what it names is untouched.
  stdfs::create_symlink(Path("fifo"), Path("link"));
  ASSERT_FALSE(WriteFileAtomic(Path("link"), "data", 0600));
  // symlink_status does not follow links, so this holds only if the link itself has become a
  // regular file.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(Path("link"))));
  EXPECT_TRUE(stdfs::is_fifo(Path("fifo")));
}

TEST_F(FsTest, MkdirAll) {
  // A umask of 022 takes nothing away from 0750, so the mode checked below is the same whether or
  // not the umask applies.
  mode_t old = ::umask(022);
  Error err = MkdirAll(Path("a/b/c/"), 0750);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(IsDir(Path("a/b/c")).value());
  // Looks at a directory in the middle of the path: the mode goes to the parents created on the
  // way, not just to the last one.
  EXPECT_EQ(Mode(Path("a/b")), 0750u);
  EXPECT_FALSE(MkdirAll(Path("a/b"), 0700));  // existing is fine
  // The trailing "." adds no directory of its own; the call creates x and succeeds.
  EXPECT_FALSE(MkdirAll(Path("a/x/."), 0700));
  EXPECT_TRUE(IsDir(Path("a/x")).value());

  Put("file", "");
  Error onFile = MkdirAll(Path("file"), 0700);
  ASSERT_TRUE(onFile);
  EXPECT_EQ(onFile.Message(), "mkdir " + Path("file") + ": not a directory");
  Error through = MkdirAll(Path("file/sub"), 0700);
  ASSERT_TRUE(through);
  // The message names the component that stands in the way, not the full path that was asked for.
  EXPECT_EQ(through.Message(), "mkdir " + Path("file") + ": not a directory");
}

TEST_F(FsTest, PathExistsAndIsDir) {
  Put("file", "x");
  // The existence check follows links, so a link whose target is missing counts as absent although
  // the link itself is there.
  stdfs::create_symlink(Path("nowhere"), Path("dangling"));
  stdfs::create_directory_symlink(dir_, Path("dirlink"));
  EXPECT_TRUE(PathExists(Path("file")));
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_FALSE(PathExists(Path("missing")));
  EXPECT_FALSE(PathExists(Path("dangling")));

  EXPECT_EQ(IsDir(dir_).value(), true);
  EXPECT_EQ(IsDir(Path("dirlink")).value(), true);
  EXPECT_EQ(IsDir(Path("file")).value(), false);
  // IsDir keeps "not a directory", which is a value of false, apart from "cannot tell", which is
  // an error. Here the path is missing, so there is no value to read.
  auto missing = IsDir(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "stat " + Path("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace tavix
