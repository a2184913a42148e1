// What a transfer shows while it runs and when it fails part of the way, and how long
// it may pause.
#include <sstream>

#include <gmock/gmock.h>

#include "cli/errors.h"
#include "cli/transfer.h"
#include "net/transport_error.h"

namespace tavix::cli {
namespace {

using ::testing::HasSubstr;

// A bare number means seconds, so "90" is 90s. Empty, unreadable, negative and zero values all
// fall back to 60s, so zero does not switch the limit off.
TEST(TransferIdle, IsTheHTTPTimeoutWhenSetElseAMinute) {
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"", std::chrono::seconds(60)},     {"1s", std::chrono::seconds(1)},   {"90", std::chrono::seconds(90)},
      {"2m", std::chrono::minutes(2)},    {"abc", std::chrono::seconds(60)}, {"-5s", std::chrono::seconds(60)},
      {"0", std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    Env env = Env::FromList({std::string("TAVIX_HTTP_TIMEOUT=") + c.value});
    EXPECT_EQ(transferIdleTimeout(env), c.want) << c.value;
  }
}

TEST(ProgressLine, DrawsOnATerminalOnlyAndEndsItsLine) {
  std::ostringstream term;
  {
    // The inner scope matters: nothing calls Finish, so the newline checked below comes from the
    // line's destructor, and the text must be taken after it.
    ProgressLine line(&term, "report.pdf", 10 * 1024 * 1024);
    line.Update(3 * 1024 * 1024);
  }
  const std::string shown = term.str();
  // The leading return lets each update overwrite the one before, and the escape after the rate
  // clears what a longer earlier line left behind.
  EXPECT_THAT(shown, ::testing::StartsWith("\rreport.pdf  3.0 MiB / 10.0 MiB  "));
  EXPECT_THAT(shown, HasSubstr("/s\x1b[K"));
  EXPECT_EQ(shown.back(), '\n');

  // Without a terminal nothing at all, yet the count is kept for a failure's message.
  ProgressLine quiet(nullptr, "report.pdf");
  // The byte count goes up although there is no stream to draw on.
  quiet.Update(42);
  quiet.Finish();
  EXPECT_EQ(quiet.Done(), 42u);

  // 1536 bytes are 1536 / 1024 = 1.5 KiB, and over 2 seconds they make 768 B/s. Without a total,
  // the "/ total" part is left out.
  EXPECT_EQ(ProgressLine::Text("x", 1536, std::nullopt, std::chrono::seconds(2)), "x  1.5 KiB  768 B/s");
}

TEST(TransferFailure, SaysWhetherItStalledOrWasCutAndHowFar) {
  // Three failures that must read differently: a transfer that went silent, one whose connection
  // ended, and one that never connected.
  Error stall = wrapTransport("GET", "http://h/files/1",
                              net::TransportError::Stall("Get", "http://h/files/1", "no data for 1s (transfer stalled)"));
  Error reset = wrapTransport(
      "PUT", "http://h/p", MakeError<net::TransportError>(net::TransportCategory::kOther, "Put", "http://h/p", "EOF"));
  Error refused = wrapTransport("GET", "http://h/",
                                MakeError<net::TransportError>(net::TransportCategory::kRefused, "Get", "http://h/",
                                                               "connection refused"));
  // The amounts are rounded for reading, with exact bytes beside them: 100000 / 1024 = 97.66 gives
  // 97.7 KiB. An unknown total drops the "of" part.
  struct Case {
    const char* name;
    Error err;
    TransferWay way;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::string english, chinese;
  } cases[] = {
      {"stalled download", stall, TransferWay::kDownload, 100000, 1048576,
       "The download stalled: no data moved for 1s after 97.7 KiB of 1.0 MiB (100000 bytes). Check your network "
       "connection and try again; TAVIX_HTTP_TIMEOUT sets how long a transfer may pause (60s by default).",
       "下载停滞：已传输 97.7 KiB / 1.0 MiB（100000 字节）后 1s 内没有数据传输。"},
      {"cut upload", reset, TransferWay::kUpload, 2048, std::nullopt,
       "The upload was cut off after 2.0 KiB (2048 bytes): the connection ended before the transfer was complete. "
       "Check your network connection and try again.",
       "上传中断：已传输 2.0 KiB（2048 字节）后连接被关闭"},
      // Nothing got through: the ordinary sentence of the failure.
      {"refused", refused, TransferWay::kDownload, 0, std::nullopt,
       "Could not connect to the Tavix server. Make sure the server address is correct and reachable.\n"
       "Server: http://h",
       "无法连接到 Tavix 服务器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The progress made so far decides the wording: with done at 0 the refused case keeps its
    // ordinary sentence.
    Error err = transferFailure(c.err, c.way, c.done, c.total, std::chrono::seconds(1));
    EXPECT_EQ(userMessage(err, LangEN), c.english);
    EXPECT_THAT(userMessage(err, LangZH), HasSubstr(c.chinese));
    // The new wording must not change the exit code, which scripts may rely on to recognise a
    // network failure.
    EXPECT_EQ(ExitCodeFor(err), ExitNetwork);
  }
  // 130 is the shell convention for an interrupt: 128 plus signal number 2.
  EXPECT_EQ(ExitCodeFor(ErrInterrupted), 130);
}

}  // namespace
}  // namespace tavix::cli
