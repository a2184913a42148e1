/*
 * Runs terminal forms made of groups of fields, either drawn on screen and driven by keys or as
 * plain prompts read line by line. In the drawn mode, form::run turns input bytes into key
 * presses, form::update hands each one to the focused field, and the command that comes back moves
 * the focus or ends the form; form::view then lays out the current group. Fields write answers
 * straight into variables owned by the caller, so validators see a value as soon as it is entered.
 * Wrapping and scrolling of the long plan text live in planViewer, which its field sizes before
 * each drawing.
 */
#include "tui/form.h"

#include <algorithm>

#include "base/strings.h"
#include "base/terminal_text.h"

namespace tavix::tui {

// What run and runAccessible return when the input ends before the form is finished; run also
// returns it after Ctrl-C.
const Error errFormUserAborted = NewError("user aborted");

// Maps one terminal event to a form key. Escape sequences are compared as whole strings, and
// single bytes go through the switch below. Ctrl combinations without a key of their own come out
// as a rune holding the control byte, which is how fields see Ctrl-U as "\x15".
formKeyPress decodeFormKey(const terminalInputEvent& ev) {
  const std::string& r = ev.raw;
  if (ev.sequence) {
    // Terminals send cursor keys with "[" in normal mode and with "O" in application mode, so both
    // spellings are accepted.
    if (r == "\x1b[A" || r == "\x1bOA") return {formKey::up, ""};
    if (r == "\x1b[B" || r == "\x1bOB") return {formKey::down, ""};
    if (r == "\x1b[C" || r == "\x1bOC") return {formKey::right, ""};
    if (r == "\x1b[D" || r == "\x1bOD") return {formKey::left, ""};
    if (r == "\x1b[H" || r == "\x1bOH" || r == "\x1b[1~" || r == "\x1b[7~") return {formKey::home, ""};
    if (r == "\x1b[F" || r == "\x1bOF" || r == "\x1b[4~" || r == "\x1b[8~") return {formKey::end, ""};
    if (r == "\x1b[Z") return {formKey::shiftTab, ""};
    if (r == "\x1b[5~") return {formKey::pgUp, ""};
    if (r == "\x1b[6~") return {formKey::pgDown, ""};
    if (r == "\x1b") return {formKey::esc, ""};
    // Some terminals report keys as numbers inside a sequence. Enter, Tab, Esc and Ctrl-C are
    // recognised in that form too, and releases are left out so that one stroke does not act
    // twice.
    if (ev.encodedKey && !ev.isKeyRelease()) {
      std::int32_t k = ev.normalizedKey();
      if (k == 3) return {formKey::ctrlC, ""};
      if (k == 27) return {formKey::esc, ""};
      if (k == 13) return {formKey::enter, ""};
      if (k == 9) return {ev.modifiers == 2 ? formKey::shiftTab : formKey::tab, ""};
    }
    return {};
  }
  // An empty event is treated as byte 0, which avoids reading r[0] for nothing and ends as a rune
  // holding that byte.
  unsigned char b = r.empty() ? 0 : static_cast<unsigned char>(r[0]);
  switch (b) {
    case 3: return {formKey::ctrlC, ""};
    case 13: case 10: return {formKey::enter, ""};
    case 9: return {formKey::tab, ""};
    case 27: return {formKey::esc, ""};
    case 127: case 8: return {formKey::backspace, ""};
    case ' ': return {formKey::space, " "};
    default: break;
  }
  if (b < 32) return {formKey::rune, std::string(1, static_cast<char>(b))};
  return {formKey::rune, r};
}

namespace {

// Keys that type nothing give an empty text, so a field can append the result without first asking
// which key it was.
std::string keyText(const formKeyPress& k) { return k.key == formKey::rune || k.key == formKey::space ? k.text : ""; }

void dropLastRune(std::string& s) {
  if (s.empty()) return;
  auto last = DecodeLastRuneInString(s);
  // Removes at least one byte, so that bytes which are not valid UTF-8 can still be deleted.
  s.resize(s.size() - std::max<std::size_t>(1, last.width));
}

std::vector<std::string> header(const std::string& title, const std::string& description) {
  std::vector<std::string> out{title};
  if (!description.empty()) out.push_back(description);
  return out;
}

// Everything the accessible mode prints goes through here: titles and options may
// hold text from outside.
void writeText(Writer* out, std::string_view text) {
  // A null writer means no output, and a failed write is ignored: the prompts go on to read an
  // answer either way.
  if (out) (void)writeTerminalSequence(*out, SanitizeTerminalText(text, LineBreaks::kKeep));
}

class inputField final : public formField {
 public:
  // Edits the caller's string in place through `b`, which must outlive the field. There is no
  // separate draft: text that the validator later refuses is already in the bound string.
  inputField(std::string t, std::string d, std::string p, std::string* b, std::function<Error(const std::string&)> v)
      : title_(std::move(t)), desc_(std::move(d)), placeholder_(std::move(p)), bound_(b), validator_(std::move(v)) {}
  formCommand update(const formKeyPress& k) override {
    // An error disappears on the next key. If that key is Enter and the value is still refused,
    // form::update sets the error again after this call returns.
    shownError = {};
    std::string& s = *bound_;
    std::size_t at = pos();
    switch (k.key) {
      case formKey::enter: case formKey::tab: return formCommand::next;
      // Esc goes back just as Shift-Tab does; on the field that was focused first neither has an
      // effect.
      case formKey::shiftTab: case formKey::esc: return previousDisabled ? formCommand::none : formCommand::prev;
      case formKey::left: cursor_ = at - lastRuneLength(std::string_view(s).substr(0, at)); break;
      case formKey::right:
        // Steps over a whole character, and by one byte where the text is not valid UTF-8, so the
        // cursor cannot get stuck.
        cursor_ = at < s.size() ? at + std::max<std::size_t>(1, DecodeRuneInString(std::string_view(s).substr(at)).width) : at;
        break;
      case formKey::home: cursor_ = 0; break;
      case formKey::end: cursor_ = s.size(); break;
      case formKey::backspace: {
        // At the start of the text the length is 0, so nothing is erased and the cursor stays.
        std::size_t n = lastRuneLength(std::string_view(s).substr(0, at));
        s.erase(at - n, n);
        cursor_ = at - n;
        break;
      }
      // Inserted as it is, because pastedLine has already joined the lines and sanitized the text.
      case formKey::paste: insert(k.text); break;
      default:
        if (k.key == formKey::rune && k.text == "\x15") {  // Ctrl-U: from the line's start
          s.erase(0, at);
          cursor_ = 0;
        } else if (k.key == formKey::rune && k.text == "\x17") {  // Ctrl-W: the word before
          // First the blanks before the cursor go, then the word. With the cursor at the end of
          // "foo bar" plus two blanks, `from` moves from 9 to 7 and then to 4, which leaves "foo "
          // with its blank.
          std::size_t from = at;
          while (from > 0 && s[from - 1] == ' ') --from;
          while (from > 0 && s[from - 1] != ' ') --from;
          s.erase(from, at - from);
          cursor_ = from;
        } else {
          // Keys with no meaning here, such as up or down, arrive with an empty text and insert
          // nothing.
          insert(sanitizeTerminalText(keyText(k)));
        }
        break;
    }
    return formCommand::none;
  }
  // The field's line is "> " and the text with the cursor (a block) at its place; a
  // text wider than the line shows the part around the cursor.
  std::vector<std::string> view(int width, bool focused) const override {
    auto out = header(title_, desc_);
    if (!focused) {
      out.push_back("  " + sanitizeTerminalText(bound_->empty() ? placeholder_ : *bound_));
      return out;
    }
    const std::size_t at = pos();
    // The two halves are sanitized before they are measured, so the cursor's cell is counted in
    // the text as drawn and not in the raw bytes.
    const std::string before = sanitizeTerminalText(std::string_view(*bound_).substr(0, at));
    const std::string after = sanitizeTerminalText(std::string_view(*bound_).substr(at));
    const std::string line = before + "\u2588" + after;
    // Two cells go to the "> " prefix. The lower bound keeps the arithmetic below valid in a very
    // narrow terminal.
    const std::size_t room = static_cast<std::size_t>(std::max(2, width - 2));
    const std::size_t cursorCell = displayWidth(before), total = displayWidth(before) + 1 + displayWidth(after);
    // The window's start is kept between drawings, so the text shifts only when the cursor would
    // leave the window. With room for 10 cells, a start of 0 and the cursor at cell 12, the start
    // becomes 3 and cells 3 to 12 are shown.
    std::size_t& first = firstCell_;
    if (cursorCell < first) first = cursorCell;
    if (cursorCell + 1 > first + room) first = cursorCell + 1 - room;
    // After a deletion the old start may lie too far right; it is pulled back so that no room is
    // wasted while text is hidden on the left.
    if (total <= room) first = 0;
    else if (first > total - room) first = total - room;
    // The runes whose cells lie in [first, first + room).
    std::string shown;
    std::size_t cell = 0;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t n = std::max<std::size_t>(1, DecodeRuneInString(std::string_view(line).substr(i)).width);
      std::string_view rune = std::string_view(line).substr(i, n);
      std::size_t w = displayWidth(rune);
      // A double-width character that crosses either edge is left out whole, since half of it
      // cannot be drawn.
      if (cell >= first && cell + w <= first + room) shown += rune;
      cell += w;
      i += n;
    }
    out.push_back("> " + shown);
    return out;
  }
  Error validate() override { return validator_ ? validator_(*bound_) : Error(); }
  Error runAccessible(formLineIO& io) override {
    for (;;) {
      std::string prompt = title_;
      if (!bound_->empty()) prompt += " [" + *bound_ + "]";
      writeText(io.out, prompt + ": ");
      auto line = io.readLine();
      if (!line) return errFormUserAborted;
      // An empty answer keeps the present value, which the prompt shows in brackets, but that
      // value still has to pass the validator.
      std::string answer = TrimSpace(*line);
      std::string before = *bound_;
      // The validator reads the bound string, so the answer is stored before the check and the old
      // value put back if it fails.
      if (!answer.empty()) *bound_ = answer;
      if (Error e = validate()) {
        *bound_ = before;
        writeText(io.out, "Error: " + e.Message() + "\n");
        continue;
      }
      return {};
    }
  }

