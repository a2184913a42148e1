/*
 * Shows one screen of the Issue dialogue and turns what the user does there into an action string
 * for the caller. runLocalDiscussionIssueForm picks the screen from f->Screen and runs it either
 * as a form drawn in an inline region or as plain prompts read line by line. Both ways bind their
 * fields to pointers into the same localDiscussionIssueForm, so the answers stay there between
 * screens and the form data must outlive the fields built over it. An abort becomes an action,
 * while failures of drawing, reading or cleanup come back as errors.
 */
#include "discuss/issue_wizard.h"

#include <memory>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "discuss/records.h"
#include "localrun/pty_runner.h"
#include "tui/inline_region.h"

namespace tavix::discuss {
namespace {

using tui::formGroup;
using tui::formOption;

// What an abort means depends on how the wizard was opened. Without a native mode the user goes
// back to the discussion; with one, say "native_clear", the hand-off itself is cancelled. The
// finalizer refuses "cancel_native" when there is no native mode, so the two must stay in step.
std::string abortAction(const localDiscussionIssueForm& f) { return f.NativeMode.empty() ? "continue" : "cancel_native"; }

// Each part is sanitized on its own before they are joined, and an empty detail adds no separator:
// "Ada" with "Agent" gives "Ada  ·  Agent", "Ada" alone stays "Ada".
std::string optionLabel(const std::string& display, const std::string& detail) {
  std::string label = tui::sanitizeTerminalText(display);
  if (!detail.empty()) label += "  ·  " + tui::sanitizeTerminalText(detail);
  return label;
}

std::vector<formOption> candidateOptions(const std::vector<cli::idCandidate>& list) {
  std::vector<formOption> out;
  for (const auto& c : list) out.push_back({optionLabel(c.Display, c.Detail), c.ID});
  return out;
}

// The placeholder keeps a select from having no rows. Its value is empty on purpose: the required
// validator of the execution assignee field refuses it, so it can be seen but not accepted.
std::vector<formOption> choiceOptions(const std::vector<localDiscussionAssigneeChoice>& list, bool placeholder) {
  std::vector<formOption> out;
  for (const auto& c : list) out.push_back({optionLabel(c.Name, c.Detail), c.Key});
  if (out.empty() && placeholder) out.push_back({"No active Agent or Squad", ""});
  return out;
}

// The values are compared as plain strings elsewhere: by the conditions in editGroups, by the
// branches of runAccessibleEdit and by the finalizer. A renamed value has to change in all of
// them.
std::vector<formOption> executionOptions() {
  return {{"Continue in the current CLI context", "current_context"},
          {"Assign to an Agent or Squad", "assignee"},
          {"Create Issue only", "create_only"}};
}

// A native hand-off offers no way back to the discussion here; it is left by aborting, which
// abortAction turns into "cancel_native".
std::vector<formOption> reviewOptions(const localDiscussionIssueForm& f) {
  std::vector<formOption> out{{"Create Issue", "create"}, {"Back to edit", "edit"}};
  if (f.NativeMode.empty()) out.push_back({"Continue discussion", "continue"});
  return out;
}

std::vector<formOption> pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  std::vector<formOption> out;
  for (const auto& [l, v] : list) out.push_back({l, v});
  return out;
}

// Only the pointer is captured, so the message must outlive the validator; string literals do. A
// value made of blanks counts as empty.
std::function<Error(const std::string&)> requiredValidator(const char* message) {
  return [message](const std::string& v) { return TrimSpace(v).empty() ? NewError(message) : Error(); };
}

// Checks and resolves in one step: a reference that resolves also stores its ID in f->ParentID,
// and a failed lookup becomes the field's validation error. Because of this side effect f must
// live as long as the field.
std::function<Error(const std::string&)> parentCheck(localDiscussionIssueForm* f) {
  return [f](const std::string& typed) -> Error {
    std::string v = TrimSpace(typed);
    // The parent is optional, so blank input passes. The stored ID is cleared as well, or a parent
    // resolved earlier would remain after the user deleted its reference.
    if (v.empty()) {
      f->ParentID.clear();
      return {};
    }
    if (!f->resolveParent) return NewError("parent Issue resolver is unavailable");
    auto r = f->resolveParent(v);
    if (!r) return r.error();
    f->ParentID = r->ID;
    return {};
  };
}

tui::formFieldPtr startDateInput(localDiscussionIssueForm* f) {
  return tui::newFormInput("Start date", "", "YYYY-MM-DD (optional)", &f->StartDate,
                           [](const std::string& v) { return validateLocalDiscussionOptionalDate(v); });
}
// The start date is read through f when the check runs, not when the field is built, so the
// comparison uses the start date the form holds at that moment.
tui::formFieldPtr dueDateInput(localDiscussionIssueForm* f) {
  return tui::newFormInput("Due date", "", "YYYY-MM-DD (optional)", &f->DueDate, [f](const std::string& v) {
    // The format comes first, so the order check is reached only with a due date that passed it.
    if (Error e = validateLocalDiscussionOptionalDate(v)) return e;
    return validateLocalDiscussionDateOrder(f->StartDate, v);
  });
}

// The discussion keeps the terminal raw, so the plain prompts end their lines with
// CR LF themselves.
class crlfWriter final : public tui::Writer {
 public:
  explicit crlfWriter(tui::Writer* out) : out_(out) {}
  // A CR is added only before an LF that does not already follow one, and last_ carries over
  // between calls: "a\nb" goes out as "a\r\nb", while "a\r" followed by a separate "\n" gets no
  // second CR. On success the size of the input is reported, not that of the longer text sent, so
  // a caller that compares the two sees a full write.
  tui::WriteResult Write(std::string_view bytes) override {
    std::string text;
    for (char c : bytes) {
      if (c == '\n' && last_ != '\r') text += '\r';
      text += c;
      last_ = c;
    }
    tui::WriteResult r = tui::writeTerminalSequence(*out_, text);
    return {r.err ? 0 : bytes.size(), r.err};
  }
  int Fd() const override { return out_->Fd(); }

