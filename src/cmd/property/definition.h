// `property list|get|create|update|archive|unarchive`: the workspace's custom issue
// property definitions. A definition is named by its id or its name, matched against
// the full list (archived ones included), which every command fetches afresh; the
// issue property value commands use the same lookup.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cmdkit/command.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct propertyOptionDTO {
  std::string ID;
  std::string Name;
  std::string Color;
};

struct propertyConfigDTO {
  std::vector<propertyOptionDTO> Options;
  bool OptionsSent = false;  // false: printed as null, as the server left it out
};

struct propertyDTO {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Icon;
  propertyConfigDTO Config;
  double Position = 0;
  bool Archived = false;
  std::int64_t UsageCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

Error FromJSON(const Json& j, propertyDTO& out);
void to_json(OrderedJson& j, const propertyDTO& p);
void to_json(OrderedJson& j, const propertyOptionDTO& o);

// GET /api/properties?include_archived=true: every definition, archived ones included.
Result<std::vector<propertyDTO>> fetchProperties(const Context& ctx, const cli::APIClient& client);
// The first definition whose id is `ref` exactly, else the first whose name equals it
// trimmed and without regard to case; no request.
Result<propertyDTO> resolvePropertyRef(const std::vector<propertyDTO>& defs, std::string_view ref);
// "Name" or "Name:#rrggbb" values as option objects; an option named like an existing
// one (case aside) keeps its id.
OrderedJson parseOptionFlags(const std::vector<std::string>& values,
                             const std::vector<propertyOptionDTO>& existing);
void printPropertyTable(std::ostream& out, const std::vector<propertyDTO>& defs);

// "/api/properties/<id>", the id escaped as one path segment.
std::string propertyPath(std::string_view propertyID);

struct PropertyListOptions {
  std::string Output = "table";
  bool IncludeArchived = false;
};

struct PropertyGetOptions {
  std::string Ref;
  std::string Output = "json";
};

struct PropertyCreateOptions {
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Icon;
  std::vector<std::string> Options;
  std::string Output = "table";
};

// Each field is present when its flag was given, even empty.
struct PropertyUpdateOptions {
  std::string Ref;
  std::optional<std::string> Name, Description, Icon;
  std::optional<std::vector<std::string>> Options;
  std::string Output = "table";
};

struct PropertyArchiveOptions {
  std::string Ref;
  std::string Output = "table";
};

Error runPropertyList(const cli::CommandEnv& env, const PropertyListOptions& opts);
Error runPropertyGet(const cli::CommandEnv& env, const PropertyGetOptions& opts);
Error runPropertyCreate(const cli::CommandEnv& env, const PropertyCreateOptions& opts);
Error runPropertyUpdate(const cli::CommandEnv& env, const PropertyUpdateOptions& opts);
// archive (true) and unarchive (false).
Error runPropertyArchive(const cli::CommandEnv& env, const PropertyArchiveOptions& opts, bool archived);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newPropertyListCmd(cmdkit::RunFunc<PropertyListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newPropertyGetCmd(cmdkit::RunFunc<PropertyGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newPropertyCreateCmd(
    cmdkit::RunFunc<PropertyCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newPropertyUpdateCmd(
    cmdkit::RunFunc<PropertyUpdateOptions> runF = {});
// archive (true) or unarchive (false).
std::unique_ptr<cmdkit::Command> newPropertyArchiveCmd(
    bool archived, cmdkit::RunFunc<PropertyArchiveOptions> runF = {});

}  // namespace tavix::cmd