 private:
  // The cursor as a byte offset into the bound text, at a character's start; the end
  // until the user moves it (the text may be set after the field was made).
  std::size_t pos() const { return std::min(cursor_, bound_->size()); }
  // The byte length of the last character: 0 only for empty text, otherwise at least 1 and no more
  // than the text holds.
  static std::size_t lastRuneLength(std::string_view s) {
    return s.empty() ? 0 : std::min(s.size(), std::max<std::size_t>(1, DecodeLastRuneInString(s).width));
  }
  void insert(const std::string& text) {
    std::size_t at = pos();
    bound_->insert(at, text);
    cursor_ = at + text.size();
  }

  std::string title_, desc_, placeholder_;
  std::string* bound_;
  std::function<Error(const std::string&)> validator_;
  std::size_t cursor_ = std::string::npos;
  mutable std::size_t firstCell_ = 0;  // the first cell shown of a text wider than the line
};

// The options that match the filter, as indexes.
std::vector<std::size_t> filtered(const std::vector<formOption>& options, const std::string& filter) {
  // Matching ignores case and looks anywhere in the label; an empty filter keeps the whole list.
  // The indexes refer to the full option list and rise, so a cursor stored as such an index keeps
  // its meaning when the filter changes.
  std::vector<std::size_t> out;
  std::string f = ToLower(filter);
  for (std::size_t i = 0; i < options.size(); ++i)
    if (f.empty() || Contains(ToLower(options[i].label), f)) out.push_back(i);
  return out;
}

// What selects and multi-selects share: the cursor and the "/" filter.
class listField : public formField {
 public:
  listField(std::string t, std::string d, std::vector<formOption> o)
      : title_(std::move(t)), desc_(std::move(d)), options_(std::move(o)) {}