 private:
  tui::Writer* out_;
  // The last input byte of the previous Write. It starts as 0, so a line feed that opens the
  // output gets its CR too.
  char last_ = 0;
};

// Where a full-screen form draws: the inline region on a terminal, nothing elsewhere.
struct drawTarget {
  // Null until runScreen has created it; refit and draw then have nothing to resize or draw on and
  // succeed without doing so.
  std::unique_ptr<tui::localDiscussionInlineRegion> region;
  // Undoes the change to the terminal's output mode. runScreen calls it after the region is
  // closed.
  std::function<Error()> restore;
  tui::Writer* out = nullptr;
  int width = 80, height = 0;  // the terminal's size at the last drawing; 0: unknown

  // Whether the terminal changed size since the last look; the region is then reserved
  // again for the new height (it fills the screen below its first rows).
  Result<bool> refit() {
    int w = 0, h = 0;
    // A size that cannot be read, or is zero, counts as no change: the last known size stays, or
    // the 80 columns set at the start.
    if (!out || !tui::terminalSize(out->Fd(), w, h) || w <= 0 || h <= 0) return false;
    if (w == width && h == height) return false;
    // The first successful look only records the size. The height was still 0, so there is nothing
    // to compare with, and no region exists yet that would have to be reserved again.
    bool known = height > 0;
    width = w;
    height = h;
    if (!known || !region) return false;
    if (Error e = region->reserveAgain(tui::localDiscussionIssueInlineRegionLineCount(out), true))
      return Fail(Wrap(e, "redraw Issue form after a resize"));
    return true;
  }

  // The cells a line may take: the drawing leaves the last column empty, where a
  // terminal would wrap a full line at once or at the next character.
  int lineWidth() const { return std::max(1, width - 1); }

  // A view taller than the region keeps the help line (its last) and the rows from
  // the top, as far as they reach the end of the focused field; when they do not, the
  // rows that end there (a select's options and a field's error are at its end).
  Error draw(const std::vector<std::string>& lines, std::pair<std::size_t, std::size_t> focus) {
    if (!region) return {};
    std::vector<std::string> shown;
    std::size_t rows = static_cast<std::size_t>(std::max(1, region->rows()));
    // Each line is cut to fit one row, so the number of lines equals the number of rows needed.
    // Sanitizing comes first, so that only text that will be shown is measured.
    for (const auto& l : lines)
      shown.push_back(tui::truncateDisplay(tui::sanitizeTerminalText(l), static_cast<std::size_t>(lineWidth())));
    if (shown.size() > rows) {
      std::string help = shown.back();
      shown.pop_back();
      std::size_t room = rows > 1 ? rows - 1 : 1;
      std::size_t last = std::min(std::max(focus.second, focus.first + 1), shown.size());
      std::size_t first = last > room ? last - room : 0;
      shown = std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(first),
                                       shown.begin() + static_cast<std::ptrdiff_t>(std::min(first + room, shown.size())));
      if (rows > 1) shown.push_back(help);
    }
    return region->render(shown);
  }
};

