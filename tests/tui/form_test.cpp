/*
 * Drives the terminal form and the plan viewer with key presses, raw input chunks and plain
 * prompts, then checks the drawn lines and the bound values. Small helpers make key presses for
 * update, while the run tests pass in a reader and a drawing callback. Many tests share one form
 * of three groups whose middle group depends on the chosen mode. Fields write through pointers
 * into a test's own variables, so those are declared before the form.
 */
#include "tui/form.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/quote.h"
#include "base/strings.h"

namespace tavix::tui {
namespace {

// Keeps all that is written and reports it as fully taken without error, so a test can search the
// prompts afterwards.
struct StringWriter final : Writer {
  std::string text;
  WriteResult Write(std::string_view b) override {
    text += b;
    return {b.size(), {}};
  }
  const std::string& str() const { return text; }
};

// Of the keys made here only space carries text, which a text field inserts; the others act by
// their key alone.
formKeyPress K(formKey k) { return {k, k == formKey::space ? " " : ""}; }
formKeyPress R(std::string t) { return {formKey::rune, std::move(t)}; }
// Sends one press per byte, so it suits ASCII text only.
void type(form& f, std::string_view text) {
  for (char c : text) f.update(c == ' ' ? K(formKey::space) : R(std::string(1, c)));
}
std::string joined(const std::vector<std::string>& lines) { return JoinStrings(lines, "\n"); }

TEST(FormKeys, DecodedFromTerminalEvents) {
  // Feeds a fresh parser byte by byte and keeps the last event. A lone ESC yields no event, as it
  // may begin a sequence, so its event is made by hand when the parser still holds it. Without any
  // event the result is `none`.
  auto decode = [](std::string_view bytes) {
    terminalInputSequenceState p;
    std::optional<terminalInputEvent> last;
    for (unsigned char b : bytes)
      if (auto ev = p.consume(b)) last = ev;
    if (!last && p.hasPendingBareEscape()) last = terminalInputEvent{.raw = "\x1b", .key = 27, .sequence = true};
    return last ? decodeFormKey(*last).key : formKey::none;
  };
  // Home and End appear in the several encodings that terminals use. In the "u" sequences the
  // first number is the key's code and the second is 1 plus the modifiers: 99;5 is "c" with Ctrl
  // (1 + 4), and 9;2 is Tab with Shift (1 + 1).
  struct Case {
    const char* bytes;
    formKey want;
  } cases[] = {
      {"\x1b[A", formKey::up},     {"\x1b[B", formKey::down},  {"\x1b[Z", formKey::shiftTab}, {"\r", formKey::enter},
      {"\t", formKey::tab},        {"\x03", formKey::ctrlC},   {"\x7f", formKey::backspace},  {" ", formKey::space},
      {"x", formKey::rune},        {"\x1b", formKey::esc},     {"\x1b[6~", formKey::pgDown},  {"\x1b[99;5u", formKey::ctrlC},
      {"\x1b[9;2u", formKey::shiftTab},
      {"\x1b[C", formKey::right},  {"\x1b[D", formKey::left},  {"\x1b[H", formKey::home},     {"\x1bOH", formKey::home},
      {"\x1b[1~", formKey::home},  {"\x1b[7~", formKey::home}, {"\x1b[F", formKey::end},      {"\x1bOF", formKey::end},
      {"\x1b[4~", formKey::end},   {"\x1b[8~", formKey::end},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(decode(c.bytes)), static_cast<int>(c.want)) << QuoteBytes(c.bytes);
}

// Mode "b" as the default keeps the middle group hidden until a test picks "a". The optional tells
// labels never touched from labels all taken off again.
struct Record {
  std::string title = "Draft";
  std::string mode = "b";
  std::string date;
  std::optional<std::vector<std::string>> labels;
};

// Gives three groups: title and mode, a date shown only in mode "a", and labels. A group's last
// member is its hide rule, where true hides it and nullptr means shown. The fields and the rule
// refer into `r`, which must therefore outlive the form and stay in place.
form twoGroupForm(Record& r) {
  std::vector<formGroup> groups;
  groups.push_back({"First", "", {newFormInput("Title", "", "", &r.title, [](const std::string& v) {
                      return TrimSpace(v).empty() ? NewError("title is required") : Error();
                    }), newFormSelect("Mode", "", {{"Alpha", "a"}, {"Beta", "b"}, {"Gamma", "g"}}, &r.mode)}, nullptr});
  groups.push_back({"Only for alpha", "", {newFormInput("Date", "", "YYYY-MM-DD", &r.date)}, [&r] { return r.mode != "a"; }});
  groups.push_back({"Labels", "", {newFormMultiSelect("Labels", "", {{"bug", "l1"}, {"feature", "l2"}, {"docs", "l3"}}, &r.labels)}, nullptr});
  return form(std::move(groups));
}

TEST(Form, ValidatorBlocksLeavingAndIsShown) {
  Record r;
  form f = twoGroupForm(r);
  // Five presses empty "Draft", and the validator refuses an empty title.
  for (int i = 0; i < 5; ++i) f.update(K(formKey::backspace));
  EXPECT_EQ(r.title, "");
  f.update(K(formKey::enter));
  EXPECT_NE(joined(f.view()).find("* title is required"), std::string::npos) << joined(f.view());
  // The text reaches the title, which shows that the refused Enter left the focus there.
  type(f, "Fix it");
  f.update(K(formKey::enter));
  EXPECT_EQ(r.title, "Fix it");
  EXPECT_NE(joined(f.view()).find("> Beta"), std::string::npos) << "the bound value is pre-selected\n" << joined(f.view());
}

// The text field is edited where its cursor stands, drawn as a block at its place.
TEST(Form, TheTextFieldIsEditedAtItsCursor) {
  // The rows check the bound text and the drawn line, where the block stands at the place of the
  // next insertion. \x15 and \x17 are Ctrl-U and Ctrl-W, which arrive as rune presses. In "ctrl-w
  // over blanks" six steps left from 11 put the cursor at 5, right behind "hello", so that word
  // goes and the blank stays. In "whole characters" the two-byte \xc3\xa9 is passed in one step,
  // so two steps left end before the "d".
  struct Case {
    const char* name;
    std::vector<formKeyPress> keys;  // after typing "hello world"
    std::string text, line;
  } cases[] = {
      {"left moves back", {K(formKey::left), K(formKey::left), R("X")}, "hello worXld", "> hello worX\u2588ld"},
      {"right stops at the end", {K(formKey::left), K(formKey::right), K(formKey::right), R("!")}, "hello world!",
       "> hello world!\u2588"},
      {"home and end", {K(formKey::home), R(">"), K(formKey::end), R("<")}, ">hello world<", "> >hello world<\u2588"},
      {"backspace before the cursor", {K(formKey::home), K(formKey::right), K(formKey::backspace), K(formKey::backspace)},
       "ello world", "> \u2588ello world"},
      {"ctrl-u to the start", {K(formKey::left), K(formKey::left), R("\x15")}, "ld", "> \u2588ld"},
      {"ctrl-w the word before", {R("\x17")}, "hello ", "> hello \u2588"},
      {"ctrl-w over blanks", {K(formKey::left), K(formKey::left), K(formKey::left), K(formKey::left), K(formKey::left),
                             K(formKey::left), R("\x17")},
       " world", "> \u2588 world"},
      {"a paste at the cursor", {K(formKey::home), {formKey::paste, "big "}}, "big hello world", "> big \u2588hello world"},
      {"whole characters", {K(formKey::end), R("\xc3\xa9"), K(formKey::left), K(formKey::left), R("-")},
       "hello worl-d\xc3\xa9", "> hello worl-\u2588d\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::vector<formGroup> groups;
    groups.push_back({"G", "", {newFormInput("Title", "", "", &text)}, nullptr});
    form f(std::move(groups));
    type(f, "hello world");
    for (const auto& k : c.keys) f.update(k);
    EXPECT_EQ(text, c.text);
    // Index 3 is the field's text line; the group title is at index 0.
    EXPECT_EQ(f.view()[2 + 1], c.line) << joined(f.view());
  }
}

// A text wider than the field's line shows the part around the cursor: at the end
// while typing, and the start again on Home.
TEST(Form, AWideTextKeepsTheCursorInSight) {
  std::string text = "a pre-filled title";
  std::vector<formGroup> groups;
  groups.push_back({"G", "", {newFormInput("Title", "", "", &text)}, nullptr});
  form f(std::move(groups));
  f.width(20);
  type(f, " that goes on and on to the end");
  std::string line = f.view()[3];
  // Of the 20 columns the "> " takes 2 and the block 1, which leaves 17 for text: here the last 17
  // characters.
  EXPECT_EQ(line, "> and on to the end\u2588") << line;
  EXPECT_LE(displayWidth(line), 20u);
  f.update(K(formKey::home));
  EXPECT_EQ(f.view()[3], "> \u2588a pre-filled titl");
  for (int i = 0; i < 20; ++i) f.update(K(formKey::right));
  // With the cursor at 20 the window holds the characters 3 to 19, counted from 0, so it begins
  // inside "pre-filled".
  EXPECT_EQ(f.view()[3], "> re-filled title t\u2588");
}

// In a group of two lists only the one with the focus shows its cursor; the other
// marks its choice apart.
TEST(Form, OnlyTheFocusedListOfAGroupShowsItsCursor) {
  std::string status = "todo", priority = "high";
  std::vector<formGroup> groups;
  groups.push_back({"Status and priority", "",
                    {newFormSelect("Status", "", {{"Todo", "todo"}, {"Done", "done"}}, &status),
                     newFormSelect("Priority", "", {{"Low", "low"}, {"High", "high"}}, &priority)},
                    nullptr});
  form f(std::move(groups));
  // Collects the marked lines from a fresh drawing: "> " is the cursor of the focused list, "* "
  // the choice of the other.
  auto cursors = [&] {
    std::vector<std::string> out;
    for (const std::string& l : f.view())
      if (HasPrefix(l, "> ") || HasPrefix(l, "* ")) out.push_back(l);
    return out;
  };
  // Each list starts on the option whose value its string holds, so Priority marks High although
  // Low comes first.
  EXPECT_EQ(cursors(), (std::vector<std::string>{"> Todo", "* High"}));
  f.update(K(formKey::enter));
  EXPECT_EQ(cursors(), (std::vector<std::string>{"* Todo", "> High"}));
}

TEST(Form, HideRulesFollowTheRecordAndBackMovesOver) {
  Record r;
  form f = twoGroupForm(r);
  f.update(K(formKey::enter));  // title
  f.update(K(formKey::enter));  // mode stays "b": the date group is hidden
  EXPECT_EQ(f.view().front(), "Labels");
  // Goes back from the labels to the mode, passing over the date group, which is still hidden.
  f.update(K(formKey::shiftTab));
  EXPECT_EQ(f.view().front(), "First");
  // Moving the cursor sets the bound value at once, before any Enter, and the hide rule then sees
  // mode "a".
  f.update(K(formKey::up));  // Alpha
  EXPECT_EQ(r.mode, "a");
  f.update(K(formKey::enter));
  EXPECT_EQ(f.view().front(), "Only for alpha");
  f.update(K(formKey::esc));
  f.update(K(formKey::esc));  // back to the title, the first field
  f.update(K(formKey::esc));  // nothing before it
  EXPECT_NE(joined(f.view()).find("> Draft"), std::string::npos) << joined(f.view());
  EXPECT_FALSE(f.done());
}

TEST(Form, FilterAndToggleInMultiSelectThenCtrlCAborts) {
  Record r;
  form f = twoGroupForm(r);
  f.update(K(formKey::enter));
  f.update(K(formKey::enter));
  // Opens the filter. "fea" leaves "feature" alone in the list, so the toggles below act on its
  // value, "l2".
  f.update(R("/"));
  type(f, "fea");
  std::string shown = joined(f.view());
  EXPECT_EQ(shown.find("bug"), std::string::npos) << shown;
  f.update(K(formKey::enter));  // leaves the filter, keeps it
  f.update(K(formKey::space));
  EXPECT_EQ(r.labels, std::vector<std::string>{"l2"});
  f.update(K(formKey::space));
  // An unset optional would not equal this: taking off the last choice leaves an empty list.
  EXPECT_EQ(r.labels, std::vector<std::string>{});
  f.update(K(formKey::space));
  EXPECT_FALSE(f.done());
  f.update(K(formKey::enter));
  EXPECT_TRUE(f.done());
  EXPECT_FALSE(f.aborted());
  EXPECT_EQ(r.labels, std::vector<std::string>{"l2"});

  Record r2;
  form g = twoGroupForm(r2);
  g.update(K(formKey::ctrlC));
  EXPECT_TRUE(g.aborted());
}

TEST(Form, RunReadsRawBytesAndEndOfInputAborts) {
  Record r;
  form f = twoGroupForm(r);
  // One chunk for each field: five backspaces and a new title, Up to Alpha, the date that mode "a"
  // brings up, and a space that toggles the first label. The Enter in the last chunk ends the
  // form.
  std::deque<std::optional<std::string>> chunks{std::string("\x7f\x7f\x7f\x7f\x7fNew\r"), std::string("\x1b[A\r"),
                                                std::string("2026-01-02\r"), std::string(" \r")};
  int draws = 0;
  Error e = f.run(
      [&](std::optional<std::chrono::milliseconds>) -> std::optional<std::string> {
        // nullopt means the end of the input, while an empty string would mean a wait that brought
        // no keys.
        if (chunks.empty()) return std::nullopt;
        auto c = chunks.front();
        chunks.pop_front();
        return c;
      },
      [&](const std::vector<std::string>&) {
        ++draws;
        return Error();
      });
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(r.title, "New");
  EXPECT_EQ(r.mode, "a");
  EXPECT_EQ(r.date, "2026-01-02");
  EXPECT_EQ(r.labels, std::vector<std::string>{"l1"});
  EXPECT_GT(draws, 1);

  Record r2;
  form g = twoGroupForm(r2);
  // The end of the input before the form is done counts as an abort by the user.
  EXPECT_TRUE(Is(g.run([](std::optional<std::chrono::milliseconds>) -> std::optional<std::string> { return std::nullopt; },
                       [](const std::vector<std::string>&) { return Error(); }),
                 errFormUserAborted));
}

// The form waits without a limit except while a lone Escape may still begin a
// sequence; the Escape then steps back. What came after the key that finished the
// form is handed back, not dropped.
TEST(Form, RunWaitsWithALimitOnlyForALoneEscapeAndHandsBackTheRest) {
  Record r;
  form f = twoGroupForm(r);
  // The empty chunk stands for the delay running out after the lone ESC, which then becomes a key
  // press. The ESC in "\x1b[A\r" comes with the rest of its sequence and needs no such wait.
  std::deque<std::string> chunks{"\r", "\x1b", "", "\r", "\x1b[A\r", "2026-01-02\r", "\rafter\x1b["};
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  std::string handedBack;
  Error e = f.run(
      [&](std::optional<std::chrono::milliseconds> limit) -> std::optional<std::string> {
        limits.push_back(limit);
        if (chunks.empty()) return std::nullopt;
        auto c = chunks.front();
        chunks.pop_front();
        return c;
      },
      [](const std::vector<std::string>&) { return Error(); }, [&](std::string rest) { handedBack += rest; });
  ASSERT_FALSE(e) << e.Message();
  using ms = std::chrono::milliseconds;
  // One entry for each read. Only the third is bounded, because the chunk before it left a lone
  // ESC pending.
  std::vector<std::optional<ms>> want{std::nullopt, std::nullopt, kFormEscapeDelay, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(limits, want);
  // Title · Escape back from the mode to the title · title again · mode Alpha · the
  // date its group asks for · the labels' Enter ends the form.
  EXPECT_EQ(r.mode, "a");
  EXPECT_EQ(r.date, "2026-01-02");
  // The first byte of the last chunk ends the form, so even the unfinished sequence behind it
  // comes back unchanged.
  EXPECT_EQ(handedBack, "after\x1b[");
}

// Runs `f` over `chunks` (an empty chunk is a wait that ended without keys); the
// limits asked for, the number of drawings and the last one come back.
struct RunTrace {
  // One entry for each read, including the one that met the end of the input.
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  int draws = 0;
  std::vector<std::string> last;
  Error err;
};
// Unless the form is done first, the run goes on until the chunks are used up, and `err` is then
// errFormUserAborted. The form is taken by reference, so a test can look at its view afterwards.
RunTrace runOver(form& f, std::deque<std::string> chunks) {
  RunTrace t;
  t.err = f.run(
      [&](std::optional<std::chrono::milliseconds> limit) -> std::optional<std::string> {
        t.limits.push_back(limit);
        if (chunks.empty()) return std::nullopt;
        auto c = chunks.front();
        chunks.pop_front();
        return c;
      },
      [&](const std::vector<std::string>& lines) {
        ++t.draws;
        t.last = lines;
        return Error();
      });
  return t;
}

// A paste is text for the focused field, however many line breaks it holds: none of
// them is an Enter, so the form stays where it was.
TEST(Form, BracketedPasteIsOneInsertionNeverAKeyPress) {
  struct Case {
    std::string name;
    std::deque<std::string> chunks;
    std::string title;
  };
  std::string eight;
  // Odd lines end in "\r\n" and even ones in "\r"; either must become a single space.
  for (int i = 1; i <= 8; ++i) eight += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\r");
  // Pasted text follows "Draft", where the cursor starts. The split row cuts both paste markers in
  // two, so the parser has to keep its state between chunks. In the row with controls the
  // sequences and \x03 vanish and the tab becomes a space; the "d" after \x03 shows that it did
  // not act as Ctrl-C. In the last row the backspace after the end marker takes the "y" and leaves
  // "x ".
  const std::vector<Case> cases = {
      {"eight lines in one chunk", {"\x1b[200~" + eight + "\x1b[201~"},
       "Draftline 1 line 2 line 3 line 4 line 5 line 6 line 7 line 8 "},
      {"split over chunks", {"\x1b[20", "0~one\n", "two\x1b[2", "01~"}, "Draftone two"},
      {"escape sequences and controls inside", {"\x1b[200~a\x1b]0;owned\a\x1b[2Jb\tc\x03" "d\x1b[201~"}, "Draftab cd"},
      {"keys still work after it", {"\x1b[200~x\ny\x1b[201~\x7f"}, "Draftx "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    form f = twoGroupForm(r);
    RunTrace t = runOver(f, c.chunks);
    EXPECT_TRUE(Is(t.err, errFormUserAborted)) << "the input ended, the form was not done";
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(f.view().front(), "First");
    EXPECT_NE(joined(f.view()).find("> " + c.title), std::string::npos) << joined(f.view());
  }

  // Into a list: the filter takes it while one is being typed; otherwise nothing.
  Record r;
  // The first Enter moves to the mode list, where the pasted line breaks must neither choose nor
  // move on. The next Enter goes to the labels, "/" opens the filter, and the second paste lands
  // in it with its "\r\n" as one space.
  form f = twoGroupForm(r);
  (void)runOver(f, {"\r", "\x1b[200~\r\r\x1b[201~", "\r", "/", "\x1b[200~fea\r\n\x1b[201~"});
  EXPECT_EQ(r.mode, "b");
  EXPECT_NE(joined(f.view()).find("Filter: fea "), std::string::npos) << joined(f.view());
}

// Bytes of a character typed one by one make the character; a C1 control or a byte
// that is no UTF-8 makes nothing, and a backspace takes the whole character.
TEST(Form, TypedCharactersAreWholeCharacters) {
  Record r;
  r.title.clear();
  // The chunks split \xc3\xa9 and the first \xe6\x97\xa5 between their bytes. \xc2\x9b is the
  // control U+009B, and neither \xff nor \x80 can begin a character, so these three leave nothing.
  // The second \xe6\x97\xa5 is whole, and the backspace removes all three of its bytes.
  form f = twoGroupForm(r);
  (void)runOver(f, {"\xc3", "\xa9t\xc2\x9b\xff\x80\xe6\x97", "\xa5\xe6\x97\xa5\x7f"});
  EXPECT_EQ(r.title, "\xc3\xa9t\xe6\x97\xa5");
}

// A key with Alt sends ESC and the key; ESC ] or ESC P begin a control string, which
// must not hold the keys typed after it. After the escape delay it is dropped.
TEST(Form, UnfinishedAltSequenceIsDroppedAfterTheDelay) {
  for (std::string alt : {"\x1b]", "\x1bP", "\x1b[", "\x1b]4"}) {
    SCOPED_TRACE(QuoteBytes(alt));
    Record r;
    form f = twoGroupForm(r);
    // The empty chunk is the delay running out. If the parser still held the opening, "abc" would
    // vanish into the control string instead of following "Draft".
    RunTrace t = runOver(f, {alt, "", "abc"});
    EXPECT_EQ(r.title, "Draftabc");
    // Stops the test here when there are too few reads, as the next line indexes the second.
    ASSERT_GE(t.limits.size(), 2u);
    EXPECT_EQ(t.limits[1], kFormEscapeDelay);
  }
}

// A wait that ends without keys (the terminal changed size) draws the form again.
TEST(Form, WaitWithoutKeysDrawsAgain) {
  Record r;
  form f = twoGroupForm(r);
  RunTrace t = runOver(f, {"", ""});
  // One drawing comes before the first read and one after each empty wait; the end of the input
  // adds none.
  EXPECT_EQ(t.draws, 3);
  // No ESC is pending at any of the three reads, so none has a limit.
  EXPECT_EQ(t.limits, (std::vector<std::optional<std::chrono::milliseconds>>(3, std::nullopt)));
}

TEST(Form, HelpLineNamesEscForBack) {
  Record r;
  form f = twoGroupForm(r);
  EXPECT_EQ(f.view().back(), "enter next · ctrl+c quit") << "the first field has nothing before it";
  f.update(K(formKey::enter));
  EXPECT_EQ(f.view().back(), "↑/↓ move · / filter · enter next · esc back · ctrl+c quit");
  // Mode "b" hides the date group, so this Enter leads straight to the labels, whose help offers
  // space instead of the arrows.
  f.update(K(formKey::enter));
  EXPECT_EQ(f.view().back(), "space toggle · / filter · enter next · esc back · ctrl+c quit");
}

// Outside text in a field (a title taken from the plan, an option's label) shows as
// characters only, drawn and as plain prompts alike.
TEST(Form, OutsideTextShowsWithoutControls) {
  // Holds a window title change, a clear-screen and a clipboard sequence. Only "Plan title" may be
  // left of it.
  std::string title = "Plan \x1b]0;owned\a\x1b[2Jtitle\x1b]52;c;ZWNobw==\a";
  std::string mode = "x";
  std::vector<formGroup> groups;
  groups.push_back({"Group \x1b[31m", "", {newFormInput("Title", "", "", &title),
                    newFormSelect("Mode", "", {{"Label\x1b[H\x9b", "x"}}, &mode)}, nullptr});
  // The control string in the note contains a line break, which must go with it: "one" and " two"
  // join up, while the later break stays. The literal is split before "c" because \x1b would
  // otherwise take it as another hex digit.
  groups.push_back({"Note", "", {newFormNote("Note", [] { return std::string("one\x1b]0;a\nb\a two\nthree\x1b" "c"); })},
                    nullptr});
  form f(std::move(groups));
  // Looks for pieces of the sequences' contents too, since dropping only the ESC and BEL bytes
  // would leave "0;owned" on the screen as text.
  auto clean = [](const std::string& text) {
    return text.find_first_of("\x1b\x07") == std::string::npos && text.find("\xc2\x9b") == std::string::npos &&
           text.find("52;c") == std::string::npos && text.find("0;owned") == std::string::npos;
  };
  std::string drawn = joined(f.view());
  EXPECT_TRUE(clean(drawn)) << QuoteBytes(drawn);
  EXPECT_NE(drawn.find("> Plan title"), std::string::npos) << drawn;
  f.update(K(formKey::enter));
  f.update(K(formKey::enter));
  drawn = joined(f.view());
  EXPECT_TRUE(clean(drawn)) << QuoteBytes(drawn);
  EXPECT_NE(drawn.find("one two\nthree"), std::string::npos) << QuoteBytes(drawn);

  std::string title2 = title;
  std::vector<formGroup> plain;
  plain.push_back({"", "", {newFormInput("Title", "", "", &title2), newFormPlanField("# Plan\x1b]0;owned\a\n- step \x1b[2J")},
                   nullptr});
  form g(std::move(plain));
  StringWriter out;
  // One empty answer keeps the title, and it has to do for the whole form: the plan is printed
  // without needing a line of its own.
  std::deque<std::string> lines{""};
  ASSERT_FALSE(g.runAccessible({[&]() -> std::optional<std::string> {
                                  if (lines.empty()) return std::nullopt;
                                  auto l = lines.front();
                                  lines.pop_front();
                                  return l;
                                },
                                &out}));
  EXPECT_TRUE(clean(out.str())) << QuoteBytes(out.str());
  EXPECT_NE(out.str().find("Title [Plan title]: "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("# Plan\n- step "), std::string::npos) << out.str();
}

TEST(Form, AccessibleModeAsksPlainPrompts) {
  Record r;
  form f = twoGroupForm(r);
  // The empty line keeps the title. 9 is outside 1 to 3, so the mode is asked again and gets 1,
  // Alpha, which brings up the date. "3, 1, 3" picks labels in the order given and counts the
  // repeated 3 once.
  std::deque<std::string> lines{"", "9", "1", "2026-03-04", "3, 1, 3"};
  StringWriter out;
  Error e = f.runAccessible({[&]() -> std::optional<std::string> {
                               if (lines.empty()) return std::nullopt;
                               auto l = lines.front();
                               lines.pop_front();
                               return l;
                             },
                             &out});
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(r.title, "Draft") << "an empty answer keeps the value";
  EXPECT_EQ(r.mode, "a");
  EXPECT_EQ(r.date, "2026-03-04") << "the group shown by the new mode is asked";
  EXPECT_EQ(r.labels, (std::vector<std::string>{"l3", "l1"}));
  EXPECT_NE(out.str().find("Error: enter a number from 1 to 3"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Title [Draft]: "), std::string::npos) << out.str();

  Record r2;
  form g = twoGroupForm(r2);
  // A reader already at its end aborts with the same error as run; it is not taken for an empty
  // answer.
  EXPECT_TRUE(Is(g.runAccessible({[]() -> std::optional<std::string> { return std::nullopt; }, &out}),
                 errFormUserAborted));
}

TEST(PlanViewer, WrapsAndReportsThePercentage) {
  // A line breaks at a blank, which is dropped.
  EXPECT_EQ(wrapText("alpha beta gamma", 10), (std::vector<std::string>{"alpha beta", "gamma"}));
  // A word longer than the width is cut into pieces.
  EXPECT_EQ(wrapText("abcdefghijkl", 5), (std::vector<std::string>{"abcde", "fghij", "kl"}));
  EXPECT_EQ(wrapText("a\n\nb", 5), (std::vector<std::string>{"a", "", "b"}));
  // Width counts columns, not characters: each of these takes two, so only two fit into 4.
  EXPECT_EQ(wrapText("日本語", 4), (std::vector<std::string>{"日本", "語"}));
  EXPECT_EQ(wrapText("x\x1b[31my", 10), (std::vector<std::string>{"xy"})) << "controls are removed";

  planViewer fits("one\ntwo");
  fits.setSize(20, 5);
  // A text that fits has nowhere to scroll and counts as read to the end.
  EXPECT_EQ(fits.percent(), 100);

  std::string plan;
  for (int i = 0; i < 30; ++i) plan += "line " + std::to_string(i) + "\n";
  planViewer v(plan);  // 31 lines with the trailing empty one
  v.setSize(20, 10);
  EXPECT_EQ(v.percent(), 0);
  EXPECT_EQ(v.visibleLines().front(), "line 0");
  v.scroll(R("j"));
  EXPECT_EQ(v.visibleLines().front(), "line 1");
  // 31 lines in a window of 10 leave 21 steps; 1 of 21 is 4.76 percent, cut down to 4.
  EXPECT_EQ(v.percent(), 4);  // 1 of 21
  // A page is the window's 10 lines, so the top goes from 1 to 11.
  v.scroll(K(formKey::space));
  EXPECT_EQ(v.visibleLines().front(), "line 11");
  for (int i = 0; i < 5; ++i) v.scroll(K(formKey::pgDown));
  EXPECT_EQ(v.percent(), 100);
  v.scroll(R("b"));
  EXPECT_EQ(v.visibleLines().front(), "line 11");

  planViewer tiny("abc");
  // Sizes below one count as one column and one row, so a single "a" is shown.
  tiny.setSize(0, -3);
  EXPECT_EQ(tiny.visibleLines(), std::vector<std::string>{"a"});
}

// The viewer takes the rows its group leaves of the form's height: at any height its
// heading and the first lines of the plan are in sight, and it scrolls from the top.
TEST(PlanViewer, FitsTheFormsHeight) {
  std::string plan = "# Proposed Plan\n## Add login page\n";
  for (int i = 1; i <= 30; ++i) plan += "- step " + std::to_string(i) + "\n";
  for (int height : {10, 12, 20, 37}) {
    SCOPED_TRACE(height);
    std::vector<formGroup> groups;
    groups.push_back({"Create Issue from discussion", "Review the final plan before choosing Issue details.",
                      {newFormPlanField(plan)}, nullptr});
    form f(std::move(groups));
    f.width(58).height(height);
    auto lines = f.view();
    // The height bounds the whole drawing, with the group's title, its description and the button,
    // not the plan alone.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(height)) << joined(lines);
    std::string shown = joined(lines);
    EXPECT_NE(shown.find("Final plan"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  # Proposed Plan"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[ Continue ]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("·  0%"), std::string::npos) << shown;
    // At height 10 only the plan's two heading lines are asked for; from 12 up the first step must
    // show as well.
    if (height >= 12) {
      EXPECT_NE(shown.find("  - step 1\n"), std::string::npos) << shown;
    }
    // One line down must hide the first heading and keep the second, which shows that the view
    // began at the very top.
    f.update(R("j"));
    shown = joined(f.view());
    EXPECT_EQ(shown.find("  # Proposed Plan"), std::string::npos) << "scrolled by a line\n" << shown;
    EXPECT_NE(shown.find("  ## Add login page"), std::string::npos) << shown;
  }
}

TEST(PlanViewer, FieldKeysAndPlaceInTheForm) {
  std::string other;
  std::vector<formGroup> groups;
  std::string plan;
  for (int i = 0; i < 40; ++i) plan += "step " + std::to_string(i) + "\n";
  groups.push_back({"Plan", "", {newFormPlanField(plan)}, nullptr});
  groups.push_back({"Title", "", {newFormInput("Title", "", "", &other)}, nullptr});
  form f(std::move(groups));
  EXPECT_NE(joined(f.view()).find("Scroll to review the full plan  ·  0%"), std::string::npos) << joined(f.view());
  f.update(K(formKey::esc));  // the first field: nothing before it
  f.update(K(formKey::space));  // a page down, not a move
  EXPECT_EQ(f.view().front(), "Plan");
  // The page down moved the position off the start.
  EXPECT_EQ(joined(f.view()).find("0%"), std::string::npos);
  // Tab leaves the plan where space only scrolled it, and shift+tab comes back.
  f.update(K(formKey::tab));
  EXPECT_EQ(f.view().front(), "Title");
  f.update(K(formKey::shiftTab));
  EXPECT_EQ(f.view().front(), "Plan");
}

}  // namespace
}  // namespace tavix::tui