  formCommand update(const formKeyPress& k) override {
    shownError = {};
    // While the filter is being typed, letters and blanks belong to it, so "j", "k" and space lose
    // their usual effect; only the arrows still move. Enter closes the filter and keeps it, Esc
    // closes and clears it, and neither leaves the field.
    if (filtering_) {
      if (k.key == formKey::enter || k.key == formKey::esc) {
        filtering_ = false;
        if (k.key == formKey::esc) filter_.clear();
        clampCursor();
        return formCommand::none;
      }
      if (k.key == formKey::backspace) dropLastRune(filter_);
      else if (k.key == formKey::paste) filter_ += k.text;
      else if (k.key == formKey::up || k.key == formKey::down) moveCursor(k.key == formKey::up ? -1 : 1);
      else filter_ += sanitizeTerminalText(keyText(k));
      clampCursor();
      return formCommand::none;
    }
    switch (k.key) {
      case formKey::up: moveCursor(-1); return formCommand::none;
      case formKey::down: moveCursor(1); return formCommand::none;
      case formKey::shiftTab: case formKey::esc: return previousDisabled ? formCommand::none : formCommand::prev;
      case formKey::rune:
        if (k.text == "/") filtering_ = true;
        else if (k.text == "k") moveCursor(-1);
        else if (k.text == "j") moveCursor(1);
        return formCommand::none;
      // Runes have been dealt with above, so the derived class sees what is left, such as Enter,
      // Tab and space.
      default: return handle(k);
    }
  }

  std::vector<std::string> view(int, bool focused) const override {
    auto out = header(title_, desc_);
    // A filter that is closed but not empty stays on screen, as it still hides options; the block
    // after it shows that typing goes there.
    if (filtering_ || !filter_.empty()) out.push_back("Filter: " + filter_ + (filtering_ ? "\u2588" : ""));
    auto shown = filtered(options_, filter_);
    if (shown.empty()) out.push_back("  (no matches)");
    for (std::size_t i : shown) out.push_back(mark(i, focused) + sanitizeTerminalText(options_[i].label));
    return out;
  }
  std::string help() const override { return "↑/↓ move · / filter · enter next" + backHelp() + " · ctrl+c quit"; }

 protected:
  virtual formCommand handle(const formKeyPress& k) = 0;
  // The mark before option i in the drawing, and in the accessible mode's list.
  virtual std::string mark(std::size_t i, bool focused) const = 0;
  virtual std::string listedMark(std::size_t i) const { return mark(i, false); }
  // Moves by position among the options shown, without wrapping round. With options 1, 4 and 6
  // shown and the cursor on 4, one step down gives 6 and a further step stays there. A cursor that
  // is not shown counts as being at the first position.
  void moveCursor(int delta) {
    auto shown = filtered(options_, filter_);
    if (shown.empty()) return;
    auto at = std::find(shown.begin(), shown.end(), cursor_);
    std::ptrdiff_t pos = at == shown.end() ? 0 : at - shown.begin();
    pos = std::clamp<std::ptrdiff_t>(pos + delta, 0, static_cast<std::ptrdiff_t>(shown.size()) - 1);
    cursor_ = shown[static_cast<std::size_t>(pos)];
  }
  // Moves the cursor to the first match when the filter has hidden its option. With no match at
  // all it stays put, so the earlier choice survives a mistyped filter.
  void clampCursor() {
    auto shown = filtered(options_, filter_);
    if (!shown.empty() && std::find(shown.begin(), shown.end(), cursor_) == shown.end()) cursor_ = shown.front();
  }
  void listAccessible(formLineIO& io) {
    writeText(io.out, title_ + "\n");
    // Lists the options from 1 and without the filter, so the numbers typed in reply map to an
    // index by subtracting one.
    for (std::size_t i = 0; i < options_.size(); ++i)
      writeText(io.out, "  " + std::to_string(i + 1) + ". " + listedMark(i) + options_[i].label + "\n");
  }

