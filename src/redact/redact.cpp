#include "redact/redact.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <memory>
#include <vector>

#include "base/env.h"

namespace tavix::redact {
namespace {

struct Rule {
  const char* pattern;
  const char* replacement;  // RE2 rewrite syntax: \1 is capture group 1
};

// Order matters: each rule sees the output of the ones before it, so a token after
// "Bearer" is named by its own kind before the generic bearer rule runs.
constexpr std::array<Rule, 15> kRules{{
    {R"(\bAKIA[0-9A-Z]{16}\b)", "[REDACTED AWS KEY]"},
    {R"((?i)(?:aws_secret_access_key|secret_?access_?key)\s*[=:]\s*[A-Za-z0-9/+=]{40})", "[REDACTED AWS SECRET]"},
    {R"((?s)-----BEGIN[A-Z\s]*PRIVATE KEY-----.*?-----END[A-Z\s]*PRIVATE KEY-----)", "[REDACTED PRIVATE KEY]"},
    {R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,255}\b)", "[REDACTED GITHUB TOKEN]"},
    {R"(\bgithub_pat_[A-Za-z0-9_]{20,255}\b)", "[REDACTED GITHUB TOKEN]"},
    {R"(\bsk-[A-Za-z0-9_\-]{20,}\b)", "[REDACTED API KEY]"},
    {R"(\bxox[bporase]-[A-Za-z0-9\-]{10,}\b)", "[REDACTED SLACK TOKEN]"},
    {R"(\bxapp-[A-Za-z0-9\-]{10,}\b)", "[REDACTED SLACK TOKEN]"},
    {R"(\bglpat-[A-Za-z0-9_\-]{20,}\b)", "[REDACTED GITLAB TOKEN]"},
    {R"(\bAIza[0-9A-Za-z_\-]{35}([^0-9A-Za-z_\-]|$))", R"([REDACTED GOOGLE API KEY]\1)"},
    {R"(\b(?:sk|rk)_live_[A-Za-z0-9]{16,}\b)", "[REDACTED STRIPE KEY]"},
    {R"(\bey[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\b)", "[REDACTED JWT]"},
    {R"((?i)\bBearer\s+[A-Za-z0-9\-._~+/]+=*\b)", "Bearer [REDACTED]"},
    {R"((?i)(?:postgres|mysql|mongodb|redis|amqp)(?:ql)?://[^:\s]+:[^@\s]+@)", "[REDACTED CONNECTION STRING]@"},
    {R"((?i)(?:API_KEY|API_SECRET|SECRET_KEY|SECRET|ACCESS_TOKEN|AUTH_TOKEN|PRIVATE_KEY|DATABASE_URL|DB_PASSWORD|DB_URL|REDIS_URL|PASSWORD|TOKEN)\s*[=:]\s*\S+)",
     "[REDACTED CREDENTIAL]"},
}};

// The patterns run on bytes. In UTF-8 mode RE2 stops a class such as \S at the first
// invalid byte, which would leave the rest of a secret in the text; on bytes every
// non-ASCII byte is simply "not white space, not a word character", which is also how
// the boundaries and classes treat non-ASCII characters. Case folding is ASCII only.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

const std::vector<std::unique_ptr<const RE2>>& compiledRules() {
  static const std::vector<std::unique_ptr<const RE2>> compiled = [] {
    std::vector<std::unique_ptr<const RE2>> out;
    out.reserve(kRules.size());
    for (const Rule& r : kRules) out.push_back(std::make_unique<const RE2>(r.pattern, ByteOptions()));
    return out;
  }();
  return compiled;
}

// All rules as one alternation, only to ask whether any of them matches at all: one
// scan that stops at the first hit, instead of fifteen scans of text that holds
// nothing to redact (most text, and nearly every text after a first pass).
const RE2& anyRule() {
  static const std::unique_ptr<const RE2> re = [] {
    std::string all;
    for (const Rule& r : kRules) {
      if (!all.empty()) all += '|';
      all += "(?:";
      all += r.pattern;
      all += ')';
    }
    RE2::Options opts = ByteOptions();
    opts.set_max_mem(32 << 20);
    return std::make_unique<const RE2>(all, opts);
  }();
  return *re;
}

// Every occurrence of `from` (non-empty) replaced by `to`. A home path can occur
// thousands of times in a transcript: the usual case, a mask no longer than the user
// name, is compacted in place without a new buffer (fresh pages of a megabyte cost more
// than the copy); a longer mask is built once into a buffer of the final size. True
// when anything was replaced.
bool replaceEvery(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return false;
  if (to.size() <= from.size()) {
    // The write cursor never passes the text still to be read, so copying forward is safe.
    auto write = text.begin() + static_cast<std::ptrdiff_t>(pos);
    while (pos != std::string::npos) {
      write = std::copy(to.begin(), to.end(), write);
      const std::size_t rest = pos + from.size();
      pos = text.find(from, rest);
      const std::size_t end = pos == std::string::npos ? text.size() : pos;
      write = std::copy(text.begin() + static_cast<std::ptrdiff_t>(rest),
                        text.begin() + static_cast<std::ptrdiff_t>(end), write);
    }
    text.erase(write, text.end());
    return true;
  }
  std::size_t count = 0;
  for (std::size_t p = pos; p != std::string::npos; p = text.find(from, p + from.size())) ++count;
  std::string out;
  out.reserve(text.size() + count * (to.size() - from.size()));
  std::size_t last = 0;
  for (std::size_t p = pos; p != std::string::npos; p = text.find(from, last)) {
    out.append(text, last, p - last);
    out.append(to);
    last = p + from.size();
  }
  out.append(text, last, std::string::npos);
  text.swap(out);
  return true;
}

// RE2::GlobalReplace semantics (every non-overlapping match, leftmost first, each
// match seeing the whole text around it for \b), built into `scratch` so that the
// buffers of a pass are reused instead of a fresh, repeatedly grown copy of the whole
// text per rule. None of the rules can match the empty string.
bool replaceMatches(std::string& text, std::string& scratch, const RE2& re, std::string_view rewrite) {
  re2::StringPiece groups[2];
  const int ngroups = std::min(1 + re.NumberOfCapturingGroups(), 2);
  const re2::StringPiece whole(text);
  std::size_t pos = 0;
  bool any = false;
  scratch.clear();
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, ngroups)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    scratch.append(text, pos, start - pos);
    re.Rewrite(&scratch, rewrite, groups, ngroups);
    pos = start + std::max<std::size_t>(groups[0].size(), 1);
    any = true;
  }
  if (!any) return false;
  if (pos < text.size()) scratch.append(text, pos, std::string::npos);
  text.swap(scratch);
  return true;
}