// Runs the form to its end and then reads *answer, which must point at the field the form's last
// select writes. It is a pointer because the choice is known only after the run.
Result<std::string> runScreen(localDiscussionIssueForm* f, const localDiscussionWizardInput& in, tui::Writer* out,
                              bool accessible, tui::form& form, const std::string* answer) {
  Error err;
  if (accessible) {
    err = form.runAccessible({localDiscussionLineReader(in, out), out});
  } else {
    // Only a terminal gets here (runLocalDiscussionIssueForm).
    drawTarget target;
    target.out = out;
    int fd = out->Fd();
    {
      (void)target.refit();
      // The region is reserved before the output mode changes, so a failure here has nothing to
      // undo. A failure in the next step has to close the region itself, because it returns before
      // the common cleanup.
      auto region = tui::localDiscussionInlineRegion::create(out, tui::localDiscussionIssueInlineRegionLineCount(out));
      if (!region) return Fail(Wrap(region.error(), "prepare Issue form inline region"));
      target.region = std::move(*region);
      auto restore = localrun::makeTerminalOutputCompatible(fd);
      if (!restore) {
        (void)target.region->close();
        return Fail(Wrap(restore.error(), "prepare Issue form terminal output"));
      }
      target.restore = *restore;
    }
    // The form is laid out to the same width that draw cuts at, so long text is arranged by the
    // form and not cut off by the drawing.
    form.width(target.lineWidth()).height(target.region->rows());
    err = form.run(
        in.next,
        [&](const std::vector<std::string>& lines) -> Error {
          auto resized = target.refit();
          if (!resized) return resized.error();
          // Without a resize the given lines still fit. After one they were laid out for the old
          // size, so they are dropped and the form is asked for a new view once it knows the new
          // width and height.
          if (!*resized) return target.draw(lines, form.focusedLines());
          form.width(target.lineWidth()).height(target.region->rows());
          return target.draw(form.view(), form.focusedLines());
        },
        in.unread);
    // The rows go first, on the screen they were drawn on: the end of the last layer of
    // terminal modes may give the screen back (an agent that ended meanwhile leaves its
    // alternate screen then), and rows deleted after that would be the main screen's.
    Error cleanup;
    if (target.region)
      if (Error e = target.region->close()) cleanup = Wrap(e, "clean up Issue form inline region");
    // Runs even when closing the region failed, so the terminal gets its mode back either way. The
    // first cleanup error is the one kept.
    if (target.restore)
      if (Error e = target.restore(); e && !cleanup) cleanup = e;
    // A cleanup failure outranks everything else. It is joined with a real form error so that
    // neither is lost, but after a user abort it stands alone, since the abort is not a failure.
    if (cleanup) return Fail(err && !Is(err, tui::errFormUserAborted) ? Join({err, cleanup}) : cleanup);
  }
  // Tested before the general error check, because the abort arrives as an error value as well.
  if (Is(err, tui::errFormUserAborted)) return abortAction(*f);
  if (err) return Fail(err);
  return *answer;
}

// Serves both error screens. f->ErrorAction carries the preselected choice in and the user's
// choice out.
Result<std::string> runErrorScreen(localDiscussionIssueForm* f, const localDiscussionWizardInput& in, tui::Writer* out,
                                   bool accessible, const std::string& title, std::vector<formOption> options) {
  // The first option is the default, so options must hold at least one entry. It is read here
  // because the list is moved into the select below.
  f->ErrorAction = options.front().value;
  std::string message = f->ErrorMessage;
  std::vector<formGroup> groups;
  groups.push_back({"Create Issue from discussion", "",
                    {tui::newFormNote(title, [message] { return message; }, true),
                     tui::newFormSelect("What would you like to do?", "", std::move(options), &f->ErrorAction)},
                    nullptr});
  tui::form form(std::move(groups));
  return runScreen(f, in, out, accessible, form, &f->ErrorAction);
}

