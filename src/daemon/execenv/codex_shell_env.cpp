// The shell-environment policy of a Codex task (agent/codex/shell_env.h), written as
// the last managed block of config.toml after every policy of the user's own is cut
// out. The cut works on byte spans of the top-level
// expressions, found by a small scanner of our own (the TOML parser gives no byte
// offsets); the parser validates the text before and after.
#include <algorithm>
#include <map>

#include "agent/codex/shell_env.h"
#include "agent/kinds.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/execenv/codex_config.h"

namespace tavix::execenv {

namespace {

// ---- A scanner of top-level TOML expressions ----

struct tomlExpr {
  // For a header, `keys` is the full table path; for a key/value line it is the dotted key as
  // written, relative to the table it stands in.
  bool header = false;
  std::vector<std::string> keys;
  size_t keyStart = 0;  // first byte of the first key part
  size_t end = 0;       // key/value: one past the value's last byte
};

// A single forward pass with one cursor. Each parsing method starts at the first byte of its
// construct and leaves the cursor just past it, or returns an error. It finds boundaries and
// checks little else, so the text should already have passed the TOML parser.
class tomlScanner {
 public:
  explicit tomlScanner(std::string_view s) : s_(s) {}

  // Returns headers and key/value lines in file order, which the caller needs to know which table
  // a key belongs to. Blank lines and comments give no entry. Each expression must be followed by
  // a line end or the end of the text.
  Result<std::vector<tomlExpr>> Scan() {
    std::vector<tomlExpr> out;
    while (true) {
      skipBlankAndComments();
      if (i_ >= s_.size()) return out;
      tomlExpr e;
      if (s_[i_] == '[') {
        e.header = true;
        // An array table opens with two brackets and must close with two; both kinds are recorded
        // alike.
        const bool array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        skipWS();
        e.keyStart = i_;
        if (Error err = key(e.keys)) return Fail(err);
        skipWS();
        if (!eat(']') || (array && !eat(']'))) return Fail(fail("unterminated table header"));
      } else {
        e.keyStart = i_;
        if (Error err = key(e.keys)) return Fail(err);
        skipWS();
        if (!eat('=')) return Fail(fail("expected '=' after key"));
        skipWS();
        if (Error err = value()) return Fail(err);
        // Taken before trailing blanks and comments are skipped, so a cut up to here leaves a
        // comment on the same line in place.
        e.end = i_;
      }
      out.push_back(std::move(e));
      skipWS();
      if (i_ < s_.size() && s_[i_] == '#') skipComment();
      if (i_ < s_.size() && !newline()) return Fail(fail("expected end of line"));
    }
  }

 private:
  Error fail(std::string_view what) const { return Errorf("{} at byte {}", what, i_); }
  // Moves the cursor only on a match, so callers can try one character after another.
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  void skipWS() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skipComment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  // Accepts LF and CRLF; a carriage return alone does not end a line.
  bool newline() {
    if (at("\r\n")) {
      i_ += 2;
      return true;
    }
    return eat('\n');
  }
  // Goes on as long as it passes a line end, so it stops at the first byte of the next expression
  // or at the end of the text.
  void skipBlankAndComments() {
    for (;;) {
      skipWS();
      if (i_ < s_.size() && s_[i_] == '#') skipComment();
      if (!newline()) return;
    }
  }

  // Reads a dotted key and splits it only at dots outside quotes: a . "b.c" gives the two parts a
  // and b.c. Blanks after the last part are skipped as well, so the cursor ends on the "=" or "]"
  // that the caller expects.
  Error key(std::vector<std::string>& parts) {
    for (;;) {
      skipWS();
      std::string part;
      if (i_ >= s_.size()) return fail("expected key");
      if (s_[i_] == '"') {
        if (Error err = basicString(&part)) return err;
      } else if (s_[i_] == '\'') {
        if (Error err = literalString(&part)) return err;
      } else {
        size_t b = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '-')) {
          ++i_;
        }
        // No bare-key character was read, as in "a..b" or a line that starts with "=".
        if (b == i_) return fail("expected key");
        part = std::string(s_.substr(b, i_ - b));
      }
      parts.push_back(std::move(part));
      skipWS();
      if (!eat('.')) return {};
    }
  }