// One pass of the rules and the home-directory step; true when it changed the text.
bool redactOnce(std::string& text, const std::string& homeDir, const std::string& maskedHome) {
  bool changed = false;
  if (RE2::PartialMatch(text, anyRule())) {
    const auto& res = compiledRules();
    std::string scratch;
    scratch.reserve(text.size() + 256);
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      if (replaceMatches(text, scratch, *res[i], kRules[i].replacement)) changed = true;
    }
  }
  if (!maskedHome.empty() && replaceEvery(text, homeDir, maskedHome)) changed = true;
  return changed;
}

// A replacement can change what its neighbours look like to an earlier rule: a
// credential assignment glued to an AWS key id ("AKIA...TOKEN=x") hides the key until
// the assignment is gone. So passes repeat while they change something; the result of
// Text is final, and redacting it again changes nothing. The cap only guards against a
// rule set that would keep rewriting its own output.
constexpr int kMaxPasses = 8;

// The passes above, over one piece of text on its own.
void redactPasses(std::string& text, const std::string& homeDir, const std::string& maskedHome) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (!redactOnce(text, homeDir, maskedHome)) break;
  }
}

// --- Windows -----------------------------------------------------------------------
//
// Most text holds a secret on a few lines at most, so the rules run only on windows:
// runs of whole lines around each hit of the combined pattern, each redacted on its own
// as if it were the whole text, the lines between copied as they are. The result is the
// same as running every rule over the whole text because a window is cut only where no
// match of any rule, in any pass, can cross the cut:
//  - A window starts at a line start and ends after a line end ("\n", or the end of the
//    text). The line end before a window looks like the start of a text to \b, and no
//    rule anchors at the start or can start with white space.
//  - Every match of a rule starts inside some hit of the combined pattern (its scan
//    stops at the leftmost position where any rule matches), so inside a window.
//  - Only four rules can run past a line end, through white space after a name, an "="
//    or ":" (credential assignments, AWS secrets, bearer tokens), or through a key block.
//    A window grows by the next line while its last line ends, before trailing white
//    space, with a name those rules end in or with "=" or ":", or is blank; and to the
//    end of the first end marker of every key block it holds. Replacements end in "]",
//    "@" or a character that was there, so they never create such a line end, and they
//    start with "[" or "Bearer [", so they never complete a match begun before a window.
//  - A key block's first end marker can be cut by the AWS key rule, which runs before
//    the key block rule; an end marker holding "AKIA" is therefore not trusted and the
//    window grows to the next one.
// The home-directory mask is a literal without a line end, so it never crosses a cut
// either; between windows it is applied directly where masking cannot make a rule match
// (see homeMaskIsInert), and a text where it could is redacted whole.

