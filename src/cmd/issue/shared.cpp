/*
 * Holds the value lists for issue fields, the checks made against them, and flag helpers used by
 * several issue commands. The lists are function-local statics, built on first use and returned by
 * reference, so callers can keep the reference. The field checks and the date check return an
 * empty Error on success and otherwise one carrying the validation exit code, with the refused
 * value quoted.
 */
#include "cmd/issue/shared.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"

namespace tavix::cmd {

const std::vector<std::string>& validIssueStatuses() {
  static const std::vector<std::string> v = {"backlog", "todo",    "in_progress", "in_review",
                                             "done",    "blocked", "cancelled"};
  return v;
}

const std::vector<std::string>& validIssuePriorities() {
  static const std::vector<std::string> v = {"urgent", "high", "medium", "low", "none"};
  return v;
}

const std::vector<std::string>& validIssueSortColumns() {
  static const std::vector<std::string> v = {"position",   "title",    "created_at",
                                             "start_date", "due_date", "priority"};
  return v;
}

const std::vector<std::string>& directionalIssueSortColumns() {
  // Derived from the full list, so a newly added sort column becomes directional without an edit
  // here. The order of the rest is kept: title, created_at, start_date, due_date, priority.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const auto& c : validIssueSortColumns()) {
      if (c != "position") out.push_back(c);
    }
    return out;
  }();
  return v;
}

Error validateIssueEnum(std::string_view field, std::string_view value,
                        const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  // A value outside the flag's domain is an invalid request, refused before any is sent.
  return WithExitCode(ExitValidation,
                      Errorf("invalid {} {}; valid values: {}", field, Quote(value), JoinStrings(allowed, ", ")));
}

Error validateCalendarDay(std::string_view flag, std::string_view value) {
  // Reads n digits, or gives -1 at the first character that is not one. It does no bounds check
  // and relies on the length test below having passed.
  auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (value[i] < '0' || value[i] > '9') return -1;
      v = v * 10 + (value[i] - '0');
    }
    return v;
  };
  // The length is tested first, so the indexing after it stays within the text.
  bool ok = value.size() == 10 && value[4] == '-' && value[7] == '-';
  if (ok) {
    int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    // The month range must be tested before kDays[m - 1] is read. February is listed with 29 days
    // and narrowed last: 2023-02-29 passes the table, but 2023 is not divisible by 4, so it fails.
    ok = y >= 0 && m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] && (m != 2 || d <= 28 || leap);
  }
  if (ok) return {};
  return WithExitCode(ExitValidation, Errorf("invalid --{} {}: not a calendar day (YYYY-MM-DD)", flag, Quote(value)));
}

Error validateIssueStatus(std::string_view value) {
  return validateIssueEnum("status", value, validIssueStatuses());
}

Error validateIssuePriority(std::string_view value) {
  return validateIssueEnum("priority", value, validIssuePriorities());
}

// Binds the flags straight to the caller's objects, which must therefore outlive the flag set.
void bindDescriptionFlags(cmdkit::FlagSet& f, TextSource& description,
                          bool& allowExternalFile, const std::string& title,
                          const std::string& noun, const std::string& staleWhat) {
  f.String(&description.inlineText, "description", "",
           title + " (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve "
                   "literal backslashes)");
  f.Bool(&description.fromStdin, "description-stdin", false,
         "Read " + noun + " from stdin (preserves multi-line content verbatim)");
  f.String(&description.file, "description-file", "",
           "Read " + noun +
               " from a UTF-8 file (preserves multi-line content verbatim; use this on Windows "
               "when stdin piping mangles non-ASCII bytes). The path must be inside the current "
               "working directory unless --allow-external-file is set.");
  f.Bool(&allowExternalFile, "allow-external-file", false,
         "Allow --description-file / --attachment to read a path outside the current working "
         "directory. Off by default so a stale " +
             staleWhat + " from another run/environment can't be picked up (PEL-4252).");
}

Error exactlyOneOf(cmdkit::Command& c, const std::vector<std::string>& names) {
  std::vector<std::string> given;
  for (const auto& n : names) {
    // Counts flags by whether they were set, not by their value.
    if (c.Changed(n)) given.push_back("--" + n);
  }
  if (given.size() == 1) return {};
  std::string all;
  // For names "a" and "b" this builds "--a, --b"; the entries in given already carry their dashes.
  for (const auto& n : names) all += (all.empty() ? "--" : ", --") + n;
  if (given.empty()) return Errorf("one of {} is required", all);
  std::string some;
  for (const auto& g : given) some += (some.empty() ? "" : ", ") + g;
  return Errorf("only one of {} may be given (got {})", all, some);
}

}  // namespace tavix::cmd
