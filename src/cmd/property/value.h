// `issue property list|set|unset`: the values of the workspace's custom properties on
// one issue. Typed text goes to the server as the JSON value of the definition's type
// (option names as option ids, true/false as booleans, numbers exactly as typed), and
// stored values come back as readable text (option names, check marks).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmdkit/command.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cmd/property/definition.h"

namespace tavix::cmd {

struct issuePropertyValueRow {
  std::string PropertyID;
  std::string Name;
  std::string Type;
  Json Value;
  std::string Display;
  bool Archived = false;  // left out of the JSON when false
};

void to_json(OrderedJson& j, const issuePropertyValueRow& r);

// The issue's `properties` (definition id to value); an empty object when it has none.
Result<Json> fetchIssuePropertyBag(const Context& ctx, const cli::APIClient& client,
                                   std::string_view issueID);
// The value to send for `text`; a number keeps its text (see exact_json.h).
Result<Json> encodeIssuePropertyValue(std::string_view text, const propertyDTO& def);
std::string formatIssuePropertyValue(const Json& value, const propertyDTO& def);
// One row per definition (in the list's order) that the bag holds a value for.
std::vector<issuePropertyValueRow> buildIssuePropertyRows(const std::vector<propertyDTO>& defs,
                                                          const Json& bag);
void printIssuePropertyRows(std::ostream& out, const std::vector<issuePropertyValueRow>& rows);

struct IssuePropertyListOptions {
  std::string IssueRef;
  std::string Output = "table";
};

struct IssuePropertySetOptions {
  std::string IssueRef;
  std::string Name;
  std::string Value;
  bool ValueGiven = false;  // --value on the command line, even empty
  std::string Output = "table";
};

struct IssuePropertyUnsetOptions {
  std::string IssueRef;
  std::string Name;
  std::string Output = "table";
};

Error runIssuePropertyList(const cli::CommandEnv& env, const IssuePropertyListOptions& opts);
Error runIssuePropertySet(const cli::CommandEnv& env, const IssuePropertySetOptions& opts);
Error runIssuePropertyUnset(const cli::CommandEnv& env, const IssuePropertyUnsetOptions& opts);


// The verbs of `issue property`; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssuePropertyListCmd(
    cmdkit::RunFunc<IssuePropertyListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssuePropertySetCmd(
    cmdkit::RunFunc<IssuePropertySetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssuePropertyUnsetCmd(
    cmdkit::RunFunc<IssuePropertyUnsetOptions> runF = {});

}  // namespace tavix::cmd