// Builds the groups in the order they are shown. What is settled before the form opens (SkipPlan,
// NativeMode, the label list) decides here whether a group is added; what depends on an earlier
// answer is added in any case, with a callback that returns true when the group is to be skipped.
// The callbacks and fields hold f, so it must outlive the form.
std::vector<formGroup> editGroups(localDiscussionIssueForm* f) {
  std::vector<formGroup> g;
  if (!f->SkipPlan)
    g.push_back({"Create Issue from discussion", "Review the final plan before choosing Issue details.",
                 {tui::newFormPlanField(f->PlanContent)}, nullptr});
  // In a native hand-off the finalizer has already set Execution to the native mode, so the
  // question would have no open answer.
  if (f->NativeMode.empty())
    g.push_back({"Execution", "",
                 {tui::newFormSelect("How should this Issue continue?",
                                     "The current CLI keeps the provider session and discussion context.",
                                     executionOptions(), &f->Execution)},
                 nullptr});
  g.push_back({"Title", "",
               {tui::newFormInput("Issue title", "This is pre-filled from the final plan and remains editable.", "",
                                  &f->Title, requiredValidator("title is required"))},
               nullptr});
  g.push_back({"Project", "",
               {tui::newFormSelect("Project", "Press / to filter projects.", candidateOptions(f->Projects),
                                   &f->ProjectID, requiredValidator("project is required"))},
               nullptr});
  // This group and the next have opposite conditions on Execution, so at most one is shown. With
  // "current_context" both are skipped.
  g.push_back({"Assignee", "",
               {tui::newFormSelect("Agent or Squad",
                                   "This assignee will execute the Issue after creation. Press / to filter.",
                                   choiceOptions(f->ExecutionAssignees, true), &f->ExecutionAssigneeKey,
                                   requiredValidator("select an active Agent or Squad, or go back and choose another "
                                                     "execution mode"))},
               [f] { return f->Execution != "assignee"; }});
  g.push_back({"Assignee", "",
               {tui::newFormSelect("Issue assignee",
                                   "Create-only Issues default to you, but can be assigned to another member or left "
                                   "unassigned.",
                                   choiceOptions(f->CreateOnlyAssignees, false), &f->CreateOnlyAssigneeKey)},
               [f] { return f->Execution != "create_only"; }});
  // Without labels a note with its own Continue takes the place of a multi-select that would have
  // no rows.
  if (!f->Labels.empty())
    g.push_back({"Labels", "",
                 {tui::newFormMultiSelect("Labels", "Space toggles a label; press / to filter.",
                                          candidateOptions(f->Labels), &f->LabelIDs)},
                 nullptr});
  else
    g.push_back({"Labels", "", {tui::newFormNote("Labels", [] { return "This workspace has no labels."; }, false, "Continue")},
                 nullptr});
  g.push_back({"More settings", "",
               {tui::newFormSelect("Additional Issue settings", "",
                                   {{"Keep defaults", "defaults"},
                                    {"Configure status, priority, dates, and parent", "configure"}},
                                   &f->AdvancedMode)},
               nullptr});
  // True means skip: unless "configure" was chosen, the next three groups are passed over and
  // their fields keep the values already in f.
  auto basic = [f] { return f->AdvancedMode != "configure"; };
  g.push_back({"Status and priority", "",
               {tui::newFormSelect("Status", "", pairs(localDiscussionStatusOptions()), &f->Status),
                tui::newFormSelect("Priority", "", pairs(localDiscussionPriorityOptions()), &f->Priority)},
               basic});
  // The start date comes first because the check of the due date reads it.
  g.push_back({"Dates", "", {startDateInput(f), dueDateInput(f)}, basic});
  g.push_back({"Parent", "",
               {tui::newFormInput("Parent Issue", "Enter an Issue identifier, UUID, or UUID prefix.", "Optional",
                                  &f->ParentRef, parentCheck(f))},
               basic});
  // The summary is a callback, so it is made from the answers as they are when drawn. A string
  // built here would show the values from before the user edited them.
  g.push_back({"Review", "",
               {tui::newFormNote("Issue summary", [f] { return formatLocalDiscussionIssueSummary(f); }, true),
                tui::newFormSelect("Ready to create?", "", reviewOptions(*f), &f->ReviewAction)},
               nullptr});
  return g;
}

