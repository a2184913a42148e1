// Turns the raw error text of a failed agent run into a short failure reason code.
// The daemon sends the code beside the human message in its failure reports, so the
// codes and the order in which they are tested are part of the wire contract.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavix::taskfailure {

// A failure reason code; every code begins with "agent_error.".
using Reason = std::string;

inline constexpr std::string_view kContextOverflow = "agent_error.context_overflow";
inline constexpr std::string_view kMissingConfig = "agent_error.missing_config";
inline constexpr std::string_view kProviderAuthOrAccess = "agent_error.provider_auth_or_access";
inline constexpr std::string_view kProviderQuotaLimit = "agent_error.provider_quota_limit";
inline constexpr std::string_view kProviderCapacityOrRateLimit = "agent_error.provider_capacity_or_rate_limit";
inline constexpr std::string_view kProviderServerError = "agent_error.provider_server_error";
inline constexpr std::string_view kProviderNetwork = "agent_error.provider_network";
inline constexpr std::string_view kModelNotFoundOrUnavailable = "agent_error.model_not_found_or_unavailable";
inline constexpr std::string_view kEmptyOrUnparseableOutput = "agent_error.empty_or_unparseable_output";
inline constexpr std::string_view kAgentTimeout = "agent_error.agent_timeout";
inline constexpr std::string_view kRuntimeMissingExecutable = "agent_error.runtime_missing_executable";
inline constexpr std::string_view kRuntimeVersionUnsupported = "agent_error.runtime_version_unsupported";
inline constexpr std::string_view kProcessFailure = "agent_error.process_failure";
inline constexpr std::string_view kUnknown = "agent_error.unknown";

// The reason code for a raw error text; "agent_error.unknown" for blank text or text
// that matches no rule. Pure and safe for concurrent use.
Reason Classify(std::string_view raw);

// Whether `text` contains at least one of `phrases` as a substring.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases);

}  // namespace tavix::taskfailure
