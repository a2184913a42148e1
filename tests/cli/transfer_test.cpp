// Attachment downloads and uploads through the built executable over a link that
// behaves like a slow one: bodies trickle, pause, stop or break off. A transfer is
// bounded by a pause of TAVIX_HTTP_TIMEOUT, never by its length; an upload streams the
// file from disk; an interrupted or failed multipart upload aborts its session.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/slow_link.h"
#include "support/guard.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LinkExchange;
using testing::SlowLink;

constexpr const char* kIssueUUID = "0b6c1a55-8f0e-4c57-9f3e-2a41d3c2b7e1";
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct Ran {
  int code = -1;
  std::string out, err;
};

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
  }

  std::vector<std::string> env(const std::string& timeout) {
    return {"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TAVIX_SERVER_URL=" + link.URL(), "TAVIX_WORKSPACE_ID=ws-1",
            "TAVIX_TOKEN=tavix_pat_user", "TAVIX_HTTP_TIMEOUT=" + timeout};
  }

  Ran tavix(std::vector<std::string> args, const std::string& timeout = "1s") {
    ProcessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = std::move(args);
    spec.env = env(timeout);
    spec.dir = work;
    spec.timeout = testsupport::Guard(std::chrono::seconds(120));
    auto r = RunProcess(Context::Background(), spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->exitCode, r->out, r->err};
  }

  // A sparse file of `size` bytes in the working directory.
  std::string sparseFile(const std::string& name, std::uint64_t size) {
    std::string path = JoinPath(work, name);
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }

  // The attachment record of `attachment download`, pointing at /files/<id>.
  void serveRecord(const std::string& id, std::uint64_t size) {
    link.On("GET", "/api/attachments/" + id, [id, size](LinkExchange& ex) {
      ex.ReplyJSON(200, {{"id", id}, {"download_url", "/files/" + id}, {"filename", id + ".bin"}, {"size_bytes", size}});
    });
  }

  // The routes of `issue attachment replace TAV-1 old --file ...` up to its upload.
  void serveReplace() {
    link.On("GET", "/api/issues/*", [](LinkExchange& ex) {
      ex.ReplyJSON(200, {{"id", kIssueUUID}, {"identifier", "TAV-1"}, {"description", ""}});
    });
    link.On("GET", "/api/attachments/old", [](LinkExchange& ex) {
      ex.ReplyJSON(200, {{"id", "old"}, {"url", "https://f/old"}, {"filename", "old.bin"}, {"issue_id", kIssueUUID}});
    });
    link.On("DELETE", "/api/attachments/old", [](LinkExchange& ex) { ex.ReplyJSON(200, Json::object()); });
  }

  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }

  std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::TempHome home;
  std::string work;
  SlowLink link;
};