  // Expects the cursor on the opening quote. `out` is null when a value is being passed over,
  // where only its end matters.
  Error basicString(std::string* out) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\n') return fail("newline in string");
      // The backslash and the character after it are taken as a pair, so an escaped quote does not
      // end the string.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        // Keys with escapes are rare; the raw escape is kept, which never names a policy.
        if (out) *out += s_[i_];
        ++i_;
      }
      if (out) *out += s_[i_];
      ++i_;
    }
    if (!eat('"')) return fail("unterminated string");
    return {};
  }
  // Single-quoted strings have no escapes: a backslash is an ordinary character and the next quote
  // ends the string.
  Error literalString(std::string* out) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] == '\n') return fail("newline in string");
      if (out) *out += s_[i_];
      ++i_;
    }
    if (!eat('\'')) return fail("unterminated string");
    return {};
  }
  Error multiline(std::string_view delim) {
    i_ += 3;
    while (i_ < s_.size()) {
      // Only the double-quoted form has escapes. Passing over the next byte keeps an escaped quote
      // from counting towards the delimiter.
      if (delim == "\"\"\"" && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (at(delim)) {
        i_ += 3;
        // Up to two quotes of the delimiter's kind may end the content.
        for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == delim[0]; ++k) ++i_;
        return {};
      }
      ++i_;
    }
    return fail("unterminated multi-line string");
  }
  // Arrays may spread over several lines with comments between elements, so line ends are skipped
  // here, unlike inside an inline table.
  void skipInsideBrackets() {
    for (;;) {
      skipWS();
      if (i_ < s_.size() && s_[i_] == '#') skipComment();
      if (!newline()) return;
    }
  }

  // Moves past one value without keeping it, calling itself for nested arrays and inline tables.
  // Numbers, booleans and dates are taken as a run of characters and are not checked.
  Error value() {
    if (i_ >= s_.size()) return fail("expected value");
    // The triple quotes have to be tried first; otherwise the opening of a multi-line string would
    // be read as an empty string followed by a stray quote.
    if (at("\"\"\"")) return multiline("\"\"\"");
    if (at("'''")) return multiline("'''");
    if (s_[i_] == '"') return basicString(nullptr);
    if (s_[i_] == '\'') return literalString(nullptr);
    if (s_[i_] == '[') {
      ++i_;
      for (;;) {
        skipInsideBrackets();
        // Tested at the start of each round, which accepts both an empty array and a comma after
        // the last element.
        if (eat(']')) return {};
        if (Error err = value()) return err;
        skipInsideBrackets();
        if (eat(',')) continue;
        if (eat(']')) return {};
        return fail("expected ',' or ']' in array");
      }
    }
    if (s_[i_] == '{') {
      ++i_;
      skipWS();
      if (eat('}')) return {};
      for (;;) {
        std::vector<std::string> ignored;
        if (Error err = key(ignored)) return err;
        skipWS();
        if (!eat('=')) return fail("expected '=' in inline table");
        skipWS();
        if (Error err = value()) return err;
        skipWS();
        if (eat(',')) continue;
        if (eat('}')) return {};
        return fail("expected ',' or '}' in inline table");
      }
    }
    const size_t b = i_;
    // Comma and closing brackets end a scalar, so in [1,2] the first element is just "1".
    auto scalarChar = [&](char c) {
      return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '#' && c != ',' && c != ']' && c != '}';
    };
    while (i_ < s_.size() && scalarChar(s_[i_])) ++i_;
    // A date and a time may stand apart by one space.
    if (i_ - b == 10 && s_[b + 4] == '-' && i_ + 1 < s_.size() && s_[i_] == ' ' &&
        std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
      ++i_;
      while (i_ < s_.size() && scalarChar(s_[i_])) ++i_;
    }
    if (b == i_) return fail("expected value");
    return {};
  }

  // A view of the caller's text, which has to outlive the scanner; the offsets in the results
  // count from its first byte.
  std::string_view s_;
  size_t i_ = 0;
};

