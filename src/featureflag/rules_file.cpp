/*
 * Turns YAML text into a RuleMap in two stages: yaml-cpp builds the node tree, then the helpers
 * walk it and check the kind of each value they copy. The first error ends the walk, so a caller
 * gets the whole rule set or none of it. The value readers leave their target untouched on null,
 * which makes a null value equal to a missing key. parseRulesYAML puts one prefix on the library's
 * exceptions and on the decoder's own errors.
 */
#include "featureflag/rules_file.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <set>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::featureflag {
namespace {

int lineOf(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

Error typeError(const YAML::Node& n, std::string_view field, std::string_view want) {
  if (n.IsScalar()) {
    return Errorf("line {}: cannot decode {} into {} ({})", lineOf(n), Quote(n.Scalar()), want, field);
  }
  return Errorf("line {}: cannot decode {} into {} ({})", lineOf(n), kindName(n), want, field);
}

// A mapping whose keys are all distinct; a repeated key would make one of the two
// entries silently win.
Error checkMapping(const YAML::Node& n, std::string_view field, std::string_view want) {
  if (!n.IsMap()) return typeError(n, field, want);
  std::set<std::string, std::less<>> seen;
  for (const auto& kv : n) {
    // A null key is accepted and read as empty text, so the keys ~ and "" in one mapping count as
    // a repeat.
    if (!kv.first.IsScalar() && !kv.first.IsNull()) return typeError(kv.first, field, "a text key");
    const std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
    if (!seen.insert(key).second) {
      return Errorf("line {}: mapping key {} already defined", lineOf(kv.first), Quote(key));
    }
  }
  return {};
}

// Plain scalars only: a quoted "true" is text, not a boolean.
bool plainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

Error readString(const YAML::Node& n, std::string_view field, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return typeError(n, field, "a text");
  out = n.Scalar();
  return {};
}

Error readBool(const YAML::Node& n, std::string_view field, std::optional<bool>& out) {
  if (n.IsNull()) return {};
  bool v = false;
  // The plain test is needed because convert looks at the text alone and would take a quoted
  // "true". It also accepts words such as yes, no, on and off.
  if (!plainScalar(n) || !YAML::convert<bool>::decode(n, v)) return typeError(n, field, "a boolean");
  out = v;
  return {};
}

Error readInt(const YAML::Node& n, std::string_view field, std::int64_t& out) {
  if (n.IsNull()) return {};
  long long v = 0;
  // The whole text must be one integer in range: 25 passes, while 25.5 and 25% are errors.
  if (!plainScalar(n) || !YAML::convert<long long>::decode(n, v)) return typeError(n, field, "an integer");
  out = static_cast<std::int64_t>(v);
  return {};
}

Error readList(const YAML::Node& n, std::string_view field, std::vector<std::string>& out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return typeError(n, field, "a list of texts");
  // Collected apart from out, which is replaced only when every item has decoded. A null item
  // becomes an empty text, which matches no subject, because EvalContext::Lookup treats empty
  // values as absent.
  std::vector<std::string> items;
  for (const auto& item : n) {
    std::string s;
    if (Error err = readString(item, field, s)) return err;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

Result<PercentRollout> readPercent(const YAML::Node& n) {
  // A null node would fail this check, so toRule filters it out before the call.
  if (Error err = checkMapping(n, "percent", "a percent mapping")) return Fail(err);
  PercentRollout p;
  for (const auto& kv : n) {
    const std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
    Error err;
    if (key == "percent") {
      err = readInt(kv.second, "percent.percent", p.Percent);
    } else if (key == "by") {
      err = readString(kv.second, "percent.by", p.By);
    }
    if (err) return Fail(err);
  }
  return p;
}

// One rule mapping; an empty entry is a rule with every field at its zero value.
Result<Rule> toRule(const YAML::Node& n, const std::string& flag) {
  Rule rule;
  if (n.IsNull()) return rule;
  // The flag key is passed as the field name, so the message tells which flag's rule has the wrong
  // shape.
  if (Error err = checkMapping(n, flag, "a rule mapping")) return Fail(err);
  std::optional<bool> def;
  for (const auto& kv : n) {
    const std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
    const YAML::Node& v = kv.second;
    Error err;
    if (key == "default") {
      err = readBool(v, "default", def);
    } else if (key == "variant") {
      err = readString(v, "variant", rule.Variant);
    } else if (key == "allow") {
      err = readList(v, "allow", rule.Allow);
    } else if (key == "allow_by") {
      err = readString(v, "allow_by", rule.AllowBy);
    } else if (key == "deny") {
      err = readList(v, "deny", rule.Deny);
    } else if (key == "deny_by") {
      err = readString(v, "deny_by", rule.DenyBy);
    } else if (key == "percent" && !v.IsNull()) {
      // A null percent is skipped, and the rule falls back to its default. An empty mapping does
      // get here and gives a rollout of 0 percent, which turns the flag off for subjects outside
      // the allow list even with "default: true".
      auto p = readPercent(v);
      if (!p) return Fail(p.error());
      rule.Percent = std::move(*p);
    }
    if (err) return Fail(err);
  }
  // A missing default and a null one both leave def unset, and so mean false.
  rule.Default = def.value_or(false);
  return rule;
}

Result<RuleMap> decodeRules(const YAML::Node& root) {
  RuleMap rules;
  if (root.IsNull()) return rules;  // a file of comments only
  if (Error err = checkMapping(root, "rules", "a mapping of flag rules")) return Fail(err);
  for (const auto& kv : root) {
    const std::string flag = kv.first.IsNull() ? std::string() : kv.first.Scalar();
    auto rule = toRule(kv.second, flag);
    if (!rule) return Fail(rule.error());
    // checkMapping has already refused repeated keys, so this never overwrites an earlier rule.
    rules.insert_or_assign(flag, std::move(*rule));
  }
  return rules;
}

}  // namespace

Result<RuleMap> parseRulesYAML(std::string_view data) {
  if (TrimSpace(data).empty()) return RuleMap{};
  Result<RuleMap> rules;
  // yaml-cpp reports failures by throwing; the decoder runs inside the block as well, so an
  // exception raised while walking the nodes also becomes an error result.
  try {
    rules = decodeRules(YAML::Load(std::string(data)));
  } catch (const YAML::Exception& e) {
    std::string msg = e.mark.is_null()
                          ? e.msg
                          : fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
    return Fail(Wrap(NewError(std::move(msg)), "featureflag: parse"));
  }
  if (!rules) return Fail(Wrap(rules.error(), "featureflag: parse"));
  return rules;
}

Result<RuleMap> LoadRulesFromYAMLFile(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (!data) return Fail(Wrapf(data.error(), "featureflag: read {}", path));
  // A parse error comes back without the path, unlike a read error; a caller that wants the file
  // named has to add it.
  return parseRulesYAML(*data);
}

}  // namespace tavix::featureflag
