/*
 * Reserves a block of rows below the cursor's line, redraws it in place and deletes it again on
 * close, all by escape sequences. A saved cursor position is the anchor: creation scrolls room
 * free, saves the cursor and inserts blank lines, and drawing and closing start from that position
 * and return to it. Drawing, reserving again, closing and the pass-through writer share one mutex
 * and the closed flag, so their output does not interleave and is refused after closing.
 */
#include "tui/inline_region.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavix::tui {

// Index moves the cursor down and scrolls at the screen's bottom, so going down and back up leaves
// free rows below the same text line. For 5 rows that is 7 down, then 7 up.
std::string localDiscussionInlineRegion::scrollSequence(int rows) {
  // The two rows between the cursor's line and the region, then the region itself.
  int down = rows + 2;
  std::string s;
  for (int i = 0; i < down; ++i) s += "\x1b" "D";
  s += fmt::format("\x1b[{}A", down);
  return s;
}

Result<std::unique_ptr<localDiscussionInlineRegion>> localDiscussionInlineRegion::create(Writer* output, int rows) {
  if (!output) return Fail(NewError("inline terminal region output is unavailable"));
  if (rows <= 0) return Fail(NewError("inline terminal region height must be positive"));
  std::unique_ptr<localDiscussionInlineRegion> region(new localDiscussionInlineRegion(output, rows));
  auto cleanup = [&](std::string_view seq) {
    return wrapLocalDiscussionInlineRegionCleanupError(writeTerminalSequence(*output, seq).err);
  };
  if (WriteResult r = writeTerminalSequence(*output, scrollSequence(rows)); r.err) {
    return Fail(Wrap(r.err, "scroll inline terminal region"));
  }
  std::string save = saveSequence();
  if (WriteResult r = writeTerminalSequence(*output, save); r.err) {
    // Restoring makes sense only if the save went out whole; after a partial write there may be no
    // saved position to return to.
    Error clean = r.n == save.size() ? cleanup(restoreSequence()) : Error();
    return Fail(Join({Wrap(r.err, "save cursor for inline terminal region"), clean}));
  }
  if (WriteResult r = writeTerminalSequence(*output, toRegionSequence()); r.err) {
    return Fail(Join({Wrap(r.err, "position inline terminal region"), cleanup(restoreSequence())}));
  }
  std::string insert = fmt::format("\x1b[{}L", rows);
  if (WriteResult r = writeTerminalSequence(*output, insert); r.err) {
    // Lines are deleted only if the insert was fully written; otherwise the delete would remove
    // rows that were never added.
    std::string seq = r.n == insert.size() ? region->closeSequence() : restoreSequence();
    return Fail(Join({Wrap(r.err, "insert inline terminal region"), cleanup(seq)}));
  }
  return region;
}

std::string localDiscussionInlineRegion::closeSequence() const {
  return restoreSequence() + toRegionSequence() + fmt::format("\x1b[{}M", rows_.load()) + restoreSequence();
}

Error localDiscussionInlineRegion::render(const std::vector<std::string>& lines) {
  int rows = rows_.load();
  if (lines.size() > static_cast<std::size_t>(rows)) {
    return Errorf("inline terminal region has {} lines but render requires {}", rows, lines.size());
  }
  for (const auto& l : lines) {
    if (l.find_first_of("\r\n") != std::string::npos) {
      return NewError("inline terminal region lines cannot contain line breaks");
    }
  }
  // Rows beyond the given lines stay empty strings, so a shorter drawing blanks what stood there
  // before.
  std::vector<std::string> want(static_cast<std::size_t>(rows));
  std::copy(lines.begin(), lines.end(), want.begin());
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosedPipe;
  std::string text;
  if (!drawn_ || drawn_->size() != want.size()) {
    text = restoreSequence() + toRegionSequence();
    for (int i = 0; i < rows; ++i) {
      text += "\r\x1b[2K" + want[static_cast<std::size_t>(i)];
      if (i + 1 < rows) text += "\r\n";
    }
  } else {
    // Only the rows that changed: a key in the wizard changes a row or two of it.
    std::size_t at = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i] == (*drawn_)[i]) continue;
      if (text.empty()) text = restoreSequence() + toRegionSequence();
      // Moves are relative to the last row rewritten: changes in rows 1 and 4 give 1 down, then 3.
      // The guard matters because terminals take a count of 0 as 1.
      if (i > at) text += fmt::format("\x1b[{}B", i - at);
      at = i;
      text += "\r\x1b[2K" + want[i];
    }
    if (text.empty()) return {};
  }
  text += restoreSequence();
  WriteResult r = writeTerminalSequence(*output_, text);
  // After a failed write the screen's content is unknown, so forgetting it makes the next render
  // redraw all rows.
  if (r.err) drawn_.reset();
  else drawn_ = std::move(want);
  return r.err;
}

Error localDiscussionInlineRegion::reserveAgain(int rows, bool withCursorRow) {
  if (rows <= 0) return NewError("inline terminal region height must be positive");
  std::string clear = withCursorRow ? "\r\x1b[J" : saveSequence() + "\r\n\x1b[J" + restoreSequence();
  std::string text = clear + scrollSequence(rows) + saveSequence() + toRegionSequence() + fmt::format("\x1b[{}L", rows);
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosedPipe;
  rows_ = rows;
  // The inserted rows are blank, so a comparison with the old drawing would wrongly skip unchanged
  // lines.
  drawn_.reset();
  return writeTerminalSequence(*output_, text).err;
}

Error localDiscussionInlineRegion::close() {
  std::lock_guard lock(mu_);
  // A repeated close writes nothing and returns the first result.
  if (closed_) return closeErr_;
  closed_ = true;
  closeErr_ = writeTerminalSequence(*output_, closeSequence()).err;
  return closeErr_;
}

WriteResult localDiscussionInlineRegionWriter::Write(std::string_view bytes) {
  if (!region_) return {0, ErrClosedPipe};
  std::lock_guard lock(region_->mu_);
  if (region_->closed_) return {0, ErrClosedPipe};
  return region_->output_->Write(bytes);
}

int localDiscussionInlineRegionWriter::Fd() const { return region_ ? region_->output_->Fd() : -1; }

int localDiscussionInlineRegionWriter::localDiscussionInlineHeight() const { return region_ ? region_->rows_.load() : 0; }

int localDiscussionIssueInlineRegionLineCount(const Writer* output) {
  int w = 0, h = 0;
  // Leaves room for the cursor's line and the two rows below it: height 24 gives 21, height 3
  // still gives 1.
  if (output && terminalSize(output->Fd(), w, h) && h > 0) return h - 3 < 1 ? 1 : h - 3;
  return 21;
}

Error wrapLocalDiscussionInlineRegionCleanupError(Error err) {
  return err ? Wrap(err, "clean up inline terminal region") : Error();
}

}  // namespace tavix::tui