// ASCII only, as the patterns' \b and classes are (and whatever the locale says).
bool isWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    auto c = static_cast<unsigned char>(s[s.size() - suffix.size() + i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(suffix[i])) return false;
  }
  return true;
}

// Whether a match begun on the line [begin, end) (without its "\n") can run on into
// the next line. Every name the line-crossing rules end in ends in one of these.
bool lineMayContinue(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin && isSpaceByte(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end == begin) return true;
  const std::string_view line = text.substr(begin, end - begin);
  const char last = line.back();
  if (last == '=' || last == ':') return true;
  for (std::string_view name : {"key", "secret", "token", "url", "password", "bearer"}) {
    if (endsWithNoCase(line, name)) return true;
  }
  return false;
}

std::size_t lineStart(std::string_view text, std::size_t pos) {
  const std::size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The end of the line holding `pos`, after its "\n".
std::size_t lineEnd(std::string_view text, std::size_t pos) {
  const std::size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

const RE2& pemBeginMarker() {
  static const RE2 re(R"(-----BEGIN[A-Z\s]*PRIVATE KEY-----)", ByteOptions());
  return re;
}

const RE2& pemEndMarker() {
  static const RE2 re(R"(-----END[A-Z\s]*PRIVATE KEY-----)", ByteOptions());
  return re;
}

struct Window {
  std::size_t begin;
  std::size_t end;
};

// Grows the window ending at `end` (after a line end, or at the end of the text) until
// no match begun inside it can cross its end. `pemScanned` is how far key blocks have
// been looked for, so that each byte is searched once.
std::size_t growWindow(std::string_view text, std::size_t begin, std::size_t end, std::size_t& pemScanned) {
  static constexpr std::string_view kBegin = "-----BEGIN";
  for (;;) {
    bool grew = false;
    // Key blocks that start inside the window end inside it.
    // Searched only up to the window's end: the rest of the text is not this window's.
    const auto findBegin = [&](std::size_t from) { return text.substr(0, end).find(kBegin, from); };
    for (std::size_t at = findBegin(std::max(begin, pemScanned)); at != std::string_view::npos;
         at = findBegin(std::max(at + 1, pemScanned))) {
      const re2::StringPiece whole(text.data(), text.size());
      re2::StringPiece m;
      if (!pemBeginMarker().Match(whole, at, text.size(), RE2::ANCHOR_START, &m, 1)) continue;  // not a key block
      std::size_t from = static_cast<std::size_t>(m.data() - text.data()) + m.size();
      std::size_t markerEnd = std::string_view::npos;
      bool trusted = false;
      while (pemEndMarker().Match(whole, from, text.size(), RE2::UNANCHORED, &m, 1)) {
        const std::string_view marker(m.data(), m.size());
        from = static_cast<std::size_t>(m.data() - text.data()) + m.size();
        markerEnd = from;
        if (marker.find("AKIA") == std::string_view::npos) {
          trusted = true;
          break;
        }
      }
      // Without a trusted end marker, the block may end at any marker there is, the
      // last one at most; no block that starts after that one can end at all.
      pemScanned = trusted ? markerEnd : text.size();
      if (markerEnd != std::string_view::npos && markerEnd > end) {
        end = lineEnd(text, markerEnd - 1);
        grew = true;
      }
    }
    pemScanned = std::max(pemScanned, end);
    // Assignments and bearer tokens broken across lines.
    while (end < text.size() && lineMayContinue(text, lineStart(text, end - 1), end - 1)) {
      end = lineEnd(text, end);
      grew = true;
    }
    if (!grew) return end;
  }
}

// The windows of `text`, in order, disjoint and not adjacent.
std::vector<Window> findWindows(std::string_view text) {
  std::vector<Window> out;
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  std::size_t pemScanned = 0;
  re2::StringPiece hit;
  while (pos < text.size() && anyRule().Match(whole, pos, text.size(), RE2::UNANCHORED, &hit, 1)) {
    const auto hitBegin = static_cast<std::size_t>(hit.data() - text.data());
    const std::size_t hitEnd = hitBegin + std::max<std::size_t>(hit.size(), 1);
    const std::size_t begin = lineStart(text, hitBegin);
    const std::size_t end = growWindow(text, begin, lineEnd(text, hitEnd - 1), pemScanned);
    if (!out.empty() && out.back().end >= begin) {
      out.back().end = end;
    } else {
      out.push_back({begin, end});
    }
    pos = end;
  }
  return out;
}

}  // namespace

std::string CurrentUsername() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
  struct passwd pw {};
  struct passwd* result = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_name == nullptr) return {};
    return result->pw_name;
  }
}

