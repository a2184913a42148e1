/*
 * Decides which environment variable names a codex shell may see and renders that choice as TOML.
 * codexShellEnvAllowlist filters and merges the names; its list can then be given to
 * codexShellEnvPolicyTable for lines of a config table, or to CodexShellEnvPolicyOverride for a
 * one-line value that is parsed back before use. Only names are handled here; the values of
 * variables are not written out.
 */
#include "agent/codex/shell_env.h"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "base/strings.h"
#include "base/toml_string.h"

namespace tavix::agent {

namespace {

// Expects an upper-cased name; admit converts it, so http_proxy matches too.
bool proxyName(std::string_view upper) {
  return upper == "HTTP_PROXY" || upper == "HTTPS_PROXY" || upper == "ALL_PROXY" || upper == "NO_PROXY";
}

// Matches anywhere in the name, so KEYBOARD_LAYOUT counts as well as API_KEY.
bool credentialName(std::string_view upper) {
  return Contains(upper, "KEY") || Contains(upper, "SECRET") || Contains(upper, "TOKEN");
}

// A TOML string the way the writer renders it: a literal string unless that cannot
// hold the text.
std::string tomlWriterString(std::string_view s) {
  bool literal = true;
  // The unsigned type matters: as a signed char, UTF-8 bytes would be negative and fall under the
  // control-character test.
  for (unsigned char c : s) {
    if (c == '\'' || c < 0x20 || c == 0x7f) literal = false;
  }
  if (literal) return "'" + std::string(s) + "'";
  return TOMLBasicString(s);
}

std::string includeOnlyArray(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(tomlWriterString(n));
  return "[" + JoinStrings(quoted, ", ") + "]";
}

}  // namespace

// An empty Error means the content parsed; otherwise the message gives the line and column of the
// fault.
Error validateTOML(std::string_view content) {
  try {
    (void)toml::parse(content);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return NewError(os.str());
  }
  return {};
}

std::vector<std::string> codexShellEnvAllowlist(const std::vector<std::string>& inherited,
                                                const std::map<std::string, std::string>* explicitEnv,
                                                bool excludeInheritedProxies) {
  struct allowedEnv {
    std::string key;
    bool explicitName = false;
  };
  std::map<std::string, allowedEnv> allowed;
  // Inherited names must all be offered before explicit ones. The first inherited spelling of a
  // name is kept, and an explicit one replaces it: inherited Path followed by explicit PATH leaves
  // just PATH.
  auto admit = [&](const std::string& name, bool isExplicit) {
    if (name.empty()) return;
    const std::string upper = ToUpper(name);
    if (excludeInheritedProxies && !isExplicit && proxyName(upper)) return;
    // An explicit TAVIX_ name skips the credential test, so TAVIX_TOKEN is admitted when set
    // explicitly, while an inherited one is refused. Other names with a credential word are
    // refused even when explicit.
    if (HasPrefix(upper, "TAVIX_")) {
      if (!isExplicit) return;
    } else if (credentialName(upper)) {
      return;
    }
    auto it = allowed.find(upper);
    if (it == allowed.end() || (!it->second.explicitName && isExplicit)) allowed[upper] = {name, isExplicit};
  };
  for (const std::string& entry : inherited) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    admit(entry.substr(0, eq), false);
  }
  if (explicitEnv) {
    std::vector<std::string> names;
    for (const auto& [k, v] : *explicitEnv) names.push_back(k);
    // Explicit names that differ only in case are tried in byte order and the first is kept, so
    // FOO wins over Foo.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      std::string ua = ToUpper(a), ub = ToUpper(b);
      return ua != ub ? ua < ub : a < b;
    });
    for (const std::string& n : names) admit(n, true);
  }
  std::vector<std::string> out;
  for (const auto& [upper, e] : allowed) out.push_back(e.key);  // the map is ordered by upper case
  return out;
}

std::string codexShellEnvPolicyTable(const std::vector<std::string>& includeOnly) {
  return "inherit = 'all'\nignore_default_excludes = true\ninclude_only = " + includeOnlyArray(includeOnly);
}

tavix::Result<std::string> CodexShellEnvPolicyOverride(const std::vector<std::string>& includeOnly) {
  const std::string value =
      "{inherit = 'all', ignore_default_excludes = true, include_only = " + includeOnlyArray(includeOnly) + "}";
  try {
    // The value is parsed under its key exactly as built, so a quoting error is reported here
    // rather than when codex starts. The key is not part of the returned string; the caller has to
    // supply it.
    toml::table doc = toml::parse("shell_environment_policy = " + value);
    auto* policy = doc["shell_environment_policy"].as_table();
    if (!policy || !(*policy)["include_only"].as_array()) {
      return Fail(NewError("validate shell_environment_policy CLI override: policy is not a table"));
    }
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("validate shell_environment_policy CLI override: {}", e.description()));
  }
  return value;
}

}  // namespace tavix::agent
