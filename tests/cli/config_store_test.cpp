/*
 * Exercises loading, saving and updating the CLI configuration on a real file system under a
 * temporary home. The fixture's tests call those functions and then check file contents, modes and
 * directory entries, where a leftover temporary file would show. The two Child tests are helper
 * programs: fixture tests start this same binary again with a test filter and environment
 * variables, so that locking is tried between real processes. Run without those variables, the
 * helpers skip themselves.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/process.h"
#include "cli/config_file.h"
#include "support/temp_home.h"

namespace tavix::cli {
namespace {

namespace stdfs = std::filesystem;

// The mask keeps setuid, setgid and sticky besides the permission bits, so an unexpected special
// bit fails a comparison too.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A set makes the comparison independent of the order in which the iterator yields names. Hidden
// files are included, so a dot-named temporary file would be seen.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// An Error is true when it holds a failure, hence ASSERT_FALSE for success. A failed ASSERT
// returns from this helper only; the calling test carries on.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
  ASSERT_FALSE(WriteFileAtomic(path, data, mode));
}

// A failed read is recorded as a test failure and gives an empty string, so the caller still runs
// on.
std::string readFile(const std::string& path) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data) << data.error().Message();
  return data.value_or("");
}

// A default Error means success, which tells the update to save the changed configuration.
Error clearToken(CLIConfig& c) {
  c.Token.clear();
  return {};
}

class CLIConfigStoreTest : public ::testing::Test {
 protected:
  // Built from literals and not through CLIConfigPathForProfile, so a mistake in that function
  // cannot hide itself in these tests.
  std::string configPath(std::string_view profile = "") const {
    return profile.empty() ? home_.Join(".tavix/config.json")
                           : home_.Join(".tavix/profiles/" + std::string(profile) + "/config.json");
  }

  // GoogleTest constructs a new fixture for each test, so tests do not see each other's files.
  testsupport::TempHome home_;
};

TEST_F(CLIConfigStoreTest, MissingFileLoadsEmptyAndCreatesNothing) {
  for (std::string_view profile : {"", "work"}) {
    auto cfg = LoadCLIConfigForInstance(home_.env, profile, "");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(*cfg, CLIConfig{});
  }
  auto explicitCfg = LoadCLIConfigForInstance(home_.env, "", home_.Join("nowhere/c.json"));
  ASSERT_TRUE(explicitCfg);
  EXPECT_EQ(*explicitCfg, CLIConfig{});
  // An empty home shows that loading a missing file makes neither the .tavix directory nor a lock
  // file.
  EXPECT_TRUE(entries(home_.Path()).empty());
}

TEST_F(CLIConfigStoreTest, SaveWritesTheEncodedFileOwnerOnlyAndLoadReadsItBack) {
  CLIConfig cfg;
  cfg.ServerURL = "https://s.example.test";
  cfg.Token = "tvx_secret";
  cfg.AgentTimeout = "0s";
  cfg.LocalRunProviders["p"] = {"/m.json", true};
  ASSERT_FALSE(SaveCLIConfigForProfile(home_.env, "work", cfg));

  const std::string path = configPath("work");
  EXPECT_EQ(readFile(path), EncodeCLIConfig(cfg));
  EXPECT_EQ(modeOf(path), 0600u);
  // The save has to create all three levels itself, so each is checked and not just the innermost.
  for (const char* dir : {".tavix", ".tavix/profiles", ".tavix/profiles/work"}) {
    EXPECT_EQ(modeOf(home_.Join(dir)), 0700u) << dir;
  }
  // The lock file stays behind after a save; a temporary file must not.
  EXPECT_EQ(entries(PathDir(path)), (std::set<std::string>{"config.json", "config.json.lock"}));

  auto back = LoadCLIConfigForInstance(home_.env, "work", "");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, cfg);

  // A second save of the same configuration gives the same bytes and repairs the mode.
  const std::string first = readFile(path);
  // Loosening the mode first shows that a save sets 0600 itself and does not carry over the mode
  // of the file it finds.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(SaveCLIConfigForInstance(home_.env, "work", "", cfg));
  EXPECT_EQ(readFile(path), first);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(CLIConfigStoreTest, ExplicitPathWinsOverTheProfile) {
  const std::string path = home_.Join("elsewhere/my.json");
  CLIConfig cfg;
  cfg.WorkspaceID = "ws";
  // Saved through ~ and loaded below by absolute path: both spellings must reach the same file,
  // and the profile "work" must leave no trace.
  ASSERT_FALSE(SaveCLIConfigForInstance(home_.env, "work", "~/elsewhere/my.json", cfg));
  EXPECT_EQ(readFile(path), EncodeCLIConfig(cfg));
  EXPECT_FALSE(PathExists(home_.Join(".tavix")));
  auto back = LoadCLIConfigForInstance(home_.env, "work", path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->WorkspaceID, "ws");
}

TEST_F(CLIConfigStoreTest, UnreadableOrMalformedFilesFailTheLoad) {
  // "~" resolves to the home directory itself, so the read meets a directory.
  auto dir = LoadCLIConfigForInstance(home_.env, "", "~");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read CLI config: read " + home_.Path() + ": is a directory");

  // An empty file is malformed, unlike a missing one, which loads as an empty configuration.
  for (std::string_view text : {"", "{\"token\": ", "{\"token\": 5}"}) {
    writeFile(configPath(), text);
    auto got = LoadCLIConfigForProfile(home_.env, "");
    ASSERT_FALSE(got) << text;
    // The message names the file, so the user knows which one to mend.
    EXPECT_EQ(got.error().Message().rfind("parse CLI config " + configPath() + ": ", 0), 0u)
        << got.error().Message();
  }
}

TEST_F(CLIConfigStoreTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  CLIConfig old;
  old.Token = "old";
  ASSERT_FALSE(SaveCLIConfigForProfile(home_.env, "", old));
  const std::string before = readFile(configPath());

  // Writes beyond a small file-size limit fail with EFBIG (the signal is ignored).
  CLIConfig big;
  big.Token = std::string(4096, 'x');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = SaveCLIConfigForProfile(home_.env, "", big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  // The result is checked only after the limit and the handler are restored: a failed ASSERT
  // returns at once and would leave the 1024-byte limit in force for later tests in this process.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("write temp config file: ", 0), 0u) << err.Message();
  EXPECT_EQ(readFile(configPath()), before);
  EXPECT_EQ(entries(home_.Join(".tavix")),
            (std::set<std::string>{"config.json", "config.json.lock"}));
}

TEST_F(CLIConfigStoreTest, SaveIntoAFileWhereTheDirectoryShouldBeFails) {
  writeFile(home_.Join("blocker"), "x");
  // The parent of c.json is a regular file here, so it is the directory step that reports the
  // failure.
  Error err = SaveCLIConfigForInstance(home_.env, "", home_.Join("blocker/c.json"), CLIConfig{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "create CLI config directory: mkdir " + home_.Join("blocker") + ": not a directory");
}

TEST_F(CLIConfigStoreTest, UpdateChangesOnlyWhatTheChangeTouches) {
  CLIConfig cfg;
  cfg.ServerURL = "https://s";
  cfg.Token = "tok";
  ASSERT_FALSE(SaveCLIConfigForProfile(home_.env, "", cfg));

  // The callback receives the configuration as loaded, so fields it leaves alone survive, and the
  // returned value matches what was written.
  auto updated = UpdateCLIConfigForProfile(home_.env, "", clearToken);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->ServerURL, "https://s");
  EXPECT_TRUE(updated->Token.empty());
  EXPECT_EQ(readFile(configPath()), EncodeCLIConfig(*updated));

  // A refusing change writes nothing and its error comes back unchanged.
  const std::string before = readFile(configPath());
  const Error refusal = NewError("unknown config key");
  // The field is altered before the refusal, so writing the half-changed configuration would show
  // in the file.
  auto refused = UpdateCLIConfigForProfile(home_.env, "", [&](CLIConfig& c) {
    c.ServerURL = "changed";
    return refusal;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_EQ(readFile(configPath()), before);

  // "Nothing to do" writes nothing either, and is no failure.
  auto unchanged =
      UpdateCLIConfigForInstance(home_.env, "", home_.Join("other/c.json"), [](CLIConfig& c) {
        // This change is dropped: the caller gets the configuration as loaded, which for a missing
        // file is the empty one.
        c.Token = "ignored";
        return ErrCLIConfigUnchanged;
      });
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_EQ(*unchanged, CLIConfig{});
  EXPECT_FALSE(PathExists(home_.Join("other/c.json")));
}

TEST_F(CLIConfigStoreTest, UpdateNeverReplacesAFileThatFailsToLoad) {
  // The text breaks off after the comma. The load fails before the callback runs; saving
  // regardless would replace a token the user could still rescue with a configuration holding only
  // ServerURL.
  writeFile(configPath(), "{\"token\": \"kept\",");
  bool called = false;
  auto got = UpdateCLIConfigForProfile(home_.env, "", [&](CLIConfig& c) {
    called = true;
    c.ServerURL = "https://s";
    return Error();
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("parse CLI config " + configPath() + ": ", 0), 0u)
      << got.error().Message();
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(configPath()), "{\"token\": \"kept\",");
}

TEST_F(CLIConfigStoreTest, LegacyFileIsCopiedOnFirstUseOfAProfile) {
  // Both rounds share one home. By the second, the default profile already has its own file, yet
  // "work" still picks up its own legacy file, so the choice is made per profile.
  for (std::string profile : {"", "work"}) {
    SCOPED_TRACE("profile=\"" + profile + "\"");
    const std::string legacy = home_.Join(
        profile.empty() ? ".pellumo/config.json" : ".pellumo/profiles/" + profile + "/config.json");
    const std::string legacyText =
        R"({"token": "legacy-<t>", "old_only_key": 1, "server_url": "https://old"})";
    writeFile(legacy, legacyText);

    auto cfg = LoadCLIConfigForProfile(home_.env, profile);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Token, "legacy-<t>");
    EXPECT_EQ(cfg->ServerURL, "https://old");
    EXPECT_EQ(readFile(configPath(profile)),
              EncodeCLIConfig(*cfg));  // re-encoded, unknown key gone
    EXPECT_EQ(modeOf(configPath(profile)), 0600u);
    // The legacy file is copied, not moved or rewritten: its text stays the same to the byte,
    // unknown key included.
    EXPECT_EQ(readFile(legacy), legacyText);

    // Once the profile has its own file the legacy one no longer matters.
    writeFile(legacy, R"({"token": "newer legacy"})");
    auto again = LoadCLIConfigForInstance(home_.env, profile, "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Token, "legacy-<t>");
  }
}

TEST_F(CLIConfigStoreTest, LegacyCopyHappensOnUpdateButNeverForAnExplicitPath) {
  writeFile(home_.Join(".pellumo/config.json"),
            R"({"token": "legacy", "server_url": "https://old"})");

  // This is the very file the default profile uses, but named explicitly. No legacy file is looked
  // for then, so the missing file loads as empty.
  auto viaPath = LoadCLIConfigForInstance(home_.env, "", configPath());
  ASSERT_TRUE(viaPath);
  EXPECT_EQ(*viaPath, CLIConfig{});
  EXPECT_FALSE(PathExists(configPath()));

  // The legacy values are taken over first and the change is applied to them: ServerURL arrives
  // from the old file, while the token it also held is cleared.
  auto updated = UpdateCLIConfigForProfile(home_.env, "", clearToken);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->ServerURL, "https://old");
  EXPECT_TRUE(updated->Token.empty());
}

TEST_F(CLIConfigStoreTest, BrokenLegacyFileFailsTheLoadAndWritesNothing) {
  writeFile(home_.Join(".pellumo/profiles/p/config.json"), "not json");
  auto got = LoadCLIConfigForProfile(home_.env, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Message().rfind("migrate legacy CLI config: parse CLI config " +
                                      home_.Join(".pellumo/profiles/p/config.json") + ": invalid JSON",
                                  0),
      0u)
      << got.error().Message();
  // With nothing created, the next load meets the legacy file again instead of an empty new
  // configuration that would hide it.
  EXPECT_FALSE(PathExists(home_.Join(".tavix")));
}

TEST_F(CLIConfigStoreTest, SymlinkedFileIsWrittenThroughToItsTarget) {
  // A dotfiles setup: the configuration file is a link into another directory.
  const std::string target = home_.Join("dotfiles/tavix.json");
  writeFile(target, "{\"channel\": \"beta\"}\n", 0644);
  ASSERT_FALSE(MkdirAll(home_.Join(".tavix"), 0700));
  // A relative link is resolved from the directory that holds it, so from .tavix this leads to
  // dotfiles/tavix.json.
  stdfs::create_symlink("../dotfiles/tavix.json", configPath());

  auto got = UpdateCLIConfigForProfile(home_.env, "", [](CLIConfig& c) {
    c.ServerURL = "https://s.example.test";
    return Error();
  });
  ASSERT_TRUE(got) << got.error().Message();
  // Renaming a new file over the link would turn it into a regular file and leave the target with
  // its old contents.
  EXPECT_TRUE(stdfs::is_symlink(configPath()));
  auto back = LoadCLIConfigForProfile(home_.env, "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Channel, "beta");
  EXPECT_EQ(back->ServerURL, "https://s.example.test");
  EXPECT_EQ(modeOf(target), 0600u);
  // The lock file stands beside the link, not beside the target, and neither directory keeps a
  // temporary file.
  EXPECT_EQ(entries(home_.Join("dotfiles")), std::set<std::string>{"tavix.json"});
  EXPECT_EQ(entries(home_.Join(".tavix")),
            (std::set<std::string>{"config.json", "config.json.lock"}));
}

TEST_F(CLIConfigStoreTest, OnlyARegularFileIsReadOrReplaced) {
  // A FIFO would block the read until a writer came; it is refused at once instead.
  const std::string fifo = home_.Join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null would read as empty input and end in a parse error; the expected message shows that
  // the file type is checked first.
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    auto got = LoadCLIConfigForInstance(home_.env, "", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "read CLI config: read " + path + ": not a regular file");
  }
  // A writer checks the target before it makes anything beside it: no lock file.
  auto updated = UpdateCLIConfigForInstance(home_.env, "", fifo, [](CLIConfig&) { return Error(); });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Message(), fifo + " is not a regular file");
  Error saved = SaveCLIConfigForInstance(home_.env, "", fifo, CLIConfig{});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.Message(), fifo + " is not a regular file");
  EXPECT_FALSE(PathExists(fifo + ".lock"));
  // lstat confirms that neither writer put a regular file in the FIFO's place.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CLIConfigStoreTest, ProfileNamesAreOnePathElement) {
  // The length 3 is needed for the last name: built from the literal alone, the view would stop at
  // the NUL and test just "a". The backslash is refused although Linux allows it in a file name.
  for (std::string_view bad : {std::string_view("a/b"), std::string_view(".."), std::string_view("."),
                               std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(bad));
    auto path = CLIConfigPathForProfile(home_.env, bad);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message().rfind("invalid profile name ", 0), 0u) << path.error().Message();
    EXPECT_FALSE(ProfileDir(home_.env, bad));
    EXPECT_FALSE(LoadCLIConfigForProfile(home_.env, bad));
    // Save returns an Error, which is true on failure, while the calls above return results that
    // are false on failure.
    EXPECT_TRUE(SaveCLIConfigForProfile(home_.env, bad, CLIConfig{}));
  }
  EXPECT_TRUE(entries(home_.Path()).empty());
  // The empty name selects the default profile. Dots are fine as part of a name; "." and ".." are
  // refused above because as whole path elements they would lead out of the profile's own
  // directory.
  for (std::string_view good : {"", "dev", "a.b", "..x"}) EXPECT_TRUE(ProfileDir(home_.env, good)) << good;
}

// --- two processes updating the same file ---

constexpr const char* kHelperHome = "TAVIX_CONFIG_HELPER_HOME";
// Sets the keys of the two children apart, a0 to a99 and b0 to b99, so neither overwrites an entry
// of the other.
constexpr const char* kHelperPrefix = "TAVIX_CONFIG_HELPER_PREFIX";
constexpr int kUpdatesPerProcess = 100;

// The other process: adds kUpdatesPerProcess entries of its own, one update each.
TEST(CLIConfigUpdateHelper, Child) {
  const char* homeDir = std::getenv(kHelperHome);
  const char* prefix = std::getenv(kHelperPrefix);
  if (!homeDir || !prefix) GTEST_SKIP() << "only runs as the helper of CLIConfigStoreTest";
  // Points HOME at the parent test's temporary home, so the updates land in the file that test
  // examines.
  const Env env = Env::FromList({std::string("HOME=") + homeDir});
  for (int i = 0; i < kUpdatesPerProcess; ++i) {
    // Each round loads the file afresh, so it also carries along the entries the other process has
    // saved by then.
    auto got = UpdateCLIConfigForProfile(env, "", [&](CLIConfig& c) {
      c.ProfileCommandOverrides[prefix + std::to_string(i)] = "/bin/x";
      return Error();
    });
    ASSERT_TRUE(got) << got.error().Message();
  }
}

// Carries the full path of the lock file, so the holder needs neither a home nor a profile.
constexpr const char* kHolderLock = "TAVIX_CONFIG_HOLDER_LOCK";

// The other process: takes the configuration's lock and keeps it until its input ends.
TEST(CLIConfigLockHolder, Child) {
  const char* lockPath = std::getenv(kHolderLock);
  if (!lockPath) GTEST_SKIP() << "only runs as the helper of CLIConfigStoreTest";
  auto lock = FileLock::Acquire(lockPath, Context::Background());
  ASSERT_TRUE(lock) << lock.error().Message();
  std::printf("locked\n");
  // Output to a pipe is buffered in full. Without the flush the line would sit in this process
  // while the parent waits for it.
  std::fflush(stdout);
  char c;
  // Blocks until the parent closes its end of the pipe; read then returns 0 and the test ends.
  while (::read(0, &c, 1) > 0) {
  }
}

TEST_F(CLIConfigStoreTest, WriterGivesUpOnALockHeldTooLong) {
  writeFile(configPath(), "{}");
  auto holder = Subprocess::Start(SubprocessSpec{
      .program = "/proc/self/exe",
      .args = {"--gtest_filter=CLIConfigLockHolder.Child"},
      .env = std::vector<std::string>{std::string(kHolderLock) + "=" + configPath() + ".lock"},
      .stdinMode = Stdio::Pipe(),
      .stdoutMode = Stdio::Pipe(),
      .stderrMode = Stdio::Null()});
  ASSERT_TRUE(holder) << holder.error().Message();
  // The child's output holds the test framework's lines too; wait for its own.
  std::string seen;
  char buf[256];
  // Bounds the wait, so a holder that hangs before printing its line fails the test instead of
  // stalling it.
  auto [readCtx, readCancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // The text is gathered across reads because one read may end in the middle of the marker line.
  while (seen.find("locked\n") == std::string::npos) {
    auto n = holder->ReadStdout(readCtx, buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the holder ended without taking the lock: " << seen;
    seen.append(buf, *n);
  }
  readCancel();

  // The wait ends with the caller's deadline here; without one it ends after 10 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto got = UpdateCLIConfigForProfile(
      home_.env, "", [](CLIConfig& c) { c.Channel = "x"; return Error(); }, ctx);
  cancel();
  ASSERT_FALSE(got);
  // The expired deadline is reported as a busy configuration file, which tells the user more than
  // a bare timeout would.
  EXPECT_EQ(got.error().Message(), "another tavix process is updating " + configPath());
  EXPECT_EQ(readFile(configPath()), "{}");
  // The holder exits only once its input ends, so closing it has to come before Wait; otherwise
  // each process would wait for the other.
  holder->CloseStdin();
  auto st = holder->Wait(Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Success());
}

TEST_F(CLIConfigStoreTest, ConcurrentUpdatesFromTwoProcessesLoseNothing) {
  auto spawn = [&](const std::string& prefix) {
    std::vector<std::string> env = {std::string(kHelperHome) + "=" + home_.Path(),
                                    std::string(kHelperPrefix) + "=" + prefix};
    return Subprocess::Start(SubprocessSpec{.program = "/proc/self/exe",
                                            .args = {"--gtest_filter=CLIConfigUpdateHelper.Child"},
                                            .env = env,
                                            .stdoutMode = Stdio::Null(),
                                            .stderrMode = Stdio::Null()});
  };
  // Both children are started before either is waited for, since otherwise their updates would run
  // one after the other and never compete for the lock.
  auto a = spawn("a");
  auto b = spawn("b");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  for (auto* child : {&*a, &*b}) {
    auto st = child->Wait(Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->Success());
  }
  auto cfg = LoadCLIConfigForProfile(home_.env, "");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Two children with 100 keys each make 200. If one loaded the file before the other's save and
  // wrote after it, that entry would be lost and the count would fall short.
  EXPECT_EQ(cfg->ProfileCommandOverrides.size(), 2u * kUpdatesPerProcess);
  EXPECT_EQ(entries(home_.Join(".tavix")),
            (std::set<std::string>{"config.json", "config.json.lock"}));
}

}  // namespace
}  // namespace tavix::cli