  std::string title_, desc_;
  std::vector<formOption> options_;
  std::size_t cursor_ = 0;
  std::string filter_;
  bool filtering_ = false;
};

class selectField final : public listField {
 public:
  selectField(std::string t, std::string d, std::vector<formOption> o, std::string* b,
              std::function<Error(const std::string&)> v)
      : listField(std::move(t), std::move(d), std::move(o)), bound_(b), validator_(std::move(v)) {
    // Starts on the option that the caller's value names, the last one if several share that
    // value. With no match the cursor stays at 0, and sync then writes the first option's value to
    // the bound string: building the field can already change it.
    for (std::size_t i = 0; i < options_.size(); ++i)
      if (options_[i].value == *bound_) cursor_ = i;
    sync();
  }
  Error validate() override { return validator_ ? validator_(*bound_) : Error(); }
  Error runAccessible(formLineIO& io) override {
    for (;;) {
      listAccessible(io);
      writeText(io.out, "Enter a number (default " + std::to_string(cursor_ + 1) + "): ");
      auto line = io.readLine();
      if (!line) return errFormUserAborted;
      std::string a = TrimSpace(*line);
      if (!a.empty()) {
        std::size_t n = 0;
        // Digits only and at most five of them, so stoul can neither throw nor overflow.
        bool ok = a.find_first_not_of("0123456789") == std::string::npos && a.size() < 6;
        if (ok) n = static_cast<std::size_t>(std::stoul(a));
        if (!ok || n < 1 || n > options_.size()) {
          writeText(io.out, "Error: enter a number from 1 to " + std::to_string(options_.size()) + "\n");
          continue;
        }
        cursor_ = n - 1;
      }
      // Run after an empty answer as well, so the default is stored before it is validated. A
      // refused choice stays under the cursor and is offered as the default of the next prompt.
      sync();
      if (Error e = validate()) {
        writeText(io.out, "Error: " + e.Message() + "\n");
        continue;
      }
      return {};
    }
  }

 private:
  formCommand handle(const formKeyPress& k) override {
    if (k.key == formKey::enter || k.key == formKey::tab) return formCommand::next;
    return formCommand::none;
  }
  // In a group of two selects only the one with the focus shows its cursor.
  std::string mark(std::size_t i, bool focused) const override {
    if (i != cursor_) return "  ";
    return focused ? "> " : "* ";
  }
  std::string listedMark(std::size_t i) const override { return i == cursor_ ? "> " : "  "; }
  void sync() {
    // The range test covers an empty option list, where the bound string is left alone.
    if (cursor_ < options_.size()) *bound_ = options_[cursor_].value;
  }
  std::string* bound_;
  std::function<Error(const std::string&)> validator_;

 public:
  // The bound value follows the cursor after each key, because arrows, letters and a changed
  // filter can all move it. It has to happen before this returns: on Enter, form::update validates
  // the bound value next.
  formCommand update(const formKeyPress& k) override {
    formCommand c = listField::update(k);
    sync();
    return c;
  }
};

class multiSelectField final : public listField {
 public:
  // `b` tells "never chosen" from "nothing chosen": it stays unset until the first toggle or a
  // typed list of numbers, and from then on holds a list, which may be empty.
  multiSelectField(std::string t, std::string d, std::vector<formOption> o, std::optional<std::vector<std::string>>* b)
      : listField(std::move(t), std::move(d), std::move(o)), bound_(b) {}
  Error runAccessible(formLineIO& io) override {
    listAccessible(io);
    writeText(io.out, "Enter numbers separated by commas (empty keeps the marked ones): ");
    auto line = io.readLine();
    if (!line) return errFormUserAborted;
    std::string a = TrimSpace(*line);
    if (a.empty()) return {};
    std::vector<std::string> chosen;
    for (const std::string& part : Split(a, ",")) {
      std::string p = TrimSpace(part);
      // Parts that are not usable numbers are passed over without an error. With three options,
      // "2, x, 2, 9" selects only the second: "x" is no number, the second 2 is a duplicate and 9
      // is out of range.
      if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) continue;
      std::size_t n = std::stoul(p);
      if (n >= 1 && n <= options_.size()) {
        const std::string& v = options_[n - 1].value;
        if (std::find(chosen.begin(), chosen.end(), v) == chosen.end()) chosen.push_back(v);
      }
    }
    *bound_ = chosen;
    return {};
  }

 private:
  // Selection goes by value and not by index, so options with the same value are ticked together.
  bool selected(std::size_t i) const {
    return *bound_ && std::find((*bound_)->begin(), (*bound_)->end(), options_[i].value) != (*bound_)->end();
  }
  formCommand handle(const formKeyPress& k) override {
    if (k.key == formKey::enter || k.key == formKey::tab) return formCommand::next;
    if (k.key == formKey::space && cursor_ < options_.size()) {
      // The list is created on the first toggle and remains when the last tick is removed. Values
      // stand in the order they were ticked, not in the order of the options.
      if (!*bound_) *bound_ = std::vector<std::string>{};
      auto& list = **bound_;
      auto at = std::find(list.begin(), list.end(), options_[cursor_].value);
      if (at == list.end()) list.push_back(options_[cursor_].value);
      else list.erase(at);
    }
    return formCommand::none;
  }
  std::string mark(std::size_t i, bool focused) const override {
    return std::string(focused && i == cursor_ ? ">" : " ") + (selected(i) ? "[x] " : "[ ] ");
  }
  std::optional<std::vector<std::string>>* bound_;