Identity LookupIdentity(const EnvLookup& lookupEnv) {
  Identity id;
  if (lookupEnv) {
    if (auto home = lookupEnv("HOME")) id.HomeDir = *home;
  }
  id.Username = CurrentUsername();
  return id;
}

Redactor::Redactor(Identity identity) : homeDir_(std::move(identity.HomeDir)) {
  const std::string& user = identity.Username;
  if (homeDir_.empty() || user.empty()) return;
  const std::size_t pos = homeDir_.find(user);
  if (pos == std::string::npos) return;  // nothing to mask
  maskedHome_ = homeDir_;
  maskedHome_.replace(pos, user.size(), "****");
  userEndsHome_ = pos + user.size() == homeDir_.size();
  windowed_ = homeMaskIsInert(homeDir_, pos, user.size());
}

std::string Redactor::Text(std::string_view text) const {
  std::string out;
  if (windowed_ && windowedText(text, out)) return out;
  out.assign(text);
  redactPasses(out, homeDir_, maskedHome_);
  return out;
}

// Masking "/home/alice" to "/home/****" in text no rule matches cannot make a rule
// match when the name sits between two "/" (or ends the home path), is made of
// characters every class that takes "*" takes too, and the home path cannot overlap
// itself (so masking never forms a new home path). The one thing left is a word
// character right after a home path that ends in the name: "****" would give it a word
// boundary it did not have. windowedText checks that per occurrence.
bool Redactor::homeMaskIsInert(std::string_view home, std::size_t pos, std::size_t len) {
  if (home.find('\n') != std::string_view::npos || home.find('*') != std::string_view::npos) return false;
  if (pos == 0 || home[pos - 1] != '/') return false;
  if (pos + len != home.size() && home[pos + len] != '/') return false;
  for (const char c : home.substr(pos, len)) {
    if (!isWordByte(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  // The longest proper prefix that is also a suffix (the failure function's last value).
  std::vector<std::size_t> border(home.size(), 0);
  for (std::size_t i = 1, k = 0; i < home.size(); ++i) {
    while (k > 0 && home[i] != home[k]) k = border[k - 1];
    if (home[i] == home[k]) ++k;
    border[i] = k;
  }
  return border.back() == 0;
}

// Appends `gap`, text in which no rule matches, with home paths masked. False when a
// home path is followed by a word character (see homeMaskIsInert).
bool Redactor::appendGap(std::string& out, std::string_view gap) const {
  if (maskedHome_.empty()) {
    out.append(gap);
    return true;
  }
  std::size_t last = 0;
  for (std::size_t at = gap.find(homeDir_); at != std::string_view::npos; at = gap.find(homeDir_, last)) {
    const std::size_t after = at + homeDir_.size();
    if (userEndsHome_ && after < gap.size() && isWordByte(static_cast<unsigned char>(gap[after]))) return false;
    out.append(gap.substr(last, at - last));
    out.append(maskedHome_);
    last = after;
  }
  out.append(gap.substr(last));
  return true;
}

bool Redactor::windowedText(std::string_view text, std::string& out) const {
  out.clear();
  out.reserve(text.size() + 256);
  std::size_t cursor = 0;
  std::string piece;
  for (const Window& w : findWindows(text)) {
    if (!appendGap(out, text.substr(cursor, w.begin - cursor))) return false;
    piece.assign(text.substr(w.begin, w.end - w.begin));
    redactPasses(piece, homeDir_, maskedHome_);
    out += piece;
    cursor = w.end;
  }
  return appendGap(out, text.substr(cursor));
}

std::string Text(std::string_view text) {
  static const Redactor process(LookupIdentity([](std::string_view name) { return LookupEnv(name); }));
  return process.Text(text);
}

}  // namespace tavix::redact
