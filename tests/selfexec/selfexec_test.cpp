#include "selfexec/selfexec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavix::selfexec {
namespace {

using ::testing::StartsWith;

const Error kLookupFailed = NewError("lookup failed");

// A lookup that fails and counts its calls.
struct FailingLookup {
  int* calls;
  Result<std::string> operator()() const {
    ++*calls;
    return Fail(kLookupFailed);
  }
};

// A temporary directory as working directory and PATH, both restored afterwards.
class SelfexecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "selfexec-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
    old_cwd_ = std::filesystem::current_path().string();
    if (const char* p = getenv("PATH")) old_path_ = p;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    std::filesystem::remove_all(dir_);
  }
  void MakeFile(const std::string& rel, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    int fd = open((dir_ + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod((dir_ + "/" + rel).c_str(), mode), 0);
  }
  std::string dir_, old_cwd_;
  std::optional<std::string> old_path_;
  int calls_ = 0;
};

TEST_F(SelfexecTest, LookupSuccessIsReturnedUnchangedWithoutReadingArgs) {
  // The path may be a link or not even exist: it is passed on as the system gave it,
  // and args (here unusable) are never looked at.
  auto got = resolveWith([] { return Result<std::string>("/opt/x/../bin/tavix-link"); }, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/opt/x/../bin/tavix-link");
}

TEST_F(SelfexecTest, EmptyArgv0) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"", "daemon"}}) {
    auto got = resolveWith(FailingLookup{&calls_}, args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "look up running executable: lookup failed\nargv[0] is empty");
    EXPECT_TRUE(Is(got.error(), kLookupFailed));
  }
  EXPECT_EQ(calls_, 2);
}

TEST_F(SelfexecTest, RelativeArgv0MadeAbsolute) {
  MakeFile("bin/tavix", 0755);
  for (const char* arg0 : {"bin/tavix", "./bin/tavix", "bin/../bin/tavix"}) {
    auto got = resolveWith(FailingLookup{&calls_}, {arg0, "daemon", "start"});
    ASSERT_TRUE(got) << arg0 << ": " << got.error().Message();
    EXPECT_EQ(*got, dir_ + "/bin/tavix") << arg0;
  }
}

TEST_F(SelfexecTest, BareNameFoundThroughPath) {
  MakeFile("a/tavix", 0644);  // not executable: skipped
  MakeFile("b/tavix", 0755);
  setenv("PATH", (dir_ + "/a:" + dir_ + "/b").c_str(), 1);
  auto got = resolveWith(FailingLookup{&calls_}, {"tavix"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir_ + "/b/tavix");
}

TEST_F(SelfexecTest, DirectoryThroughPathFailsWithBothErrors) {
  std::filesystem::create_directories(dir_ + "/bin/tavix");
  chmod((dir_ + "/bin/tavix").c_str(), 0755);
  setenv("PATH", (dir_ + "/bin").c_str(), 1);
  auto got = resolveWith(FailingLookup{&calls_}, {"tavix"});
  ASSERT_FALSE(got);
  std::string msg = got.error().Message();
  auto nl = msg.find('\n');
  ASSERT_NE(nl, std::string::npos) << msg;
  EXPECT_EQ(msg.substr(0, nl), "look up running executable: lookup failed");
  EXPECT_THAT(msg.substr(nl + 1), StartsWith("resolve argv[0] \"tavix\": "));
  EXPECT_EQ(msg.find('\n', nl + 1), std::string::npos) << msg;
  EXPECT_TRUE(Is(got.error(), kLookupFailed));
}

TEST_F(SelfexecTest, Argv0FailuresQuoteTheName) {
  MakeFile("plain", 0644);
  for (const char* arg0 : {"./missing", "./plain", "./"}) {
    auto got = resolveWith(FailingLookup{&calls_}, {arg0});
    ASSERT_FALSE(got) << arg0;
    EXPECT_THAT(got.error().Message(),
                ::testing::HasSubstr(std::string("\nresolve argv[0] \"") + arg0 + "\": "));
  }
}

TEST(ResolveTest, FindsThisTestProgram) {
  auto got = Resolve();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(std::filesystem::path(*got).is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*got, "/proc/self/exe"));
}

}  // namespace
}  // namespace tavix::selfexec