 public:
  std::string help() const override {
    return "space toggle · / filter · enter next" + backHelp() + " · ctrl+c quit";
  }
};

class noteField final : public formField {
 public:
  // The description is a function called anew for each drawing, so its text can reflect answers
  // given meanwhile; an empty function is allowed and gives no text. A note with `skip` set is
  // shown but never takes the focus.
  noteField(std::string t, std::function<std::string()> d, bool skip, std::string next)
      : title_(std::move(t)), desc_(std::move(d)), skip_(skip), next_(std::move(next)) {}
  formCommand update(const formKeyPress& k) override {
    if (k.key == formKey::enter || k.key == formKey::tab) return formCommand::next;
    if ((k.key == formKey::shiftTab || k.key == formKey::esc) && !previousDisabled) return formCommand::prev;
    return formCommand::none;
  }
  std::vector<std::string> view(int, bool) const override {
    std::vector<std::string> out{title_};
    for (const std::string& l : cleanLines(desc_ ? desc_() : "")) out.push_back(l);
    if (!next_.empty()) out.push_back("[ " + next_ + " ]");
    return out;
  }
  bool skip() const override { return skip_; }
  Error runAccessible(formLineIO& io) override {
    writeText(io.out, title_ + "\n" + (desc_ ? desc_() : "") + "\n\n");
    return {};
  }

 private:
  std::string title_;
  std::function<std::string()> desc_;
  bool skip_;
  std::string next_;
};

class planField final : public formField {
 public:
  // content_ is declared before viewer_ and therefore initialised first, which the viewer needs as
  // it is built from it. Swapping the two declarations would hand it an unset string.
  explicit planField(std::string content) : content_(std::move(content)), viewer_(content_) {}
  formCommand update(const formKeyPress& k) override {
    if ((k.key == formKey::shiftTab || k.key == formKey::esc)) return previousDisabled ? formCommand::none : formCommand::prev;
    if (k.key == formKey::enter || k.key == formKey::tab) return formCommand::next;
    // Reached only by keys that do not leave the field, so space pages through the plan here.
    viewer_.scroll(k);
    return formCommand::none;
  }
  // The heading, the plan, the read-out and the button, with a blank row between each
  // two while the plan keeps a few rows that way; in fewer rows the blanks go first, so
  // the plan's own first lines stay in sight.
  std::vector<std::string> view(int width, bool) const override {
    // The frame takes six rows with blanks and three without. With 9 rows the plan gets 3 and the
    // blanks stay; with 8 it would get only 2, so the blanks go and it gets 5.
    bool roomy = rows_ <= 0 || rows_ - kRoomyFrame >= kRoomyPlanRows;
    // The size must be set before visibleLines and percent are called, as both depend on it. Two
    // columns are kept for the indent of the plan's lines.
    viewer_.setSize(width - 2, rows_ <= 0 ? kDefaultPlanRows : rows_ - (roomy ? kRoomyFrame : kTightFrame));
    std::vector<std::string> out{"Final plan"};
    if (roomy) out.push_back("");
    for (const std::string& l : viewer_.visibleLines()) out.push_back("  " + l);
    if (roomy) out.push_back("");
    out.push_back("Scroll to review the full plan  ·  " + std::to_string(viewer_.percent()) + "%");
    if (roomy) out.push_back("");
    out.push_back("[ Continue ]");
    return out;
  }
  Error runAccessible(formLineIO& io) override {
    writeText(io.out, "Final plan\n\n" + content_ + "\n");
    return {};
  }
  std::string help() const override { return "↑/k ↓/j scroll · pgup pgdn page · enter continue"; }
  // Tells form::view to give this field the rows left over by the others, through setRows, before
  // it is drawn.
  bool zoom() const override { return true; }
  void setRows(int rows) override { rows_ = rows; }

 private:
  static constexpr int kDefaultPlanRows = 16;  // without a height of the form
  static constexpr int kRoomyFrame = 6, kTightFrame = 3, kRoomyPlanRows = 3;
  std::string content_;
  mutable planViewer viewer_;
  int rows_ = 0;
};

}  // namespace

// The field classes stay private to this file and are created only through these functions.
// `bound` is kept as a pointer, so the variable must live as long as the field.
formFieldPtr newFormInput(std::string title, std::string description, std::string placeholder, std::string* bound,
                          std::function<Error(const std::string&)> validator) {
  return std::make_shared<inputField>(std::move(title), std::move(description), std::move(placeholder), bound,
                                      std::move(validator));
}
formFieldPtr newFormSelect(std::string title, std::string description, std::vector<formOption> options,
                           std::string* bound, std::function<Error(const std::string&)> validator) {
  return std::make_shared<selectField>(std::move(title), std::move(description), std::move(options), bound,
                                       std::move(validator));
}
formFieldPtr newFormMultiSelect(std::string title, std::string description, std::vector<formOption> options,
                                std::optional<std::vector<std::string>>* bound) {
  return std::make_shared<multiSelectField>(std::move(title), std::move(description), std::move(options), bound);
}
formFieldPtr newFormNote(std::string title, std::function<std::string()> description, bool skip,
                         std::string nextLabel) {
  return std::make_shared<noteField>(std::move(title), std::move(description), skip, std::move(nextLabel));
}
formFieldPtr newFormPlanField(std::string content) { return std::make_shared<planField>(std::move(content)); }

