/*
 * Checks how raw error texts map to failure reasons, with one table whose rows each run as a test
 * of their own through a shared body, and a small test of the phrase search. Several rows hold
 * text that more than one rule could claim, so the table also fixes the order in which the rules
 * are tried.
 */
#include "taskfailure/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::taskfailure {
namespace {

// `name` becomes the end of the test's name, so it must be unique and made of letters, digits and
// underscores. `want` is only a view: its text must live until the tests run.
struct Case {
  const char* name;
  std::string raw;
  std::string_view want;
};

// gtest finds this overload through the namespace of Case and prints the row's name instead of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public testing::TestWithParam<Case> {};

TEST_P(ClassifyTest, GivesReason) {
  const Case& c = GetParam();
  EXPECT_EQ(Classify(c.raw), c.want) << c.raw;
}

// Rows differ in letter case, surrounding blanks and the place of the status code ("HTTP 403",
// "503", "said:500;"), and none of that may change the reason. The blank row mixes in U+3000, a
// space outside ASCII. The bytes \xe2\x80\x99 are the typographic apostrophe, which must count
// like the plain one. A new rule that catches an earlier row's text shows up here as a changed
// reason. The closing lambda turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyTest,
    testing::Values(
        Case{"empty", "", kUnknown}, Case{"blank", " \t\n\u3000 ", kUnknown},
        Case{"nothing_matches", "something odd happened", kUnknown},
        Case{"context_length", "Error: context_length_exceeded", kContextOverflow},
        Case{"prompt_too_long", "  Prompt is too long: 250000 tokens  ", kContextOverflow},
        // A rate limit that mentions tokens is taken as an overflow: step 1 comes first.
        Case{"token_and_limit_first", "Rate limit reached for tokens per minute", kContextOverflow},
        Case{"missing_env", "missing environment variable OPENAI_BASE", kMissingConfig},
        Case{"missing_api_key", "Missing ANTHROPIC_API_KEY", kMissingConfig},
        Case{"api_key_required", "API key required", kMissingConfig},
        Case{"no_provider", "No LLM provider configured", kMissingConfig},
        Case{"invalid_api_key", "Invalid API key", kProviderAuthOrAccess},
        Case{"status_401", "request failed (401)", kProviderAuthOrAccess},
        Case{"status_403_at_end", "HTTP 403", kProviderAuthOrAccess},
        Case{"not_logged_in", "You are not logged in", kProviderAuthOrAccess},
        Case{"status_402", "402 Payment Required", kProviderQuotaLimit},
        Case{"hit_limit_ascii", "You've hit your limit", kProviderQuotaLimit},
        Case{"hit_limit_typographic", "You\xe2\x80\x99ve hit your limit", kProviderQuotaLimit},
        Case{"quota", "Quota exceeded for project", kProviderQuotaLimit},
        Case{"status_429", "429 Too Many Requests", kProviderCapacityOrRateLimit},
        // 529 is capacity, not a server error, because capacity is tested first.
        Case{"status_529_overloaded", "529 overloaded_error", kProviderCapacityOrRateLimit},
        Case{"rate_limit_words", "rate limit exceeded, retry later", kProviderCapacityOrRateLimit},
        Case{"status_503", "503", kProviderServerError},
        Case{"status_500_in_text", "upstream said:500;", kProviderServerError},
        Case{"bad_gateway", "Bad Gateway", kProviderServerError},
        // Digits of a longer number are no status code.
        Case{"longer_number", "request id 14015", kUnknown},
        Case{"longer_5xx", "id 15030", kUnknown},
        Case{"dial_tcp", "dial tcp 127.0.0.1:443: connect: connection refused", kProviderNetwork},
        Case{"stream_disconnected", "stream disconnected before completion", kProviderNetwork},
        // "dns" and "signal" are plain substrings.
        Case{"dns_substring", "goodnsight", kProviderNetwork},
        Case{"model_not_found", "Model not found", kModelNotFoundOrUnavailable},
        Case{"page_not_found", "404 page not found", kModelNotFoundOrUnavailable},
        Case{"empty_output", "codex returned empty output", kEmptyOrUnparseableOutput},
        Case{"timeout", "agent timed out after 2h0m0s", kAgentTimeout},
        Case{"missing_executable", "exec: \"claude\": executable not found in $PATH", kRuntimeMissingExecutable},
        Case{"old_version", "codex 0.1 is below the minimum supported version 0.5", kRuntimeVersionUnsupported},
        Case{"exit_status", "exit status 1", kProcessFailure},
        Case{"signal_substring", "designaled", kProcessFailure},
        Case{"panic", "panic: runtime error", kProcessFailure}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ContainsAnyTest, FindsAnyPhrase) {
  // One phrase found is enough, wherever it stands in the list.
  EXPECT_TRUE(containsAny("a quick fox", {"slow", "quick"}));
  EXPECT_FALSE(containsAny("a quick fox", {"slow", "dog"}));
  // With no phrases there is nothing to find, so the answer is false and not vacuously true.
  EXPECT_FALSE(containsAny("a quick fox", {}));
}

}  // namespace
}  // namespace tavix::taskfailure
