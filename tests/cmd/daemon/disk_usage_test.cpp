// `tavix daemon disk-usage`: the JSON report of a fixture root through the built
// executable, the tables and their cuts, the other-roots hint, the flag conflicts and
// the byte and age formats.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmd/daemon/shared.h"
#include "cmd/root.h"
#include "daemon/golden.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cmd {
namespace {

// What one command left behind. A code of -1 means exec() could not run the program at all.
struct Ran {
  int code;
  std::string out, err;
};

// Checks the disk-usage report against a small tree whose byte sizes are known. SetUp builds the
// tree, and a test then asks for a report in one of two ways: exec() runs the built executable as
// a separate process, and run() calls the command inside the test with its own streams and
// environment. The expected tables are worked out from the sizes in SetUp, metadata files
// included, so changing a size there means recomputing them and the golden file.
class DiskUsageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deliberately not the default root, which is tavix_workspaces under the home. A test sees
    // this tree only by naming it through the flag or TAVIX_WORKSPACES_ROOT, and the hint test
    // relies on the default root being absent.
    root = home.Join("roots/main");
    // Two workspaces; sizes differ so the order is fixed.
    file("0192f3a4-5b6c-7d8e-9f00-112233445566/task-big/src/app.js", 3000);
    // These 1000 bytes are the only ones the tables count as artifacts.
    file("0192f3a4-5b6c-7d8e-9f00-112233445566/task-big/node_modules/lib/index.js", 1000);
    // Left out of the sizes: the task shows as 3.9 KiB, which has no room for these 50000 bytes.
    file("0192f3a4-5b6c-7d8e-9f00-112233445566/task-big/.git/objects/pack", 50000);
    meta("0192f3a4-5b6c-7d8e-9f00-112233445566/task-big", R"({"kind":"issue","issue_id":"i1"})");
    // This task has no metadata file, yet it still counts as one of the three tasks.
    file("0192f3a4-5b6c-7d8e-9f00-112233445566/task-small/notes.txt", 20);
    file("ws-2/chat-1/out.txt", 500);
    meta("ws-2/chat-1", R"({"kind":"chat","chat_session_id":"c1"})");
    // Dot directories directly under the root are not workspaces: the reports below count two
    // workspaces and three tasks in spite of this and the next entry.
    file(".repos/ws-2/repo.git/HEAD", 10);
    file(".traces/t1/r1.jsonl", 10);
  }

  // Creates the parents as needed and writes exactly the given number of bytes, so sums over the
  // tree can be predicted.
  void file(const std::string& rel, std::size_t bytes) {
    std::string path = JoinPath(root, rel);
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, std::string(bytes, 'x'), 0644));
  }
  // The task directory must exist already, so file() goes first. The text counts towards the
  // task's size: 32 bytes for the issue record and 38 for the chat one.
  void meta(const std::string& rel, const std::string& json) {
    ASSERT_FALSE(WriteFileAtomic(JoinPath(root, rel, ".gc_meta.json"), json, 0644));
  }

  Ran exec(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = std::move(args);
    // No TAVIX_WORKSPACES_ROOT here, so a test using exec() has to name the root with a flag.
    spec.env = {"HOME=" + home.Path(), "PATH=/usr/bin:/bin"};
    // Bounds a scan that would hang, which the test with the FIFO depends on.
    spec.timeout = std::chrono::seconds(60);
    auto r = RunProcess(Context::Background(), spec);
    // When r holds no result, reading it would be wrong, so both this message and the return below
    // test it first.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? Ran{r->exitCode, r->out, r->err} : Ran{-1, "", ""};
  }

  // Runs the command inside the test process. Extra environment entries come after HOME, and the
  // real environment of the test is not passed on.
  Ran run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::istringstream in;
    std::ostringstream out, err;
    DaemonInvocation inv;
    // The invocation keeps plain pointers to these local streams, which is fine because Run
    // returns before they go out of scope.
    inv.io.in = &in;
    inv.io.out = &out;
    inv.io.err = &err;
    std::vector<std::string> list{"HOME=" + home.Path()};
    list.insert(list.end(), env.begin(), env.end());
    inv.env = Env::FromList(list);
    inv.workDir = home.Path();
    // Takes the place of argv[0], so callers list only the command and its flags.
    args.insert(args.begin(), "tavix");
    int code = cmd::Run(inv, args);
    return {code, out.str(), err.str()};
  }

  testsupport::TempHome home;
  std::string root;
};