// ---- the form ----

formField* form::focused() const {
  // Null when there is nothing to focus, for instance after focusFirst has run past the last
  // group.
  if (group_ >= groups_.size() || field_ >= groups_[group_].fields.size()) return nullptr;
  return groups_[group_].fields[field_].get();
}

bool form::focusFirst() {
  started_ = true;
  // The loops run on the members themselves, so the position found is the new focus. When nothing
  // is found, group_ ends past the last group and focused() returns null.
  for (group_ = 0; group_ < groups_.size(); ++group_) {
    if (!visible(group_)) continue;
    for (field_ = 0; field_ < groups_[group_].fields.size(); ++field_)
      if (!groups_[group_].fields[field_]->skip()) {
        groups_[group_].fields[field_]->previousDisabled = true;
        return true;
      }
  }
  return false;
}

bool form::moveNext() {
  // Searches with copies, so the focus stays where it is when no further field exists. Only the
  // current group is entered in the middle; later ones start at field 0.
  std::size_t g = group_, f = field_ + 1;
  for (; g < groups_.size(); ++g, f = 0) {
    if (!visible(g)) continue;
    for (; f < groups_[g].fields.size(); ++f)
      if (!groups_[g].fields[f]->skip()) {
        group_ = g;
        field_ = f;
        return true;
      }
  }
  return false;
}

// Searches backwards with copies and changes nothing if no earlier field can take the focus. From
// the first field of group 2 with group 1 hidden, it steps to 1, passes it with f still 0, steps
// to 0 and takes the last field there that is not skipped.
void form::movePrev() {
  std::size_t g = group_, f = field_;
  for (;;) {
    if (f == 0) {
      if (g == 0) return;
      --g;
      if (!visible(g)) {
        f = 0;
        continue;
      }
      f = groups_[g].fields.size();
      // A group without fields has no last field to step to; going on with f at 0 moves to the
      // group before it.
      if (f == 0) continue;
    }
    --f;
    if (!groups_[g].fields[f]->skip()) {
      group_ = g;
      field_ = f;
      return;
    }
  }
}

bool form::update(const formKeyPress& key) {
  // The form starts on its first key if it has not been drawn yet. One with no field to focus
  // counts as done at once.
  if (!started_ && !focusFirst()) done_ = true;
  if (done_ || aborted_) return true;
  // Handled before the field sees the key, so no field, nor a filter being typed, can hold back an
  // abort.
  if (key.key == formKey::ctrlC) {
    aborted_ = true;
    return true;
  }
  formField* f = focused();
  if (!f) return done_ = true;
  switch (f->update(key)) {
    case formCommand::none: break;
    case formCommand::prev: movePrev(); break;
    case formCommand::next:
      // Only moving forward validates. Going back leaves an unfinished value in place, to be
      // checked when the user comes forward through the field again.
      if (Error e = f->validate()) {
        f->shownError = e;
        break;
      }
      f->shownError = {};
      if (!moveNext()) done_ = true;
      break;
  }
  return done_;
}

std::vector<std::string> form::view() const {
  // A form may be drawn before its first key, and the layout needs a focused field, so the start
  // is made here despite the const.
  if (!started_) const_cast<form*>(this)->focusFirst();
  std::vector<std::string> out;
  formField* f = focused();
  if (!f) return out;
  const formGroup& g = groups_[group_];
  out.push_back(sanitizeTerminalText(g.title));
  if (!g.description.empty()) out.push_back(sanitizeTerminalText(g.description));
  out.push_back("");
  // A first pass counts the rows that the layout below will produce without the zoomed fields.
  // With a title, no description and one focused plan field, these are title, blank, help line and
  // the blank after the field, 4 in all, so a height of 24 leaves the plan 20 rows.
  if (height_ > 0) {
    // What the group shows besides its zoomed fields: their share is the rest.
    int others = static_cast<int>(out.size()) + 1;  // and the help line
    int zoomed = 0;
    for (std::size_t i = 0; i < g.fields.size(); ++i) {
      const auto& fl = g.fields[i];
      // Must stay in step with the drawing loop below, which gives skipped fields neither an error
      // line nor a blank unless they have the focus.
      if (!fl->skip() || i == field_) others += 1 + (fl->shownError ? 1 : 0);  // its error, the blank after it
      // Other fields are measured by drawing them, so view runs twice per frame for them and
      // should give the same number of rows both times.
      if (fl->zoom()) ++zoomed;
      else others += static_cast<int>(fl->view(width_, i == field_).size());
    }
    for (const auto& fl : g.fields)
      if (fl->zoom()) fl->setRows(std::max(1, (height_ - others) / std::max(1, zoomed)));
  }
  for (std::size_t i = 0; i < g.fields.size(); ++i) {
    if (g.fields[i]->skip() && i != field_) {
      for (auto& l : g.fields[i]->view(width_, false)) out.push_back(l);
      continue;
    }
    // focusFirst_ and focusLast_ bracket the rows of the focused field, the end exclusive. Its
    // error line is included and the blank after it is not.
    if (i == field_) focusFirst_ = out.size();
    for (auto& l : g.fields[i]->view(width_, i == field_)) out.push_back(l);
    if (g.fields[i]->shownError) out.push_back("* " + sanitizeTerminalText(g.fields[i]->shownError.Message()));
    if (i == field_) focusLast_ = out.size();
    out.push_back("");
  }
  out.push_back(f->help());
  return out;
}