// One accessible step: a form of one group; an abort leaves the whole wizard.
Error askStep(const localDiscussionWizardInput& in, tui::Writer* out, std::vector<tui::formFieldPtr> fields) {
  std::vector<formGroup> g;
  g.push_back({"", "", std::move(fields), nullptr});
  tui::form form(std::move(g));
  Error err = form.runAccessible({localDiscussionLineReader(in, out), out});
  // An abort leaves as errLocalDiscussionContinue, which passes through runAccessibleEdit like any
  // error and is turned into an action by runLocalDiscussionIssueForm.
  return Is(err, tui::errFormUserAborted) ? errLocalDiscussionContinue : err;
}

// Asks one step at a time, so plain conditions on answers already given replace the skip callbacks
// of editGroups. The first error ends the questions, an abort included; answers given until then
// stay in f.
Result<std::string> runAccessibleEdit(localDiscussionIssueForm* f, const localDiscussionWizardInput& in,
                                      tui::Writer* out) {
  auto write = [out](const std::string& text) { return tui::writeTerminalSequence(*out, text).err; };
  if (!f->SkipPlan) {
    if (Error e = write("Final plan\n\n" + SanitizeTerminalText(f->PlanContent, LineBreaks::kKeep) + "\n\n"))
      return Fail(e);
    std::string choice = "details";
    std::vector<formOption> opts{{"Continue to Issue details", "details"}};
    if (f->NativeMode.empty()) opts.push_back({"Continue discussion", "continue"});
    if (Error e = askStep(in, out, {tui::newFormSelect("Review the final plan", "", opts, &choice)})) return Fail(e);
    // Returned at once, before any Issue detail is asked; ReviewAction is not involved.
    if (choice == "continue") return std::string("continue");
  }
  if (f->NativeMode.empty())
    if (Error e = askStep(in, out, {tui::newFormSelect("How should this Issue continue?", "", executionOptions(),
                                                        &f->Execution)}))
      return Fail(e);
  if (Error e = askStep(in, out, {tui::newFormInput("Issue title", "", "", &f->Title, requiredValidator("title is required")),
                                  tui::newFormSelect("Project", "", candidateOptions(f->Projects), &f->ProjectID)}))
    return Fail(e);
  // With "current_context" or a native mode neither branch runs, since the work stays with the
  // provider and no assignee is needed.
  if (f->Execution == "assignee") {
    if (Error e = askStep(in, out, {tui::newFormSelect("Agent or Squad", "", choiceOptions(f->ExecutionAssignees, true),
                                                        &f->ExecutionAssigneeKey,
                                                        requiredValidator("select an active Agent or Squad"))}))
      return Fail(e);
  } else if (f->Execution == "create_only") {
    if (Error e = askStep(in, out, {tui::newFormSelect("Issue assignee", "", choiceOptions(f->CreateOnlyAssignees, false),
                                                        &f->CreateOnlyAssigneeKey)}))
      return Fail(e);
  }
  if (!f->Labels.empty())
    if (Error e = askStep(in, out, {tui::newFormMultiSelect("Labels", "", candidateOptions(f->Labels), &f->LabelIDs)}))
      return Fail(e);
  if (Error e = askStep(in, out, {tui::newFormSelect("Additional Issue settings", "",
                                                      {{"Keep defaults", "defaults"},
                                                       {"Configure status, priority, dates, and parent", "configure"}},
                                                      &f->AdvancedMode)}))
    return Fail(e);
  // All five fields share one step, with the start date before the due date, whose check compares
  // the two.
  if (f->AdvancedMode == "configure")
    if (Error e = askStep(in, out,
                          {tui::newFormSelect("Status", "", pairs(localDiscussionStatusOptions()), &f->Status),
                           tui::newFormSelect("Priority", "", pairs(localDiscussionPriorityOptions()), &f->Priority),
                           startDateInput(f), dueDateInput(f),
                           tui::newFormInput("Parent Issue", "", "Optional", &f->ParentRef, parentCheck(f))}))
      return Fail(e);
  // Built only now, when all the answers it shows are in f.
  std::string summary = SanitizeTerminalText(formatLocalDiscussionIssueSummary(f), LineBreaks::kKeep);
  if (Error e = write("Issue summary\n\n" + summary + "\n\n")) return Fail(e);
  if (Error e = askStep(in, out, {tui::newFormSelect("Ready to create?", "", reviewOptions(*f), &f->ReviewAction)}))
    return Fail(e);
  return f->ReviewAction;
}

