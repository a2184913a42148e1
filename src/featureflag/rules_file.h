// The local YAML rules file: one mapping from flag key to rule, for example
//
//   runtime_brief_slim:
//     default: false
//     percent: {percent: 25, by: workspace_id}
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "featureflag/static_provider.h"

namespace tavix::featureflag {

// Reads and parses the file. Errors read "featureflag: read <path>: <cause>" and
// "featureflag: parse: <cause>".
Result<RuleMap> LoadRulesFromYAMLFile(const std::string& path);

// Blank text gives no rules. Keys the format does not know are ignored; values are
// taken unchecked (a share outside 0 to 100 is kept as written).
Result<RuleMap> parseRulesYAML(std::string_view data);

}  // namespace tavix::featureflag