Error form::run(const formInput& readInput, const std::function<Error(const std::vector<std::string>&)>& draw,
                const std::function<void(std::string)>& unread) {
  // With nothing to focus, the form succeeds without drawing or reading anything.
  if (!started_ && !focusFirst()) return {};
  // The parser, the character assembler and the pasted text outlive a single read, because a
  // sequence, a multi-byte character or a paste may be split over several chunks.
  terminalInputSequenceState parser;
  utf8KeyAssembler typed;
  std::string pasted;  // the bytes of a bracketed paste so far
  if (Error e = draw(view())) return e;
  for (;;) {
    std::optional<std::chrono::milliseconds> limit;
    // A lone ESC byte may be the Esc key or the start of an arrow key's sequence. Only while such
    // input is pending does the read get a time limit; otherwise it waits as long as it takes.
    if (parser.hasPendingSequence()) limit = kFormEscapeDelay;
    auto chunk = readInput(limit);
    if (!chunk) return errFormUserAborted;
    std::vector<formKeyPress> keys;
    std::vector<std::size_t> ends;  // per key: the events it used
    std::vector<terminalInputEvent> events;
    bool redraw = chunk->empty();  // the delay passed or the terminal changed size
    if (chunk->empty()) {
      if (parser.hasPendingBareEscape()) {
        parser.consumeBareEscape();
        // Nothing followed the ESC in time, so it is passed on as a key press of its own, shaped
        // so that decodeFormKey returns esc.
        events.push_back(terminalInputEvent{.raw = "\x1b", .key = 27, .sequence = true});
      } else {
        (void)parser.flushPendingSequence();  // a typed Alt sequence means nothing here
      }
    }
    for (unsigned char b : *chunk)
      if (auto ev = parser.consume(b)) events.push_back(*ev);
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& ev = events[i];
      // Inside a bracketed paste the events are only gathered as raw bytes. A line break in pasted
      // text therefore does not act as Enter and submit the field.
      if (parser.bracketedPaste) {
        if (!ev.isBracketedPasteEnd()) {
          pasted += ev.raw;
          continue;
        }
        parser.bracketedPaste = false;
        keys.push_back({formKey::paste, pastedLine(pasted)});
        ends.push_back(i + 1);
        pasted.clear();
        continue;
      }
      if (ev.isBracketedPasteStart()) {
        parser.bracketedPaste = true;
        continue;
      }
      if (ev.isTerminalReply() || ev.isKeyRelease() || ev.isMouseEvent() || ev.isFocusEvent()) continue;
      formKeyPress key = decodeFormKey(ev);
      // Characters outside ASCII arrive one byte at a time. For "é", the bytes C3 and A9, the
      // first gives no key yet and the second completes the rune, which replaces the press decoded
      // above.
      if (!ev.sequence && ev.key >= 0x80) {
        auto whole = typed.add(static_cast<unsigned char>(ev.key));
        if (!whole) continue;
        key = {formKey::rune, *whole};
      } else if (!ev.sequence) {
        // A plain ASCII byte ends any unfinished character, whose earlier bytes must not be joined
        // to later input.
        typed.reset();
      }
      keys.push_back(std::move(key));
      // One past the last event that this key used; for a two-byte character at the start of a
      // chunk it is 2.
      ends.push_back(i + 1);
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!update(keys[k])) continue;
      // Input typed ahead of the form's end is handed back. If Enter on the last field is followed
      // by "y" in the same chunk, `ends` is 1 for Enter and "y" goes to `unread`, followed by any
      // sequence still incomplete in the parser.
      if (unread) {
        std::string rest;
        for (std::size_t j = ends[k]; j < events.size(); ++j) rest += events[j].raw;
        rest += parser.flushPendingSequence();
        if (!rest.empty()) unread(std::move(rest));
      }
      if (aborted_) return errFormUserAborted;
      // One last drawing shows the accepted answer; an aborted form returns before it.
      return draw(view());
    }
    // The screen is drawn once per chunk and not once per key, so fast typing does not cause a
    // drawing for each character.
    if (!keys.empty() || redraw)
      if (Error e = draw(view())) return e;
  }
}

Error form::runAccessible(formLineIO io) {
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    // Asked only when the group's turn comes, after the answers to earlier groups have been
    // stored. Skipped notes are printed too, since this mode has no focus to pass over them.
    if (!visible(g)) continue;
    for (auto& f : groups_[g].fields)
      if (Error e = f->runAccessible(io)) return e;
  }
  done_ = true;
  return {};
}

// ---- plan viewer ----