// One line being typed at a plain prompt, echoed as it changes: whole characters only
// (C1 controls and bytes that are no UTF-8 are left out), a backspace removes the last
// character whatever its length, and a paste goes in as one line.
class plainLineEditor {
 public:
  explicit plainLineEditor(tui::Writer* echo) : echo_(echo) {}
  // A character is inserted once its last byte has come, so "€", three bytes in UTF-8, is echoed
  // once and never in pieces.
  void typed(unsigned char b) {
    if (auto ch = chars_.add(b)) insert(*ch);
  }
  // An unfinished character is dropped first, or its leading bytes could join with bytes typed
  // after this text.
  void insert(const std::string& text) {
    chars_.reset();
    line_ += text;
    write(text);
  }
  void backspace() {
    chars_.reset();
    if (line_.empty()) return;
    DecodedRune last = DecodeLastRuneInString(line_);
    // Bytes and cells are counted apart: "中" is three bytes but two cells, so three bytes leave
    // the line and two cells are wiped by stepping back, writing spaces and stepping back again. A
    // character without a width of its own leaves the line and nothing is wiped.
    std::size_t cells = tui::displayWidth(std::string_view(line_).substr(line_.size() - last.width));
    line_.resize(line_.size() - std::max<std::size_t>(1, last.width));
    if (cells > 0) write(std::string(cells, '\b') + std::string(cells, ' ') + std::string(cells, '\b'));
  }
  const std::string& line() const { return line_; }

 private:
  void write(const std::string& text) {
    if (echo_) (void)tui::writeTerminalSequence(*echo_, text);
  }
  // May be null; the line is then collected without an echo.
  tui::Writer* echo_;
  tui::utf8KeyAssembler chars_;
  std::string line_;
};

}  // namespace

// Each call of the returned function reads one line with a new editor and parser, so only
// in.unread carries bytes from one line to the next. It returns nullopt on Ctrl-C or at the end of
// the input. echo is kept as a pointer and must outlive the function.
std::function<std::optional<std::string>()> localDiscussionLineReader(localDiscussionWizardInput in, tui::Writer* echo) {
  return [in = std::move(in), echo]() -> std::optional<std::string> {
    plainLineEditor editor(echo);
    tui::terminalInputSequenceState parser;
    std::string buffered, pasted;
    // Hands back the buffered bytes from the given index on, with what the parser still holds.
    // Without this, answers typed ahead in one chunk would be lost with the line that happened to
    // be read first.
    auto giveBack = [&](std::size_t from) {
      std::string rest = from < buffered.size() ? buffered.substr(from) : std::string();
      rest += parser.flushPendingSequence();
      if (!rest.empty() && in.unread) in.unread(rest);
    };
    for (;;) {
      for (std::size_t i = 0; i < buffered.size(); ++i) {
        auto ev = parser.consume(static_cast<unsigned char>(buffered[i]));
        if (!ev) continue;
        // Inside a paste everything is collected raw, so a line break in the pasted text does not
        // end the prompt. At the end marker the whole paste is made into one line and inserted at
        // once.
        if (parser.bracketedPaste) {
          if (!ev->isBracketedPasteEnd()) {
            pasted += ev->raw;
            continue;
          }
          parser.bracketedPaste = false;
          editor.insert(tui::pastedLine(pasted));
          pasted.clear();
          continue;
        }
        if (ev->isBracketedPasteStart()) {
          parser.bracketedPaste = true;
          continue;
        }
        // Keys that come as sequences (arrows, function keys, Alt with a key) have no
        // place in a line; of the keyboard protocol's, the few a line knows count.
        std::int32_t key = ev->sequence && !(ev->encodedKey && !ev->isKeyRelease()) ? -1 : ev->normalizedKey();
        if (key == '\r' || key == '\n') {
          // CR LF in one chunk counts as one Enter. With "ab\r\ncd" the index moves on to the LF
          // and just "cd" is handed back; otherwise the LF would answer the next prompt with an
          // empty line.
          if (!ev->sequence && key == '\r' && i + 1 < buffered.size() && buffered[i + 1] == '\n') ++i;
          if (echo) (void)tui::writeTerminalSequence(*echo, "\n");
          giveBack(i + 1);
          return editor.line();
        }
        if (key == 3) {  // Ctrl-C quits the prompt
          giveBack(i + 1);
          return std::nullopt;
        }
        if (key == 127 || key == 8) {
          editor.backspace();
        } else if (ev->sequence && key >= 32 && !(key >= 0xE000 && key <= 0xF8FF)) {  // not a modifier or keypad key
          // A key that comes as a sequence carries a whole code point, so it is encoded here.
          // Plain bytes may be parts of a character and go through typed() instead.
          std::string ch;
          AppendRune(ch, static_cast<char32_t>(key));
          editor.insert(tui::sanitizeTerminalText(ch));
        } else if (!ev->sequence && key >= 32) {
          editor.typed(static_cast<unsigned char>(key));
        }
      }
      buffered.clear();
      std::optional<std::chrono::milliseconds> limit;
      // A lone Escape looks like the start of a sequence, so the wait is limited while one is
      // pending. Otherwise the prompt waits as long as the user does.
      if (parser.hasPendingSequence()) limit = tui::kFormEscapeDelay;
      auto chunk = in.next(limit);
      if (!chunk) return std::nullopt;
      if (chunk->empty() && limit) (void)parser.flushPendingSequence();  // an Escape or Alt key: nothing to type
      buffered = std::move(*chunk);
    }
  };
}

