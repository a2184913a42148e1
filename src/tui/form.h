// A small form engine drawn in the inline region: groups of fields (text inputs,
// selects and multi-selects with "/" filters, notes, custom fields such as the plan
// viewer), per-group hide rules evaluated as the user moves, validators that block
// leaving a field, Shift-Tab/Esc back and Ctrl-C abort. Update/view style: a key
// goes to the focused field, which answers with a command; the whole form is drawn
// again as lines after every key. A bracketed paste is one insertion into the focused
// field, never a key press; every text shown is cleaned of control characters and
// escape sequences, whoever wrote it.
//
// The accessible mode asks every field of every shown group as a plain prompt on the
// output, answered by a line of input; nothing is drawn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tui/input_parser.h"
#include "tui/writer.h"

namespace tavix::tui {

// The error of a form the user quit with Ctrl-C (compared by identity).
extern const Error errFormUserAborted;  // "user aborted"

enum class formKey {
  none, up, down, left, right, home, end, enter, tab, shiftTab, esc, ctrlC, backspace, space, pgUp, pgDown, rune, paste
};
struct formKeyPress {
  formKey key = formKey::none;
  std::string text;  // the character of a rune; the pasted text, on one line, of a paste
};
formKeyPress decodeFormKey(const terminalInputEvent& ev);

enum class formCommand { none, next, prev };

// Where a drawn form's keys come from: raw bytes, waiting at most `limit` when one is
// given and as long as it takes otherwise. Empty when the limit passed or the terminal
// changed size (the form is drawn again); nullopt at the end of input.
using formInput = std::function<std::optional<std::string>(std::optional<std::chrono::milliseconds> limit)>;
// How long a lone Escape byte waits for the rest of a sequence before it counts as the
// Escape key; an unfinished sequence (Alt with "]" or "P") is dropped after as long.
inline constexpr std::chrono::milliseconds kFormEscapeDelay{25};

// Line-wise input and output of the accessible mode.
struct formLineIO {
  std::function<std::optional<std::string>()> readLine;  // nullopt at the end of input
  Writer* out = nullptr;
};

class formField {
 public:
  virtual ~formField() = default;
  virtual formCommand update(const formKeyPress& key) = 0;
  virtual std::vector<std::string> view(int width, bool focused) const = 0;
  // Checked before the focus leaves forward; the error blocks and is shown.
  virtual Error validate() { return {}; }
  virtual bool skip() const { return false; }  // passed over by the focus
  virtual Error runAccessible(formLineIO& io) = 0;
  virtual std::string help() const { return "enter next" + backHelp() + " · ctrl+c quit"; }
  // A field that takes the rows its group leaves; the form tells it how many there are.
  virtual bool zoom() const { return false; }
  virtual void setRows(int rows) { (void)rows; }

  Error shownError;
  bool previousDisabled = false;  // set by the form for its very first field

 protected:
  // The back binding in a help line, unless it is disabled.
  std::string backHelp() const { return previousDisabled ? "" : " · esc back"; }
};
using formFieldPtr = std::shared_ptr<formField>;

struct formOption {
  std::string label, value;
};

// Text input bound to a string, edited at a cursor: Left/Right, Home/End, Ctrl-U (to
// the line's start), Ctrl-W (the word before it); a line longer than the view
// scrolls so the cursor stays in sight.
formFieldPtr newFormInput(std::string title, std::string description, std::string placeholder, std::string* bound,
                          std::function<Error(const std::string&)> validator = nullptr);
// Select bound to a string; pre-selects the option with the bound value. The chosen
// option is marked "> " while the select has the focus and "* " while it has not.
formFieldPtr newFormSelect(std::string title, std::string description, std::vector<formOption> options,
                           std::string* bound, std::function<Error(const std::string&)> validator = nullptr);
// Multi-select bound to a list; space toggles, enter confirms.
formFieldPtr newFormMultiSelect(std::string title, std::string description, std::vector<formOption> options,
                                std::optional<std::vector<std::string>>* bound);
// A note; its description is computed on every drawing. `skip` passes it over.
formFieldPtr newFormNote(std::string title, std::function<std::string()> description, bool skip = false,
                         std::string nextLabel = "");

struct formGroup {
  std::string title, description;
  std::vector<formFieldPtr> fields;
  std::function<bool()> hidden;  // none: always shown
};

class form {
 public:
  explicit form(std::vector<formGroup> groups) : groups_(std::move(groups)) {}
  form& accessible(bool on) {
    accessible_ = on;
    return *this;
  }
  form& width(int w) {
    width_ = w;
    return *this;
  }
  // The rows the form is drawn in (0: as many as it needs); a zoomed field gets what
  // its group leaves of them.
  form& height(int h) {
    height_ = h;
    return *this;
  }

  // One key: the state machine the terminal loop drives. Returns true when done.
  bool update(const formKeyPress& key);
  std::vector<std::string> view() const;
  // The lines of the focused field (with its error) in the last view: [first, last).
  // A drawing with fewer rows than the view keeps these in sight.
  std::pair<std::size_t, std::size_t> focusedLines() const { return {focusFirst_, focusLast_}; }
  bool aborted() const { return aborted_; }
  bool done() const { return done_; }

  // Full-screen run: `readInput` gives raw bytes, `draw` shows the lines (and is called
  // again, to fit a new size, when the input gives nothing). It waits with a limit only
  // while a typed sequence is unfinished. No error when done, errFormUserAborted on
  // Ctrl-C or at the end of input. The bytes that came with the last key but were not
  // for the form go to `unread` when it is set.
  Error run(const formInput& readInput, const std::function<Error(const std::vector<std::string>&)>& draw,
            const std::function<void(std::string)>& unread = nullptr);
  Error runAccessible(formLineIO io);

 private:
  bool visible(std::size_t g) const { return !groups_[g].hidden || !groups_[g].hidden(); }
  bool focusFirst();
  bool moveNext();  // false: no further field (the form is done)
  void movePrev();
  formField* focused() const;

  std::vector<formGroup> groups_;
  std::size_t group_ = 0, field_ = 0;
  bool started_ = false, done_ = false, aborted_ = false, accessible_ = false;
  int width_ = 80, height_ = 0;
  mutable std::size_t focusFirst_ = 0, focusLast_ = 0;
};

// The plan viewer: a scroll view over soft-wrapped text with a percentage read-out.
class planViewer {
 public:
  explicit planViewer(std::string content) : content_(std::move(content)) {}
  void setSize(int width, int height);
  // Scrolls on up/k, down/j, pgup/b, pgdown/f/space, u/ctrl+u, d/ctrl+d.
  bool scroll(const formKeyPress& key);
  std::vector<std::string> visibleLines() const;
  int percent() const;
  const std::vector<std::string>& wrapped() const { return lines_; }

 private:
  void rewrap();
  std::string content_;
  std::vector<std::string> lines_;
  int width_ = 80, height_ = 16, offset_ = 0;
};

// What a bracketed paste inserts into a one-line field: its text with each line break
// (CR LF, CR or LF) as one blank, cleaned of controls and escape sequences.
std::string pastedLine(std::string_view pasted);

// Outside text cut into lines for drawing, cleaned of controls and escape sequences
// (a sequence that spans line breaks included), tabs as blanks.
std::vector<std::string> cleanLines(std::string_view text);

// Soft wrap to `width` display cells (words kept whole where they fit).
std::vector<std::string> wrapText(std::string_view text, int width);

formFieldPtr newFormPlanField(std::string content);

}  // namespace tavix::tui