std::string pastedLine(std::string_view pasted) {
  std::string flat;
  flat.reserve(pasted.size());
  // Each line break becomes one blank, as the fields hold a single line: "a\r\nb\nc" turns into "a
  // b c". Sanitizing comes last, on the joined text.
  for (std::size_t i = 0; i < pasted.size(); ++i) {
    char c = pasted[i];
    if (c == '\r' && i + 1 < pasted.size() && pasted[i + 1] == '\n') continue;  // CR LF is one break
    flat.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return sanitizeTerminalText(flat);
}

std::vector<std::string> cleanLines(std::string_view text) {
  // Line breaks are kept through the sanitizing because the split needs them.
  return Split(SanitizeTerminalText(text, LineBreaks::kKeep), "\n");
}

std::vector<std::string> wrapText(std::string_view text, int width) {
  std::size_t w = static_cast<std::size_t>(std::max(1, width));
  std::vector<std::string> out;
  for (std::string line : cleanLines(text)) {
    // Blank lines of the text are kept as blank rows, so paragraphs stay apart.
    if (line.empty()) {
      out.emplace_back();
      continue;
    }
    // Each turn cuts one row off the front. At width 8, "hello big world" fits as far as "hello
    // bi", the last blank is at 5, and so "hello" is cut; "big world" is again too wide and gives
    // "big", then "world".
    while (displayWidth(line) > w) {
      // The longest head that fits, cut at the last blank in it when there is one.
      std::string head;
      std::size_t i = 0, lastBlank = std::string::npos;
      while (i < line.size()) {
        auto r = DecodeRuneInString(std::string_view(line).substr(i));
        std::size_t n = std::max<std::size_t>(1, r.width);
        if (displayWidth(head + line.substr(i, n)) > w) break;
        if (r.rune == ' ') lastBlank = i;
        head += line.substr(i, n);
        i += n;
      }
      // Without this, a double-width character in a view one cell wide would never fit and the
      // loop would not end.
      if (i == 0) i = std::max<std::size_t>(1, DecodeRuneInString(line).width);  // a cell wider than the view
      bool atBlank = i < line.size() && line[i] == ' ';
      // When the character after the head is a blank, a word ends exactly at the edge and the
      // whole head is used. A blank at index 0 is no place to cut, as it would yield an empty row.
      // A word longer than the view is split at the edge.
      std::size_t cut = atBlank || lastBlank == std::string::npos || lastBlank == 0 ? i : lastBlank;
      out.push_back(TrimRight(line.substr(0, cut), " "));
      // Blanks at the cut are dropped so that the next row starts with a word; indentation at the
      // start of the original line is kept on its first row.
      line = TrimLeft(line.substr(cut), " ");
    }
    out.push_back(line);
  }
  return out;
}

void planViewer::setSize(int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  // Wrapping is repeated only for a new width or when no lines exist yet; a change of height alone
  // needs just the clamp below. width_ is set first because rewrap reads it.
  if (width != width_ || lines_.empty()) {
    width_ = width;
    rewrap();
  }
  height_ = height;
  int maxOffset = std::max(0, static_cast<int>(lines_.size()) - height_);
  // A taller view or fewer lines lower the last possible offset. With 20 lines, growing from 5
  // rows to 12 lowers it from 15 to 8, and an offset of 15 follows.
  offset_ = std::clamp(offset_, 0, maxOffset);
}

void planViewer::rewrap() { lines_ = wrapText(content_, width_); }

bool planViewer::scroll(const formKeyPress& k) {
  // Keys may come before the first drawing has set a size; without lines the largest offset would
  // be 0 and no key could scroll.
  if (lines_.empty()) rewrap();
  int delta = 0;
  std::string t = k.key == formKey::rune ? k.text : "";
  if (k.key == formKey::up || t == "k") delta = -1;
  else if (k.key == formKey::down || t == "j") delta = 1;
  else if (k.key == formKey::pgUp || t == "b") delta = -height_;
  else if (k.key == formKey::pgDown || k.key == formKey::space || t == "f") delta = height_;
  else if (t == "u" || t == "\x15") delta = -std::max(1, height_ / 2);
  else if (t == "d" || t == "\x04") delta = std::max(1, height_ / 2);
  else return false;
  int maxOffset = std::max(0, static_cast<int>(lines_.size()) - height_);
  offset_ = std::clamp(offset_ + delta, 0, maxOffset);
  return true;
}

std::vector<std::string> planViewer::visibleLines() const {
  std::vector<std::string> out;
  // Ends at the last line, so a plan shorter than the view gives fewer rows than its height.
  for (int i = offset_; i < static_cast<int>(lines_.size()) && i < offset_ + height_; ++i)
    out.push_back(lines_[static_cast<std::size_t>(i)]);
  return out;
}

int planViewer::percent() const {
  int total = static_cast<int>(lines_.size());
  // A plan that fits counts as fully seen, and returning here also avoids a division by zero
  // below. Otherwise the offset is set against the largest one: 50 lines in 10 rows at offset 10
  // give 10 / 40, or 25.
  if (total <= height_) return 100;
  double p = static_cast<double>(offset_) / static_cast<double>(total - height_);
  return static_cast<int>(std::clamp(p, 0.0, 1.0) * 100.0);
}

}  // namespace tavix::tui
