#include "tui/inline_region.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>

namespace tavix::tui {
namespace {

// Records what it is given; can fail the n-th write after taking `take` bytes of it.
class RecordingWriter final : public Writer {
 public:
  WriteResult Write(std::string_view b) override {
    ++writes;
    if (failAt && writes == *failAt) {
      std::size_t n = std::min(take, b.size());
      out.append(b.substr(0, n));
      return {n, NewError("disk on fire")};
    }
    if (stall) return {0, Error()};
    out.append(b);
    return {b.size(), Error()};
  }
  std::string out;
  int writes = 0;
  std::optional<int> failAt;
  std::size_t take = 0;
  bool stall = false;
};

const std::string kScroll3 = "\x1b" "D\x1b" "D\x1b" "D\x1b" "D\x1b" "D\x1b[5A";

TEST(InlineRegion, ExactBytesOfReserveDrawAndClose) {
  RecordingWriter w;
  auto region = localDiscussionInlineRegion::create(&w, 3);
  ASSERT_TRUE(region) << region.error().Message();
  // Scrolled first (five rows: the two between, the three of the region), then saved,
  // so the saved position still points at the cursor's line on the last rows.
  EXPECT_EQ(w.out, kScroll3 + "\x1b[s" + "\r\n\x1b[2B" + "\x1b[3L");
  w.out.clear();
  ASSERT_FALSE((*region)->render({"line 1", "line 2"}));
  EXPECT_EQ(w.out, "\x1b[u\r\n\x1b[2B\r\x1b[2Kline 1\r\n\r\x1b[2Kline 2\r\n\r\x1b[2K\x1b[u");
  w.out.clear();
  ASSERT_FALSE((*region)->close());
  EXPECT_EQ(w.out, "\x1b[u\r\n\x1b[2B\x1b[3M\x1b[u");
}

// After the first drawing only the rows that changed are written (moving down to each
// from the region's first row); nothing when none did; every row again after a new
// reservation.
TEST(InlineRegion, LaterDrawingsWriteOnlyTheRowsThatChanged) {
  RecordingWriter w;
  auto region = localDiscussionInlineRegion::create(&w, 4);
  ASSERT_TRUE(region);
  ASSERT_FALSE((*region)->render({"title", "> one", "  two", "help"}));
  struct Step {
    std::vector<std::string> lines;
    std::string written;
  } steps[] = {
      {{"title", "  one", "> two", "help"}, "\x1b[u\r\n\x1b[2B\x1b[1B\r\x1b[2K  one\x1b[1B\r\x1b[2K> two\x1b[u"},
      {{"title", "  one", "> two", "help"}, ""},
      {{"title", "  one", "> two"}, "\x1b[u\r\n\x1b[2B\x1b[3B\r\x1b[2K\x1b[u"},
      {{"Title", "  one", "> two"}, "\x1b[u\r\n\x1b[2B\r\x1b[2KTitle\x1b[u"},
  };
  for (const Step& st : steps) {
    w.out.clear();
    ASSERT_FALSE((*region)->render(st.lines));
    EXPECT_EQ(w.out, st.written);
  }
  ASSERT_FALSE((*region)->reserveAgain(2, false));
  w.out.clear();
  ASSERT_FALSE((*region)->render({"a", "b"}));
  EXPECT_EQ(w.out, "\x1b[u\r\n\x1b[2B\r\x1b[2Ka\r\n\r\x1b[2Kb\x1b[u");
}

// After a resize the region clears from the cursor's row (or the one after it) down,
// where the old drawing may have been moved to, and is reserved afresh from the
// cursor at the new height; what follows draws and deletes that many rows.
TEST(InlineRegion, ReservedAgainAtANewHeight) {
  RecordingWriter w;
  auto region = localDiscussionInlineRegion::create(&w, 3);
  ASSERT_TRUE(region);
  w.out.clear();
  ASSERT_FALSE((*region)->reserveAgain(3, false));
  EXPECT_EQ(w.out, "\x1b[s\r\n\x1b[J\x1b[u" + kScroll3 + "\x1b[s\r\n\x1b[2B\x1b[3L");
  w.out.clear();
  ASSERT_FALSE((*region)->reserveAgain(1, true));
  EXPECT_EQ(w.out, "\r\x1b[J" "\x1b" "D\x1b" "D\x1b" "D\x1b[3A" "\x1b[s\r\n\x1b[2B\x1b[1L");
  EXPECT_EQ((*region)->rows(), 1);
  w.out.clear();
  ASSERT_FALSE((*region)->render({"only"}));
  EXPECT_EQ(w.out, "\x1b[u\r\n\x1b[2B\r\x1b[2Konly\x1b[u");
  EXPECT_FALSE((*region)->reserveAgain(0, true).Message().empty());
  ASSERT_FALSE((*region)->close());
  EXPECT_TRUE(w.out.find("\x1b[1M") != std::string::npos);
  EXPECT_TRUE(Is((*region)->reserveAgain(2, false), ErrClosedPipe));
}

TEST(InlineRegion, RefusalsWriteNothing) {
  RecordingWriter w;
  EXPECT_EQ(localDiscussionInlineRegion::create(nullptr, 2).error().Message(),
            "inline terminal region output is unavailable");
  EXPECT_EQ(localDiscussionInlineRegion::create(&w, 0).error().Message(),
            "inline terminal region height must be positive");
  auto region = localDiscussionInlineRegion::create(&w, 3);
  ASSERT_TRUE(region);
  w.out.clear();
  EXPECT_EQ((*region)->render({"a", "b", "c", "d"}).Message(), "inline terminal region has 3 lines but render requires 4");
  EXPECT_EQ((*region)->render({"a\nb"}).Message(), "inline terminal region lines cannot contain line breaks");
  EXPECT_EQ(w.out, "");
  ASSERT_FALSE((*region)->close());
  w.out.clear();
  EXPECT_EQ((*region)->render({"a"}), ErrClosedPipe);
  EXPECT_EQ((*region)->writer().Write("x").err, ErrClosedPipe);
  EXPECT_FALSE((*region)->close());  // the first outcome again
  EXPECT_EQ(w.out, "");
}

TEST(InlineRegion, FailedReserveCleansUpAsFarAsItGot) {
  struct Case {
    int failAt;  // 1 scroll, 2 save, 3 position, 4 insert
    std::size_t take;
    std::string message;
    std::string cleanup;  // written after the failed write
  };
  RecordingWriter probe;
  auto r = localDiscussionInlineRegion::create(&probe, 3);
  const std::string closeSeq = (*r)->closeSequence();
  const std::vector<Case> cases = {
      {2, 3, "save cursor for inline terminal region: disk on fire", "\x1b[u"},
      {2, 1, "save cursor for inline terminal region: disk on fire", ""},
      {3, 0, "position inline terminal region: disk on fire", "\x1b[u"},
      {4, 4, "insert inline terminal region: disk on fire", closeSeq},
      {4, 2, "insert inline terminal region: disk on fire", "\x1b[u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt * 100 + static_cast<int>(c.take));
    RecordingWriter w;
    w.failAt = c.failAt;
    w.take = c.take;
    auto region = localDiscussionInlineRegion::create(&w, 3);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().Message(), c.message);
    std::string before;
    // Everything up to the failed write, then the clean-up.
    RecordingWriter full;
    (void)localDiscussionInlineRegion::create(&full, 3);
    const std::vector<std::string> steps = {kScroll3, "\x1b[s", "\r\n\x1b[2B", "\x1b[3L"};
    for (int i = 0; i < c.failAt - 1; ++i) before += steps[static_cast<std::size_t>(i)];
    before += steps[static_cast<std::size_t>(c.failAt - 1)].substr(0, c.take);
    EXPECT_EQ(w.out, before + c.cleanup);
  }
}

TEST(InlineRegion, SequenceWriteEndsOnAStalledOutput) {
  RecordingWriter w;
  w.stall = true;
  WriteResult r = writeTerminalSequence(w, "abc");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrShortWrite);
}

TEST(InlineRegion, WizardRowCountFollowsTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FdWriter out(slave);
  for (auto [rows, want] : std::vector<std::pair<int, int>>{{30, 27}, {3, 1}}) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = 80;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(localDiscussionIssueInlineRegionLineCount(&out), want);
  }
  RecordingWriter noFd;
  EXPECT_EQ(localDiscussionIssueInlineRegionLineCount(&noFd), 21);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter pipeOut(fds[1]);
  EXPECT_EQ(localDiscussionIssueInlineRegionLineCount(&pipeOut), 21);
  for (int fd : {master, slave, fds[0], fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace tavix::tui