// Half-open: `end` is one past the last byte to cut.
struct tomlByteRange {
  long long start = 0, end = 0;
};

Error errorsForInvalidShellEnvTOML(std::string_view detail) {
  return Errorf("parse config.toml shell environment expressions: {}", detail);
}

// Covers the whole line of a header, with its brackets, any trailing comment and the line end. In
// "a=1\n[x]\n" the key starts at byte 5, so the range is 4 to 8. The keys below the header are not
// included; they are cut as expressions of their own.
Result<tomlByteRange> tomlTableHeaderLineRange(std::string_view content, const tomlExpr& header) {
  if (header.keys.empty()) return Fail(errorsForInvalidShellEnvTOML("table header has no key"));
  if (header.keyStart > content.size()) return Fail(errorsForInvalidShellEnvTOML("table key range is outside config"));
  const size_t nl = content.substr(0, header.keyStart).rfind('\n');
  const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  size_t end = content.find('\n', header.keyStart);
  end = end == std::string_view::npos ? content.size() : end + 1;
  return tomlByteRange{static_cast<long long>(start), static_cast<long long>(end)};
}

// Sorts the ranges, joins those that touch or overlap, then copies the text between them. Ranges
// 4-8, 8-11 and 20-25 become 4-11 and 20-25. Without the joining, an overlap would make the gap
// length negative in the copy loop.
Result<std::string> removeTOMLByteRanges(std::string_view content, std::vector<tomlByteRange> ranges) {
  if (ranges.empty()) return std::string(content);
  std::sort(ranges.begin(), ranges.end(),
            [](const tomlByteRange& a, const tomlByteRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<tomlByteRange> merged;
  for (const tomlByteRange& r : ranges) {
    // One range outside the text fails the whole edit, so no partly cut text is returned.
    if (r.start < 0 || r.end < r.start || r.end > static_cast<long long>(content.size())) {
      return Fail(errorsForInvalidShellEnvTOML("expression range is outside config"));
    }
    if (merged.empty() || r.start > merged.back().end) {
      merged.push_back(r);
    } else {
      merged.back().end = std::max(merged.back().end, r.end);
    }
  }
  std::string out;
  long long at = 0;
  for (const tomlByteRange& r : merged) {
    out.append(content.substr(static_cast<size_t>(at), static_cast<size_t>(r.start - at)));
    at = r.end;
  }
  out.append(content.substr(static_cast<size_t>(at)));
  return out;
}

// Matches on the leading parts, so subtables and dotted keys under a policy count too:
// shell_environment_policy.set as well as profiles.work.shell_environment_policy. The profile name
// in the middle may be anything.
bool isCodexShellEnvPolicyPath(const std::vector<std::string>& path) {
  if (!path.empty() && path[0] == "shell_environment_policy") return true;
  return path.size() >= 3 && path[0] == "profiles" && path[2] == "shell_environment_policy";
}

}  // namespace

// The body is validated alone, before the header and the begin and end markers are put around it.
// The markers are what lets the next run find and remove this block.
Result<std::string> renderTavixShellEnvBlock(const std::vector<std::string>& includeOnly) {
  std::string body = agent::codexShellEnvPolicyTable(includeOnly);
  if (Error err = agent::validateTOML(body)) return Fail(Wrap(err, "render shell_environment_policy"));
  return std::string(kCodexShellEnvBlock.begin) + "\n[shell_environment_policy]\n" + body + "\n" +
         std::string(kCodexShellEnvBlock.end) + "\n";
}

// Cuts policy headers and policy keys out of the text and leaves the other bytes as they were.
// Text that is blank comes back unchanged. Validation comes first because the scanner accepts some
// text that is not valid TOML.
Result<std::string> stripUserShellEnvPolicy(std::string_view content) {
  if (TrimSpace(content).empty()) return std::string(content);
  if (Error err = agent::validateTOML(content)) return Fail(Wrap(err, "parse config.toml before shell environment update"));
  auto exprs = tomlScanner(content).Scan();
  if (!exprs) return Fail(Wrap(exprs.error(), "parse config.toml shell environment expressions"));
  std::vector<std::string> table;
  std::vector<tomlByteRange> ranges;
  for (const tomlExpr& e : *exprs) {
    if (e.header) {
      if (isCodexShellEnvPolicyPath(e.keys)) {
        auto r = tomlTableHeaderLineRange(content, e);
        if (!r) return Fail(r.error());
        ranges.push_back(*r);
      }
      // Set for removed headers as well, because the keys that follow have to be recognised as
      // part of the policy and cut with it.
      table = e.keys;
      continue;
    }
    // A key's full path is the current table plus its own parts: shell_environment_policy.inherit
    // under [profiles.work] is recognised only once the two are joined.
    std::vector<std::string> full = table;
    full.insert(full.end(), e.keys.begin(), e.keys.end());
    if (isCodexShellEnvPolicyPath(full)) {
      ranges.push_back({static_cast<long long>(e.keyStart), static_cast<long long>(e.end)});
    }
  }
  return removeTOMLByteRanges(content, std::move(ranges));
}

// Builds the new text in memory and writes it only after it validates, so a failure before the
// write leaves the file as it was. A missing file is treated as empty; any other read error is
// returned.
Error EnsureCodexShellEnvPolicyConfig(const std::string& configPath, const std::vector<std::string>& includeOnly,
                                      const Logger* logger) {
  std::string old;
  if (auto r = ReadRegularFile(configPath)) {
    old = std::move(*r);
  } else if (!Is(r.error(), ErrNotExist)) {
    return Wrap(r.error(), "read config.toml");
  }
  // The managed block goes first, markers included. If the policy were stripped first, the block
  // would lose its contents while its marker lines were still in the text.
  auto stripped = stripUserShellEnvPolicy(removeCodexBlocks(old, kCodexShellEnvBlock));
  if (!stripped) return stripped.error();
  auto block = renderTavixShellEnvBlock(includeOnly);
  if (!block) return block.error();
  // Trimming the end before adding one blank line keeps repeated runs from piling up empty lines,
  // so an unchanged policy gives the same text again. The block stands last because keys after it
  // would fall into its table.
  std::string rest = TrimRight(*stripped, " \t\r\n");
  std::string next = rest.empty() ? *block : rest + "\n\n" + *block;
  if (Error err = agent::validateTOML(next)) return Wrap(err, "validate generated config.toml shell environment policy");
  // Nothing changed, so the file is not written again.
  if (next == old) return {};
  if (Error err = writeFileKeepingMode(configPath, next, 0600)) return Wrap(err, "write config.toml");
  if (logger) {
    logger->Debug("codex shell environment: wrote managed shell_environment_policy",
                  {{"config_path", configPath}, {"include_count", static_cast<int>(includeOnly.size())}});
  }
  return {};
}

// Returns the list of variable names that was written as the policy, so the caller works with the
// same list as the file. A provider without a Codex home gets an empty list and no file is
// touched. For the others a blank home is an error, since the path would otherwise not lead into a
// task home.
Result<std::vector<std::string>> configureCodexTaskShellEnvironment(std::string_view provider,
                                                                    std::string_view codexHome,
                                                                    const std::vector<std::string>& inherited,
                                                                    const std::map<std::string, std::string>& agentEnv,
                                                                    const Logger* logger) {
  if (!agent::kindIs(provider, &agent::agentKind::codexHome)) return std::vector<std::string>{};
  const std::string home = TrimSpace(codexHome);
  if (home.empty()) return Fail(NewError("configure Codex shell environment: task CODEX_HOME is missing"));
  std::vector<std::string> list = agent::codexShellEnvAllowlist(inherited, &agentEnv, true);
  if (Error err = EnsureCodexShellEnvPolicyConfig(JoinPath(home, "config.toml"), list, logger)) {
    return Fail(Wrap(err, "configure Codex shell environment"));
  }
  return list;
}

}  // namespace tavix::execenv