// 3 s of body in ten pieces 300 ms apart: three times the old one-second budget, yet
// never a pause of the one-second idle bound.
TEST_F(TransferTest, ATrickledDownloadOutlastsTheOldBudget) {
  const std::size_t piece = 64 * kKiB, pieces = 10;
  serveRecord("a1", piece * pieces);
  const std::string body = pattern(piece * pieces);
  link.On("GET", "/files/a1", [body, piece](LinkExchange& ex) {
    if (!ex.BeginBody(body.size())) return;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (!ex.Send(std::string_view(body).substr(at, piece))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the link's pace
    }
  });
  MkdirAll(JoinPath(work, "downloads"), 0755);
  Ran r = tavix({"attachment", "download", "a1", "-o", "downloads/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(JoinPath(work, "downloads", "a1.bin")).value_or(""), body);
  // The size is the byte count, as an integer.
  EXPECT_THAT(r.out, HasSubstr("\"size\": " + std::to_string(body.size()) + "\n"));
  // Standard error is no terminal here: no progress line.
  EXPECT_EQ(r.err, "Downloaded: " + JoinPath(work, "downloads", "a1.bin") + "\n");
}

// With standard error on a terminal (script(1) gives the command one), the download
// shows its progress there: the file's name, the bytes of the total, and a rate.
TEST_F(TransferTest, OnATerminalADownloadShowsItsProgress) {
  auto script = LookPath("script");
  if (!script) GTEST_SKIP() << "script (util-linux) is not installed";
  const std::size_t piece = 64 * kKiB, pieces = 4;
  serveRecord("a2", piece * pieces);
  const std::string body = pattern(piece * pieces);
  link.On("GET", "/files/a2", [body, piece](LinkExchange& ex) {
    if (!ex.BeginBody(body.size())) return;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (!ex.Send(std::string_view(body).substr(at, piece))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the link's pace
    }
  });
  ProcessSpec spec;
  spec.program = *script;
  MkdirAll(JoinPath(work, "downloads"), 0755);
  spec.args = {"-qec", "'" + std::string(TAVIX_BINARY) + "' attachment download a2 -o downloads/", "/dev/null"};
  spec.env = env("1s");
  spec.dir = work;
  spec.timeout = testsupport::Guard(std::chrono::seconds(120));
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << r->out << r->err;
  EXPECT_EQ(ReadFile(JoinPath(work, "downloads", "a2.bin")).value_or(""), body);
  EXPECT_THAT(r->out, HasSubstr("a2.bin  ")) << r->out;
  EXPECT_THAT(r->out, HasSubstr(" / 256.0 KiB  ")) << r->out;
  EXPECT_THAT(r->out, HasSubstr("/s\x1b[K")) << r->out;
}

TEST_F(TransferTest, AStalledOrCutDownloadSaysHowFarItGotAndLeavesNoFile) {
  struct Case {
    const char* name;
    bool cut;  // the connection closes; otherwise it stays open, silent
    const char* says;
  } cases[] = {
      {"stalled", false, "The download stalled: no data moved for 1s after 97.7 KiB of 1.0 MiB (100000 bytes)."},
      {"cut", true, "The download was cut off after 97.7 KiB of 1.0 MiB (100000 bytes): the connection ended"},
  };
  MkdirAll(JoinPath(work, "downloads"), 0755);
  serveRecord("a2", kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.On("GET", "/files/a2", [&](LinkExchange& ex) {
      if (!ex.BeginBody(kMiB) || !ex.Send(pattern(100000))) return;
      if (!c.cut) ex.HoldUntilPeerCloses();
    });
    Ran r = tavix({"attachment", "download", "a2", "-o", "downloads"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(filesIn(JoinPath(work, "downloads")), ::testing::IsEmpty());
  }
}

TEST_F(TransferTest, AMissingOutputDirectoryIsRefusedBeforeAnyRequest) {
  serveRecord("a3", 5);
  link.On("GET", "/files/a3", [](LinkExchange& ex) { ex.Reply(200, "hello", "text/plain"); });
  Ran r = tavix({"attachment", "download", "a3", "-o", "downloads/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "output directory \"downloads/\" does not exist (it is not created; create it first)\n");
  EXPECT_THAT(link.Seen(), ::testing::IsEmpty());
  EXPECT_FALSE(PathExists(JoinPath(work, "downloads")));
}

// The file name comes from whoever attached the file: it never replaces a file that
// is there (unless --clobber says so), nor makes a hidden one.
TEST_F(TransferTest, ADownloadNeverReplacesAFileUnasked) {
  struct Case {
    std::string name, serverName;
    std::vector<std::string> extra;
    int code;
    std::string written;    // the file the download wrote, "" for none
    std::string errPrefix;  // of standard error
  };
  const std::vector<Case> cases = {
      {"existing file", "big.bin", {}, 1, "",
       "\"" + JoinPath(work, "big.bin") + "\" already exists; not replaced (pass --clobber to replace it)\n"},
      {"existing file with --clobber", "big.bin", {"--clobber"}, 0, "big.bin", "Downloaded: "},
      {"dotfile", ".profile", {}, 0, "profile", "Downloaded: " + JoinPath(work, "profile")},
      {"dots only", "...", {}, 0, "d1", "Downloaded: " + JoinPath(work, "d1")},
  };
  link.On("GET", "/files/d1", [](LinkExchange& ex) { ex.Reply(200, "from server", "application/octet-stream"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* mine : {"big.bin", ".profile"}) {
      std::ofstream(JoinPath(work, mine), std::ios::trunc) << "mine";
    }
    fs::remove(JoinPath(work, "profile"));
    fs::remove(JoinPath(work, "d1"));
    link.On("GET", "/api/attachments/d1", [c](LinkExchange& ex) {
      ex.ReplyJSON(200, {{"id", "d1"}, {"download_url", "/files/d1"}, {"filename", c.serverName}});
    });
    const auto fetches = [this] {
      auto seen = link.Seen();
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "GET /files/d1"));
    };
    const std::size_t fetchedBefore = fetches();
    std::vector<std::string> args = {"attachment", "download", "d1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = tavix(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix);
    EXPECT_EQ(ReadFile(JoinPath(work, ".profile")).value_or(""), "mine");
    EXPECT_EQ(ReadFile(JoinPath(work, "big.bin")).value_or(""), c.written == "big.bin" ? "from server" : "mine");
    if (!c.written.empty()) {
      EXPECT_EQ(ReadFile(JoinPath(work, c.written)).value_or(""), "from server");
    }
    // A refusal is said before the file is fetched.
    EXPECT_EQ(fetches() - fetchedBefore, c.written.empty() ? 0u : 1u);
  }
  // Nothing but the files above was left behind (no partial file).
  auto names = filesIn(work);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre(".profile", "big.bin", "d1"));
}

// The server without direct uploads takes the file as a form; its reader takes 64 KiB
// every 50 ms, so 6 MiB take about 5 s: beyond the old three-second budget.
TEST_F(TransferTest, ASlowlyReadUploadOutlastsTheOldBudget) {
  serveReplace();
  link.On("POST", "/api/attachments/upload/initiate", [](LinkExchange& ex) {
    ex.Body();
    ex.Reply(501, "direct upload not offered", "text/plain");
  });
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  link.On("POST", "/api/upload-file", [received](LinkExchange& ex) {
    if (!ex.DrainBody(64 * kKiB, std::chrono::milliseconds(50))) return;
    *received = ex.got;
    ex.ReplyJSON(200, {{"id", "new"}, {"url", "https://f/new"}});
  });
  sparseFile("new.bin", 6 * kMiB);
  Ran r = tavix({"issue", "attachment", "replace", "TAV-1", "old", "--file", "new.bin"}, "3s");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Uploaded new.bin (new attachment ID: new)"));
  EXPECT_GT(received->load(), 6 * kMiB);  // the file and the form around it
}

// A post that carries uploaded files is sent after them, with a budget of its own:
// each of five uploads is answered 2 s after its file arrived, so they take at least
// 10 s, beyond the nine-second budget (a four-second HTTP time-out and its grace) of
// the requests the command sent before them; no single request comes near its bound.
TEST_F(TransferTest, APostAfterSlowUploadsHasABudgetOfItsOwn) {
  struct Case {
    std::string name;
    std::vector<std::string> verb;
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {"comment", {"issue", "comment", "add", "TAV-12"}, "POST", "/api/issues/" + std::string(kIssueUUID) + "/comments"},
      {"channel message", {"channel", "message", "send", "ch-1"}, "POST", "/api/channels/ch-1/messages"},
  };
  serveReplace();
  link.On("POST", "/api/attachments/upload/initiate", [](LinkExchange& ex) {
    ex.Body();
    ex.Reply(501, "direct upload not offered", "text/plain");
  });
  auto uploads = std::make_shared<std::atomic<int>>(0);
  link.On("POST", "/api/upload-file", [uploads](LinkExchange& ex) {
    if (!ex.DrainBody()) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the server's pace
    ex.ReplyJSON(200, {{"id", "att-" + std::to_string(++*uploads)}, {"url", "https://f/att"}});
  });
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back("part" + std::to_string(i) + ".bin");
    sparseFile(files.back(), 4 * kKiB);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link.On(c.method, c.path, [](LinkExchange& ex) {
      ex.Body();
      ex.ReplyJSON(201, {{"id", "posted-1"}});
    });
    std::vector<std::string> args = c.verb;
    args.insert(args.end(), {"--content", "see"});
    for (const auto& f : files) args.insert(args.end(), {"--attachment", f});
    const int before = uploads->load();
    Ran r = tavix(args, "4s");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(uploads->load() - before, 5);
    EXPECT_THAT(r.out, HasSubstr("posted-1"));
    ASSERT_EQ(link.BodiesOf(c.method + " " + c.path).size(), 1u);
    EXPECT_THAT(link.BodiesOf(c.method + " " + c.path).back(), HasSubstr("\"attachment_ids\":[\"att-"));
  }
}

// When the post itself fails after the upload, the user learns that the file is on
// the server (its id) and that nothing was posted; the exit status is the failure's.
TEST_F(TransferTest, AFailedPostAfterAnUploadSaysTheFileWentUpAndThePostDidNot) {
  serveReplace();
  link.On("POST", "/api/attachments/upload/initiate", [](LinkExchange& ex) {
    ex.Body();
    ex.Reply(501, "direct upload not offered", "text/plain");
  });
  link.On("POST", "/api/upload-file", [](LinkExchange& ex) {
    if (!ex.DrainBody()) return;
    ex.ReplyJSON(200, {{"id", "att-9"}, {"url", "https://f/att-9"}});
  });
  link.On("POST", "/api/issues/" + std::string(kIssueUUID) + "/comments",
          [](LinkExchange& ex) { ex.HoldUntilPeerCloses(); });
  link.On("POST", "/api/channels/ch-1/messages", [](LinkExchange& ex) {
    ex.Body();
    ex.Reply(500, "boom", "text/plain");
  });
  sparseFile("small.bin", 4 * kKiB);
  Ran comment = tavix({"issue", "comment", "add", "TAV-12", "--content", "see", "--attachment", "small.bin"});
  EXPECT_EQ(comment.code, 2) << comment.err;
  EXPECT_THAT(comment.err, HasSubstr("Uploaded small.bin\n"));
  EXPECT_THAT(comment.err, HasSubstr("Request timed out"));
  EXPECT_THAT(comment.err,
              HasSubstr("The comment was not posted; the file was uploaded already (attachment ID: att-9)."));
  Ran message = tavix({"channel", "message", "send", "ch-1", "--content", "see", "--attachment", "small.bin"});
  EXPECT_NE(message.code, 0);
  EXPECT_THAT(message.err,
              HasSubstr("The message was not posted; the file was uploaded already (attachment ID: att-9)."));
}

TEST_F(TransferTest, AStalledUploadSaysSo) {
  link.On("POST", "/api/upload-file", [](LinkExchange& ex) { ex.StopReadingUntilPeerCloses(); });
  sparseFile("big.bin", 32 * kMiB);
  Ran r = tavix({"attachment", "upload", "big.bin", "--task", "t1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("The upload stalled: no data moved for 1s after "));
  EXPECT_THAT(r.err, HasSubstr(" of 32.0 MiB ("));
}

// The peak memory of the uploading process, read from /proc while the server holds
// the answer back, for a small file and for a large one: the large one must not cost
// more than a little (the file is streamed, not held).
TEST_F(TransferTest, AnUploadsMemoryStaysFlatInTheFilesSize) {
  // Shared with the link's thread, which may outlive a failed check here.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool bodyRead = false, measured = false;
  };
  auto gate = std::make_shared<Gate>();
  link.On("POST", "/api/upload-file", [gate](LinkExchange& ex) {
    ex.DrainBody();
    std::unique_lock lk(gate->mu);
    gate->bodyRead = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, testsupport::Guard(std::chrono::seconds(60)), [&] { return gate->measured; });
    lk.unlock();
    ex.ReplyJSON(200, {{"id", "u1"}, {"url", "https://f/u1"}, {"markdown_url", "https://f/md/u1"}});
  });
  auto peakOf = [&](std::uint64_t size) -> long {
    {
      std::lock_guard lk(gate->mu);
      gate->bodyRead = gate->measured = false;
    }
    sparseFile("big.bin", size);
    SubprocessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = {"attachment", "upload", "big.bin", "--task", "t1"};
    spec.env = env("30s");
    spec.dir = work;
    auto child = Subprocess::Start(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (!child) return -1;
    long kib = -1;
    {
      std::unique_lock lk(gate->mu);
      EXPECT_TRUE(gate->cv.wait_for(lk, testsupport::Guard(std::chrono::seconds(60)), [&] { return gate->bodyRead; }));
      kib = testsupport::StatusKiB(child->Pid(), "VmHWM");
      gate->measured = true;
      gate->cv.notify_all();
    }
    auto st = child->Wait(Context::Background());
    EXPECT_TRUE(st && st->Success());
    return kib;
  };
  const long small = peakOf(1 * kMiB);
  const long large = peakOf(256 * kMiB);
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large - small, 32 * 1024) << "peak " << small << " KiB for 1 MiB, " << large << " KiB for 256 MiB";
}

// A multipart upload whose part does not get through: interrupted by the user (the
// part held), or failed (the part refused). Either way the session is aborted, and the
// command ends as interrupted (130) or with the failure's code; the same for the
// commands that upload their --attachment files.
TEST_F(TransferTest, AnInterruptedOrFailedMultipartUploadAbortsItsSession) {
  serveReplace();
  link.On("POST", "/api/attachments/upload/multipart/initiate", [&](LinkExchange& ex) {
    ex.Body();
    ex.ReplyJSON(200, {{"session_id", "s1"}, {"part_size_bytes", 16 * kMiB}, {"part_count", 4}});
  });
  link.On("POST", "/api/attachments/upload/multipart/sign-parts", [&](LinkExchange& ex) {
    ex.Body();
    ex.ReplyJSON(200, {{"parts", {{{"part_number", 1}, {"upload_url", link.URL() + "/parts/1"}}}}});
  });
  link.On("POST", "/api/attachments/upload/multipart/abort", [](LinkExchange& ex) {
    ex.Body();
    ex.ReplyJSON(200, Json::object());
  });
  sparseFile("big.bin", 64 * kMiB);
  const std::vector<std::string> replace = {"issue", "attachment", "replace", "TAV-1", "old", "--file", "big.bin"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool interrupt;
    int code;
    const char* says;
  } cases[] = {
      {"interrupted", replace, true, 130, "interrupted\n"},
      {"part refused", replace, false, 1, "multipart upload part returned 500"},
      {"comment interrupted",
       {"issue", "comment", "add", "TAV-1", "--content", "see file", "--attachment", "big.bin"},
       true, 130, "interrupted\n"},
      {"channel message interrupted",
       {"channel", "message", "send", "ch-1", "--content", "see file", "--attachment", "big.bin"},
       true, 130, "interrupted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.On("PUT", "/parts/1", [&](LinkExchange& ex) {
      if (c.interrupt) {
        ex.HoldUntilPeerCloses();
        return;
      }
      ex.DrainBody();
      ex.Reply(500, "no room", "text/plain");
    });
    std::size_t abortsBefore = link.BodiesOf("POST /api/attachments/upload/multipart/abort").size();
    const auto seen = link.Seen();
    const std::size_t partsBefore = std::count(seen.begin(), seen.end(), "PUT /parts/1");
    SubprocessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = c.args;
    spec.env = env("30s");
    spec.dir = work;
    auto child = Subprocess::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    if (c.interrupt) {
      ASSERT_TRUE(link.WaitFor("PUT /parts/1", partsBefore + 1));
      ASSERT_FALSE(child->SignalGroup(SIGINT));
    }
    std::string err;
    char buf[4096];
    for (;;) {
      auto n = child->ReadStderr(Context::Background(), buf, sizeof buf);
      if (!n || *n == 0) break;
      err.append(buf, *n);
    }
    auto st = child->Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exitCode, c.code) << err;
    EXPECT_THAT(err, HasSubstr(c.says));
    auto aborts = link.BodiesOf("POST /api/attachments/upload/multipart/abort");
    ASSERT_EQ(aborts.size(), abortsBefore + 1) << err;
    EXPECT_EQ(Json::parse(aborts.back()), Json({{"session_id", "s1"}}));
    EXPECT_THAT(link.Seen(), Not(::testing::Contains("DELETE /api/attachments/old")));
  }
}

// By hand, not in CI: 100 MiB each way at about 1 MB/s (some 100 s apiece) through the
// default idle bound, with the peak memory of each printed.
//   test_cli --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_HundredMebibytes*'
TEST_F(TransferTest, DISABLED_HundredMebibytesEachWayAtOneMegabytePerSecond) {
  const std::size_t size = 100 * kMiB, piece = 100 * 1000;
  auto hwm = [](pid_t pid) {
    const long kib = testsupport::StatusKiB(pid, "VmHWM");
    return kib < 0 ? std::string("?") : std::to_string(kib) + " kB";
  };
  std::mutex mu;
  pid_t pid = 0;
  std::string downPeak, upPeak;
  serveRecord("big", size);
  const std::string chunk = pattern(piece);
  link.On("GET", "/files/big", [&](LinkExchange& ex) {
    if (!ex.BeginBody(size)) return;
    for (std::size_t sent = 0; sent < size; sent += piece) {
      if (!ex.Send(std::string_view(chunk).substr(0, std::min(piece, size - sent)))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 1 MB/s
    }
    std::lock_guard lk(mu);
    downPeak = hwm(pid);
  });
  link.On("POST", "/api/upload-file", [&](LinkExchange& ex) {
    ex.DrainBody(piece, std::chrono::milliseconds(100));
    {
      std::lock_guard lk(mu);
      upPeak = hwm(pid);
    }
    ex.ReplyJSON(200, {{"id", "u1"}, {"url", "https://f/u1"}, {"markdown_url", "https://f/md/u1"}});
  });
  MkdirAll(JoinPath(work, "downloads"), 0755);
  sparseFile("big.bin", size);
  for (auto args : {std::vector<std::string>{"attachment", "download", "big", "-o", "downloads"},
                    std::vector<std::string>{"attachment", "upload", "big.bin", "--task", "t1"}}) {
    SubprocessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = args;
    std::vector<std::string> e = env("60s");
    e.erase(e.end() - 1);  // the default idle bound
    spec.env = e;
    spec.dir = work;
    const auto start = std::chrono::steady_clock::now();
    auto child = Subprocess::Start(spec);
    ASSERT_TRUE(child);
    {
      std::lock_guard lk(mu);
      pid = child->Pid();
    }
    auto st = child->Wait(Context::Background());
    ASSERT_TRUE(st && st->Success()) << args[1];
    std::printf("%s: %.0f s\n", args[1].c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("peak memory: download %s, upload %s\n", downPeak.c_str(), upPeak.c_str());
}

}  // namespace
}  // namespace tavix::cli