// A null out means stderr. The accessible flag is a request: output that is not a terminal gets
// the plain screens even when it is false.
Result<std::string> runLocalDiscussionIssueForm(localDiscussionIssueForm* f, const localDiscussionWizardInput& in,
                                                tui::Writer* out, bool accessible) {
  if (!f) return Fail(NewError("Issue form data is unavailable"));
  tui::FdWriter stderrWriter(2);
  if (!out) out = &stderrWriter;
  // Output that is not a terminal shows no drawing: it gets the plain screens, laid
  // out in 80 columns with plain line feeds, after a line feed that starts them on a
  // line of their own. A terminal keeps the terminal's width and, being raw, CR LF.
  bool terminalOut = out->Fd() >= 0 && localrun::isTerminal(out->Fd());
  // Both wrappers are built over the original out and live until this function returns, so the
  // pointer chosen below stays valid while a screen runs.
  crlfWriter rawOut(out);
  tui::wrapWriter laidOut(out, kLocalDiscussionPlainWidth);
  if (!terminalOut) {
    if (!accessible)
      if (Error e = tui::writeTerminalSequence(*out, "\n").err) return Fail(Wrap(e, "position Issue form output"));
    accessible = true;
    out = &laidOut;
  } else if (accessible) {
    out = &rawOut;
  }
  if (f->Screen == "submit_error") {
    std::vector<formOption> opts{{"Retry creation", "create"}, {"Back to edit", "edit"}};
    if (f->NativeMode.empty()) opts.push_back({"Continue discussion", "continue"});
    return runErrorScreen(f, in, out, accessible, "Could not create the Issue", std::move(opts));
  }
  // After a failed load the form holds no projects or assignees to edit, so unlike the submit
  // error this screen offers no "edit".
  if (f->Screen == "load_error") {
    std::vector<formOption> opts{{"Retry", "retry_load"}};
    if (f->NativeMode.empty()) opts.push_back({"Continue discussion", "continue"});
    return runErrorScreen(f, in, out, accessible, "Could not load Issue options", std::move(opts));
  }
  // Any other Screen value leads to the edit form. The review choice is preset on every pass, so
  // "edit" picked last time is not preselected now.
  f->Screen = "edit";
  f->ErrorMessage.clear();
  f->ReviewAction = "create";
  if (accessible) {
    auto r = runAccessibleEdit(f, in, out);
    // Here the abort becomes an action, which in a native hand-off is "cancel_native" and not
    // "continue".
    if (!r && Is(r.error(), errLocalDiscussionContinue)) return abortAction(*f);
    return r;
  }
  tui::form form(editGroups(f));
  return runScreen(f, in, out, false, form, &f->ReviewAction);
}

}  // namespace tavix::discuss
