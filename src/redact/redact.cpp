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
}

std::string Redactor::Text(std::string_view text) const {
  std::string out(text);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (!redactOnce(out, homeDir_, maskedHome_)) break;
  }
  return out;
}

std::string Text(std::string_view text) {
  static const Redactor process(LookupIdentity([](std::string_view name) { return LookupEnv(name); }));
  return process.Text(text);
}

}  // namespace tavix::redact
