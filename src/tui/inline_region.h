// A block of rows reserved below the cursor's line for the command line's own
// drawing (the discussion menu, the Issue wizard), without clearing the screen or
// switching to another one; the provider's output above stays where it was.
//
// The rows begin three rows below the cursor's row (CR LF, then two rows down). Near
// the bottom of the screen those rows do not exist yet, and a line feed that makes
// them would scroll the screen under a cursor position already saved. So the region
// first scrolls: it indexes down (ESC D, which scrolls at the bottom row and keeps the
// column) as many rows as it needs and goes back up (ESC[nA), and only then saves the
// cursor. Away from the bottom that moves the cursor down and back, nothing else.
//
// mu_ guards closed_, closeErr_, drawn_ and every write to the output: drawings, the writes
// of the region's writer and the close never interleave, and nothing is written once
// the rows are deleted. The row count is atomic: a new reservation after a resize
// changes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tui/writer.h"

namespace tavix::tui {

class localDiscussionInlineRegion;

// What users of the region write through: the bytes go to the output unchanged under
// the region's lock. Fd is the output's descriptor (-1 without one).
class localDiscussionInlineRegionWriter final : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override;
  int Fd() const override;
  int localDiscussionInlineHeight() const;

 private:
  friend class localDiscussionInlineRegion;
  explicit localDiscussionInlineRegionWriter(localDiscussionInlineRegion* region) : region_(region) {}
  localDiscussionInlineRegion* region_;
};

class localDiscussionInlineRegion {
 public:
  // Reserves `rows` rows on `output`, which must outlive the region.
  static Result<std::unique_ptr<localDiscussionInlineRegion>> create(Writer* output, int rows);

  // Draws the given lines first, the rest empty: every row the first time and after
  // a new reservation, then only the rows that changed since the last drawing.
  Error render(const std::vector<std::string>& lines);
  // Deletes the rows; later calls return the first outcome.
  Error close();
  // After the terminal changed size. A terminal that rewraps its lines moves the
  // cursor with its line but not the saved position, and may have moved rows of the
  // old drawing anywhere below it: so this starts from the cursor (where every drawing
  // leaves it), clears to the end of the screen from the row after it, or from its own
  // row with `withCursorRow` (the wizard's region fills the screen, so a shorter
  // terminal moves old rows onto the cursor's), and reserves `rows` rows afresh there,
  // as create does.
  Error reserveAgain(int rows, bool withCursorRow);
  std::string closeSequence() const;
  localDiscussionInlineRegionWriter& writer() { return writer_; }
  int rows() const { return rows_.load(); }

  static std::string saveSequence() { return "\x1b[s"; }
  static std::string restoreSequence() { return "\x1b[u"; }
  static std::string toRegionSequence() { return "\r\n\x1b[2B"; }
  static std::string scrollSequence(int rows);

 private:
  friend class localDiscussionInlineRegionWriter;
  localDiscussionInlineRegion(Writer* output, int rows) : output_(output), rows_(rows), writer_(this) {}

  std::mutex mu_;
  Writer* output_;
  std::atomic<int> rows_;  // set by create and reserveAgain, read by any drawing
  bool closed_ = false;
  Error closeErr_;
  std::optional<std::vector<std::string>> drawn_;  // the rows as last drawn; none: unknown
  localDiscussionInlineRegionWriter writer_;
};

// The rows of the wizard's region on `output`: the terminal's height less 3 (at
// least 1), or 21 when the height is unknown.
int localDiscussionIssueInlineRegionLineCount(const Writer* output);

// A failed clean-up, wrapped; no error stays none.
Error wrapLocalDiscussionInlineRegionCleanupError(Error err);

}  // namespace tavix::tui
