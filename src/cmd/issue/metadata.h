// The typed key-value store every issue carries: how a typed-in value becomes JSON,
// the filter `issue list --metadata` sends, how values show in tables, and the runs
// of `issue metadata list|get|set|delete`.
#pragma once

#include <memory>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cmd {

// "bool", "number", "string" or "unknown" (null, lists, objects).
std::string metadataValueType(const Json& value);

// The value to send for `raw`: with no forced kind, JSON booleans, numbers and strings
// keep their meaning and anything else becomes the string `raw`; "bool", "number" and
// "string" force the kind.
Result<Json> parseMetadataValue(std::string_view raw, std::string_view forcedKind);

// {key: value, ...} as compact JSON with keys sorted, from key=value pairs typed
// automatically; empty for no pairs.
Result<std::string> buildMetadataFilterQueryParam(const std::vector<std::string>& pairs);

// Booleans and strings as they are, whole numbers as integers, other numbers in plain
// decimal (never an exponent), anything else as compact JSON.
std::string formatMetadataValue(const Json& value);

// KEY, VALUE, TYPE, one row per key in byte order; the header alone for no map.
void printMetadataTable(std::ostream& out, const Json* metadata);

struct IssueMetadataOptions {
  std::string IssueRef;
  std::string Output;                // list, set, delete: "table"; get: "json"
  std::string Key;
  std::optional<std::string> Value;  // set: present when --value was given
  std::string Type;                  // set: the forced kind, or empty
};

Error runIssueMetadataList(const cli::CommandEnv& env, const IssueMetadataOptions& opts);
Error runIssueMetadataGet(const cli::CommandEnv& env, const IssueMetadataOptions& opts);
Error runIssueMetadataSet(const cli::CommandEnv& env, const IssueMetadataOptions& opts);
Error runIssueMetadataDelete(const cli::CommandEnv& env, const IssueMetadataOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueMetadataListCmd(
    cmdkit::RunFunc<IssueMetadataOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueMetadataGetCmd(
    cmdkit::RunFunc<IssueMetadataOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueMetadataSetCmd(
    cmdkit::RunFunc<IssueMetadataOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueMetadataDeleteCmd(
    cmdkit::RunFunc<IssueMetadataOptions> runF = {});
// The `metadata` subgroup with its verbs.
std::unique_ptr<cmdkit::Command> newIssueMetadataCmd();

}  // namespace tavix::cmd
