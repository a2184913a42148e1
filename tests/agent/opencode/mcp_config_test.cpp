/*
 * Checks how an MCP configuration is turned into the JSON text handed to OpenCode. Servers under
 * `mcpServers` are translated into OpenCode's form, entries under `mcp` are already in that form
 * and are validated, and both end up in one `mcp` object. One table holds accepted inputs with
 * their exact output, the other refused inputs with their error. Both go through
 * buildOpenCodeMCPConfigContent, which returns either a text or an error.
 */
#include <gtest/gtest.h>

#include "agent/opencode/opencode.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

// The output can be compared as a string because its keys are sorted: "inherited" comes before
// "own" although the input has them the other way round.
TEST(OpencodeMcpConfig, Translations) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A string command and its args are joined into one array, so "npx" with ["-y","srv"] becomes
  // ["npx","-y","srv"]. Beside an array command args are not even checked: [1] passes here but is
  // refused beside a string. A url outranks a command, env outranks environment, and a translated
  // server replaces a native one of the same name as a whole, so its `enabled` is lost too.
  const Case cases[] = {
      {"no configuration", "", ""},
      {"null", "null", ""},
      {"neither key", R"({"other":{}})", ""},
      {"empty servers and no native map", R"({"mcpServers":{}})", ""},
      {"a string command takes its args",
       R"({"mcpServers":{"fs":{"command":"npx","args":["-y","srv"],"cwd":"/dropped"}}})",
       R"({"mcp":{"fs":{"command":["npx","-y","srv"],"type":"local"}}})"},
      {"an array command ignores args", R"({"mcpServers":{"fs":{"command":["node","s.js"],"args":[1]}}})",
       R"({"mcp":{"fs":{"command":["node","s.js"],"type":"local"}}})"},
      {"url and command make a remote server without the command",
       R"({"mcpServers":{"api":{"url":"https://mcp.example/x","command":"npx","headers":{"A":"b"},"oauth":false,"timeout":5000}}})",
       R"({"mcp":{"api":{"headers":{"A":"b"},"oauth":false,"timeout":5000,"type":"remote","url":"https://mcp.example/x"}}})"},
      {"env becomes environment; a non-boolean enabled is dropped",
       R"({"mcpServers":{"fs":{"command":"srv","env":{"K":"v"},"environment":{"X":"y"},"enabled":"yes"}}})",
       R"({"mcp":{"fs":{"command":["srv"],"environment":{"K":"v"},"type":"local"}}})"},
      {"a boolean enabled is kept", R"({"mcpServers":{"fs":{"command":"srv","enabled":false}}})",
       R"({"mcp":{"fs":{"command":["srv"],"enabled":false,"type":"local"}}})"},
      {"native entries pass through as written; a bare enabled switch is accepted",
       R"({"mcp":{"own":{"type":"local","command":["x"],"timeout":1},"inherited":{"enabled":false}}})",
       R"({"mcp":{"inherited":{"enabled":false},"own":{"command":["x"],"timeout":1,"type":"local"}}})"},
      {"the translated server wins over a native one of the same name",
       R"({"mcp":{"fs":{"enabled":true}},"mcpServers":{"fs":{"command":"srv"}}})",
       R"({"mcp":{"fs":{"command":["srv"],"type":"local"}}})"},
      {"oauth ports at the bounds pass",
       R"({"mcp":{"a":{"type":"remote","url":"u","oauth":{"callbackPort":1}},"b":{"type":"remote","url":"u","oauth":{"callbackPort":65535,"clientId":"c"}}}})",
       R"({"mcp":{"a":{"oauth":{"callbackPort":1},"type":"remote","url":"u"},"b":{"oauth":{"callbackPort":65535,"clientId":"c"},"type":"remote","url":"u"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildOpenCodeMCPConfigContent(c.in);
    // Having nothing to configure is a success with an empty text, not an error and not an empty
    // object. The check must stop the case, as `got` holds no text to compare when it failed.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// A single bad server refuses the whole configuration. Errors found while translating start with
// the server name, those of the native form with "opencode mcp_config:"; the translated timeout of
// zero is reported in the native form.
TEST(OpencodeMcpConfig, Refusals) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;  // the whole message, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  // Shared by three cases. The bare switch is accepted only when `enabled` stands alone: an extra
  // key or an empty `type` beside it makes the entry a full one that lacks its type.
  const std::string kMissingType =
      "opencode mcp_config: server \"s\": missing required field `type` (must be \"local\" or \"remote\", or use bare "
      "{\"enabled\": bool} to override an inherited server)";
  // Empty and null are told apart. An empty command array counts as no command, while a null
  // command is one of the wrong type. A null oauth is refused and not taken as absent, and of the
  // two booleans only false is allowed. An empty url counts as missing. The type is matched by
  // exact case, so "Local" fails. Ports 0 and 65536 lie just outside the bounds 1 and 65535 that
  // the other table accepts.
  const Case cases[] = {
      {"not an object", "[1]", "opencode mcp_config: parse mcp_config: ", true},
      {"unreadable", "{", "opencode mcp_config: parse mcp_config: ", true},
      {"mcp of the wrong type", R"({"mcp":[]})", "opencode mcp_config: parse mcp_config: ", true},
      {"a translated timeout of zero", R"({"mcpServers":{"s":{"command":"x","timeout":0}}})",
       "opencode mcp_config: server \"s\": `timeout` must be a positive integer, got 0"},
      {"a server with neither url nor command", R"({"mcpServers":{"s":{"args":["a"]}}})",
       "server \"s\" has neither url nor command"},
      {"an empty command array", R"({"mcpServers":{"s":{"command":[]}}})", "server \"s\" has neither url nor command"},
      {"a command of another type", R"({"mcpServers":{"s":{"command":null}}})",
       "server \"s\": command must be a string or string array"},
      {"a command array with a number", R"({"mcpServers":{"s":{"command":["x",1]}}})",
       "server \"s\": command array must contain only strings"},
      {"args not an array", R"({"mcpServers":{"s":{"command":"x","args":"a"}}})", "server \"s\": args must be an array"},
      {"args with a number", R"({"mcpServers":{"s":{"command":"x","args":[1]}}})",
       "server \"s\": args must contain only strings"},
      {"an empty native entry", R"({"mcp":{"s":{}}})", kMissingType},
      {"an empty type string", R"({"mcp":{"s":{"type":"","enabled":true}}})", kMissingType},
      {"an unknown key beside enabled", R"({"mcp":{"s":{"enabled":true,"x":1}}})", kMissingType},
      {"a native entry that is no object", R"({"mcp":{"s":"local"}})",
       "opencode mcp_config: server \"s\": entry must be a JSON object"},
      {"a numeric type", R"({"mcp":{"s":{"type":7}}})", "opencode mcp_config: server \"s\": `type` must be a string, got 7"},
      {"a type of another case", R"({"mcp":{"s":{"type":"Local","command":["x"]}}})",
       "opencode mcp_config: server \"s\": invalid type \"Local\" (must be \"local\" or \"remote\")"},
      {"a local command given as a string", R"({"mcp":{"s":{"type":"local","command":"x"}}})",
       "opencode mcp_config: server \"s\": json: cannot unmarshal string into field \"command\" of type []string"},
      {"an unknown key of a local entry", R"({"mcp":{"s":{"type":"local","command":["x"],"cwd":"/"}}})",
       "opencode mcp_config: server \"s\": json: unknown field \"cwd\""},
      {"a local entry without a command", R"({"mcp":{"s":{"type":"local"}}})",
       "opencode mcp_config: server \"s\": local server missing required field `command`"},
      {"a remote entry without a url", R"({"mcp":{"s":{"type":"remote","url":""}}})",
       "opencode mcp_config: server \"s\": remote server missing required field `url`"},
      {"oauth null", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":null}}})",
       "opencode mcp_config: server \"s\": `oauth`: must be an object or `false`, got null"},
      {"oauth as a string", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":"yes"}}})",
       "opencode mcp_config: server \"s\": `oauth`: must be an object or `false`, got \"yes\""},
      {"oauth true", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":true}}})",
       "opencode mcp_config: server \"s\": `oauth`: must be an object or `false`, got true"},
      {"callback port 0", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"callbackPort":0}}}})",
       "opencode mcp_config: server \"s\": `oauth`: `callbackPort` must be in 1..65535, got 0"},
      {"callback port 65536", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"callbackPort":65536}}}})",
       "opencode mcp_config: server \"s\": `oauth`: `callbackPort` must be in 1..65535, got 65536"},
      {"an unknown oauth key", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"port":1}}}})",
       "opencode mcp_config: server \"s\": `oauth`: json: unknown field \"port\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildOpenCodeMCPConfigContent(c.in);
    // Stops the case when a text came back, because error() is read next. The text is printed to
    // show what was wrongly accepted.
    ASSERT_FALSE(got) << *got;
    // For parse failures only the start of the message is fixed, so the detail that follows it may
    // change without breaking the test.
    if (c.prefixOnly) {
      EXPECT_TRUE(HasPrefix(got.error().Message(), c.error)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavix::agent