// The values that depend on when the test runs become placeholders.
std::string normalised(const std::string& text, const std::string& root) {
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& line : lines) {
    // Each key includes its opening quote, so "age_seconds" does not match inside
    // "oldest_age_seconds". This works on pretty-printed JSON, with one key to a line.
    for (const char* key : {"\"generated_at\": ", "\"age_seconds\": ", "\"oldest_age_seconds\": "}) {
      std::size_t at = line.find(key);
      if (at == std::string::npos) continue;
      bool comma = !line.empty() && line.back() == ',';
      // Everything after the key is replaced, but indentation and a trailing comma stay:
      // "age_seconds": 12, becomes "age_seconds": "<varies>",. Losing the comma would make the
      // text differ from the golden file.
      line = line.substr(0, at + std::string_view(key).size()) + "\"<varies>\"" + (comma ? "," : "");
    }
  }
  // The temporary home has a new path on each run, so the root is replaced as well.
  return ReplaceAll(JoinStrings(lines, "\n"), root, "$ROOT");
}

TEST_F(DiskUsageCommandTest, JSONReportOfTheBuiltExecutableMatchesTheFixture) {
  Ran r = exec({"daemon", "disk-usage", "--workspaces-root", root, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::ExpectGolden(TAVIX_CMD_GOLDEN, "disk_usage.json", normalised(r.out, root));
  // --top cuts the list, never the totals.
  Ran top = exec({"daemon", "disk-usage", "--workspaces-root", root, "--output", "json", "--top", "1"});
  ASSERT_EQ(top.code, 0) << top.err;
  auto j = ParseJSON(top.out);
  ASSERT_TRUE(j);
  // One entry is listed while the total below still counts all three tasks.
  EXPECT_EQ((*j)["tasks"].size(), 1u);
  EXPECT_EQ((*j)["total_task_count"], 3);
}

// A new home has no workspaces root yet: its lists print as empty lists, which a
// script iterates without a null check.
TEST_F(DiskUsageCommandTest, ANewHomeReportsEmptyLists) {
  // This directory is never created, and a missing root is an empty report with exit code 0, not
  // an error.
  Ran r = exec({"daemon", "disk-usage", "--workspaces-root", home.Join("none"), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["tasks"], Json::array());
  EXPECT_EQ((*j)["workspaces"], Json::array());
  Ran all = exec({"daemon", "disk-usage", "--all-profiles", "--json"});
  ASSERT_EQ(all.code, 0) << all.err;
  auto a = ParseJSON(all.out);
  ASSERT_TRUE(a);
  // A null value would fail here, while an empty array passes. The loop below may have nothing to
  // go through, so this check has to stand on its own.
  ASSERT_TRUE((*a)["roots"].is_array()) << all.out;
  for (const Json& root : (*a)["roots"]) {
    EXPECT_TRUE(root["report"]["tasks"].is_array()) << all.out;
    EXPECT_TRUE(root["report"]["workspaces"].is_array()) << all.out;
  }
}

TEST_F(DiskUsageCommandTest, TablesCutsAndTheOtherRootsHint) {
  // Modified in the future, so every age prints as 0s however long the test takes.
  for (const char* dir : {"0192f3a4-5b6c-7d8e-9f00-112233445566/task-big", "0192f3a4-5b6c-7d8e-9f00-112233445566/task-small",
                          "ws-2/chat-1"}) {
    struct timespec ts[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
    // Done after SetUp wrote the files, because adding an entry to a directory would reset its
    // modification time to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, JoinPath(root, dir).c_str(), ts, 0), 0);
  }
  // The limit keeps the two largest tasks and drops the one of 20 bytes.
  Ran r = run({"daemon", "disk-usage", "--top", "2"}, {"TAVIX_WORKSPACES_ROOT=" + root});
  ASSERT_EQ(r.code, 0) << r.err;
  // task-big is 3000 + 1000 + 32 = 4032 bytes, or 3.9 KiB, and chat-1 is 500 + 38 = 538. The two
  // shown make 4570 and all three 4590, both rounding to 4.5 KiB, and 1000 / 4590 is 21.8%.
  EXPECT_EQ(r.out,
            "Workspaces root: " + root +
                "\n"
                "PATH               KIND   STATUS  AGE  SIZE     ARTIFACTS\n"
                "0192f3a4/task-big  issue  -       0s   3.9 KiB  1000 B\n"
                "ws2/chat-1         chat   -       0s   538 B    0 B\n"
                "\nShowing top 2 of 3 task(s). Displayed: 4.5 KiB (1000 B artifacts). Scan total: 4.5 KiB (1000 B "
                "artifacts, 21.8% reclaimable).\n");
  Ran ws = run({"daemon", "disk-usage", "--by-workspace"}, {"TAVIX_WORKSPACES_ROOT=" + root});
  ASSERT_EQ(ws.code, 0) << ws.err;
  // The first workspace adds the small task: 4032 + 20 = 4052 bytes, which rounds to 4.0 KiB, and
  // 1000 / 4052 gives 24.7%.
  EXPECT_EQ(ws.out,
            "Workspaces root: " + root +
                "\n"
                "WORKSPACE  TASKS  SIZE     ARTIFACTS  ARTIFACT %  OLDEST\n"
                "0192f3a4   2      4.0 KiB  1000 B     24.7%       0s\n"
                "ws2        1      538 B    0 B        0.0%        0s\n"
                "\nTotal: 4.5 KiB across 2 workspace(s); 1000 B reclaimable as artifacts (21.8%).\n");

  // Another profile's root holds a task directory; the current (default) root has none.
  ASSERT_FALSE(MkdirAll(home.Join(".tavix/profiles/my profile"), 0700));
  // A task directory sits two levels below its root, workspace then task, and counts even when
  // empty. The space in the profile name makes the hint quote it, so that the printed command can
  // be pasted into a shell.
  ASSERT_FALSE(MkdirAll(home.Join("tavix_workspaces_my profile/ws-9/t1"), 0755));
  // Without the environment variable the command looks at the default root, which does not exist
  // in this home.
  Ran hint = run({"daemon", "disk-usage"});
  ASSERT_EQ(hint.code, 0) << hint.err;
  EXPECT_EQ(hint.out, "Workspaces root: " + home.Join("tavix_workspaces") +
                          "\n(no task directories)\n"
                          "\nOther workspace roots contain task directories:\n"
                          "  tavix --profile 'my profile' daemon disk-usage  # " +
                          home.Join("tavix_workspaces_my profile") +
                          " (1 task)\n"
                          "Run 'tavix daemon disk-usage --all-profiles' for a combined total across all roots.\n");
}

// A task's .gc_meta.json that is a FIFO nobody writes or a link to /dev/zero is read
// as no record: the built executable's scan ends and reports the directories.
TEST_F(DiskUsageCommandTest, AMetaFileThatIsNotAFileEndsTheScan) {
  const std::string fifo = JoinPath(root, "ws-2/chat-1/.gc_meta.json");
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, so a plain
  // read here would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Reading /dev/zero never reaches an end. SetUp wrote no metadata for this task, so the name is
  // free for the link.
  ASSERT_EQ(::symlink("/dev/zero", JoinPath(root, "0192f3a4-5b6c-7d8e-9f00-112233445566/task-small/.gc_meta.json").c_str()),
            0);
  // Uses the separate process because its time limit ends a stuck scan, whereas a call inside the
  // test would hang with it.
  Ran r = exec({"daemon", "disk-usage", "--workspaces-root", root, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  // The two directories with unreadable records are still counted.
  EXPECT_EQ((*j)["total_task_count"], 3);
}

// A task directory (or a root) whose name carries a terminal escape prints it escaped:
// the table and the text lines alike.
TEST_F(DiskUsageCommandTest, EscapesInNamesNeverReachTheTerminal) {
  // ESC ] 0 ; text BEL is the sequence that sets a terminal's window title. One sits in the root's
  // name and another in the task's, so both the heading and the table rows are covered.
  const std::string hostile = home.Join("roots/r\x1b]0;root\x07");
  ASSERT_FALSE(MkdirAll(JoinPath(hostile, "ws-3", "\x1b]0;t\x07", "src"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(hostile, "ws-3", "\x1b]0;t\x07", "src", "a.txt"), "abc", 0644));
  // Both views are tried, as each prints its own table below the heading.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"daemon", "disk-usage"},
                                               std::vector<std::string>{"daemon", "disk-usage", "--by-workspace"}}) {
    Ran r = run(args, {"TAVIX_WORKSPACES_ROOT=" + hostile});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    // The control bytes appear as the visible characters \x1b and \x07, so the name can still be
    // recognised.
    EXPECT_TRUE(Contains(r.out, "Workspaces root: " + home.Join("roots/r\\x1b]0;root\\x07") + "\n")) << r.out;
  }
  Ran tasks = run({"daemon", "disk-usage"}, {"TAVIX_WORKSPACES_ROOT=" + hostile});
  // Checked for the task view only, since the workspace view does not list task names.
  EXPECT_TRUE(Contains(tasks.out, "\\x1b]0;t\\x07")) << tasks.out;
}

TEST_F(DiskUsageCommandTest, FlagConflictsFailBeforeAnyScan) {
  // The flags added to the command and the message they must produce on stderr.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"--by-workspace", "--by-task"}, "--by-workspace and --by-task are mutually exclusive"},
           {{"--top", "-1"}, "--top must be a non-negative integer"},
           {{"--all-profiles", "--workspaces-root", "/x"}, "--all-profiles and --workspaces-root are mutually exclusive"},
       }) {
    std::vector<std::string> args{"daemon", "disk-usage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = run(args);
    EXPECT_NE(r.code, 0) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing on stdout, not even the line naming the root, so a script never gets part of a
    // report along with the error.
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST(DiskUsageFormats, BytesAgesAndQuoting) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds up to 1024.0.
  const std::vector<std::pair<std::int64_t, std::string>> bytes = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}};
  for (const auto& [n, want] : bytes) EXPECT_EQ(formatBytes(n), want) << n;
  // At most the two largest units are shown: 90000 s is 86400 + 3600, hence 1d 1h. A negative age,
  // from a time in the future, becomes 0s, which the table test depends on.
  const std::vector<std::pair<std::int64_t, std::string>> ages = {
      {-5, "0s"}, {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3600, "1h 0m"}, {90000, "1d 1h"}};
  for (const auto& [n, want] : ages) EXPECT_EQ(formatAge(n), want) << n;
  // An empty argument needs the quotes, or the shell would drop it from the command.
  EXPECT_EQ(shellQuoteArg(""), "''");
  EXPECT_EQ(shellQuoteArg("work-1.a/b_c"), "work-1.a/b_c");
  EXPECT_EQ(shellQuoteArg("my profile"), "'my profile'");
  // A single quote cannot appear inside single quotes, so the string is closed, an escaped quote
  // added, and the string opened again.
  EXPECT_EQ(shellQuoteArg("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace tavix::cmd
