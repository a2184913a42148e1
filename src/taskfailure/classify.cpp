#include "taskfailure/classify.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace tavix::taskfailure {
namespace {

// The patterns only look at ASCII digits, so they run on bytes: a non-ASCII character
// next to a number counts as "not a digit" either way, and invalid UTF-8 cannot stop a
// match.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

// Status codes that stand alone, not as digits of a longer number (14015 is no 401).
struct StatusPatterns {
  RE2 httpAuthCodeRe;
  RE2 httpQuotaCodeRe;
  RE2 httpCapacityCodeRe;
  RE2 providerHTTP5xxRe;
};

const StatusPatterns& statusPatterns() {
  static const StatusPatterns p{
      {"(^|[^0-9])(401|403)([^0-9]|$)", ByteOptions()},
      {"(^|[^0-9])402([^0-9]|$)", ByteOptions()},
      {"(^|[^0-9])(429|529)([^0-9]|$)", ByteOptions()},
      {"(^|[^0-9])5[0-9][0-9]([^0-9]|$)", ByteOptions()},
  };
  return p;
}

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

}  // namespace

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

Reason Classify(std::string_view raw) {
  const std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return Reason(kUnknown);
  const std::string lowered = ToLower(trimmed);
  const std::string_view t = lowered;

  // The order is part of the contract: a text that names both a token and a limit is a
  // context overflow even when it also mentions a rate limit, and 529 is capacity, not
  // a server error.
  if (containsAny(t, {"context length", "context_length_exceeded", "maximum context", "prompt is too long",
                      "context size has been exceeded"}) ||
      (contains(t, "token") && contains(t, "limit"))) {
    return Reason(kContextOverflow);
  }
  if (contains(t, "missing environment variable") || (contains(t, "missing") && contains(t, "api_key")) ||
      (contains(t, "api key") && contains(t, "required")) ||
      containsAny(t, {"no llm provider configured", "no provider configured"})) {
    return Reason(kMissingConfig);
  }
  if (matches(t, statusPatterns().httpAuthCodeRe) ||
      containsAny(t, {"unauthorized", "login required", "not logged in", "please login again", "refresh token",
                      "invalid api key", "access token", "subscription access", "does not have access",
                      "you may not have access"})) {
    return Reason(kProviderAuthOrAccess);
  }
  if (matches(t, statusPatterns().httpQuotaCodeRe) ||
      containsAny(t, {"insufficient_balance", "balance is too low", "monthly usage limit", "usage limit",
                      "you've hit your limit", "you\xe2\x80\x99ve hit your limit", "credits", "quota"})) {
    return Reason(kProviderQuotaLimit);
  }
  if (matches(t, statusPatterns().httpCapacityCodeRe) || containsAny(t, {"rate limit", "overloaded", "no capacity available"})) {
    return Reason(kProviderCapacityOrRateLimit);
  }
  if (containsAny(t, {"server had an error", "provider returned error", "internal error", "service unavailable",
                      "bad gateway"}) ||
      matches(t, statusPatterns().providerHTTP5xxRe)) {
    return Reason(kProviderServerError);
  }
  if (containsAny(t, {"stream disconnected", "connection closed", "mid-response", "error sending request",
                      "unable to connect", "dial tcp", "connection refused", "connectionrefused", "dns",
                      "i/o timeout"})) {
    return Reason(kProviderNetwork);
  }
  if ((contains(t, "model") && contains(t, "not found")) ||
      containsAny(t, {"unknown model", "selected model", "http 404", "404 page not found"})) {
    return Reason(kModelNotFoundOrUnavailable);
  }
  if (containsAny(t, {"returned empty output", "returned no parseable output"})) {
    return Reason(kEmptyOrUnparseableOutput);
  }
  if (contains(t, "timed out after")) return Reason(kAgentTimeout);
  if (contains(t, "executable not found")) return Reason(kRuntimeMissingExecutable);
  if (containsAny(t, {"below the minimum supported version", "requires a newer version"})) {
    return Reason(kRuntimeVersionUnsupported);
  }
  if (containsAny(t, {"exit status", "signal", "panic", "sigsegv", "process exited", "pipe has been ended",
                      "file already closed", "initialize failed"})) {
    return Reason(kProcessFailure);
  }
  return Reason(kUnknown);
}

}  // namespace tavix::taskfailure
