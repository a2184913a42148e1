/*
 * Builds the configuration file an OpenClaw-family agent uses for one task, so that the agent
 * works in the task's directory while the user's own configuration still applies.
 * prepareOpenclawConfigIn drives it: it locates the user's active file, reads the agents list and
 * the managed MCP servers, decides how the user's settings are carried over, and writes the result
 * under the environment root. The settings arrive in one of three ways: an include of the live
 * file, an include of a snapshot without the user's MCP servers, or a full copy edited in place.
 * Queries to the program go through cliRun, and the wording of its errors decides which fallback
 * is tried. The user's own file is only read.
 */
#include "daemon/execenv/openclaw_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "agent/openclaw/openclaw.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "redact/redact.h"

namespace tavix::execenv {

namespace {

constexpr const char* kConfigFile = "openclaw-config.json";
constexpr const char* kSnapshotFile = "openclaw-user-snapshot.json";

// Reads the base environment alone, so overrides never change what counts as home. An empty HOME
// is treated like a missing one.
Result<std::string> homeDir(const openclawEnv& env) {
  std::string home = env.base.Get("HOME");
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  return home;
}

// The daemon's environment with `overrides` set, earlier entries of those names gone.
std::vector<std::string> envWithOverrides(const Env& base, const openclawEnvOverrides& overrides) {
  std::vector<std::string> env = base.List();
  // The old entries must go before the new ones are appended, or the child would see a name twice
  // and might use the stale value. An entry without '=' is compared whole, because substr(0, npos)
  // returns the full string.
  std::erase_if(env, [&](const std::string& e) {
    const std::size_t eq = e.find('=');
    return overrides.count(e.substr(0, eq)) > 0;
  });
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// Removes terminal colour and cursor sequences so that paths can be recognised by their first
// character: ESC[32m/a/b.json ESC[0m without the spaces becomes /a/b.json.
std::string stripEscapes(std::string_view s) {
  // ESC [ parameter bytes, intermediate bytes, one final byte.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
      // A sequence without a valid final byte is not skipped. The ESC is then copied like any
      // other character and scanning goes on right after it, so no text is lost.
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e) {
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Bundles what every query needs: the program, its time limit and the environment. Calling it runs
// one command and returns standard output on success, or an error that joins the command line, the
// failure and what the program said.
struct cliRun {
  std::string bin;
  Duration timeout;
  openclawEnv env;

  // One OpenClaw-family command; its standard output.
  Result<std::string> operator()(const std::vector<std::string>& args) const {
    ProcessSpec spec;
    spec.program = bin;
    spec.args = args;
    spec.env = envWithOverrides(env.base, env.overrides);
    // The command runs in the home directory when that exists. Otherwise spec.dir keeps its
    // default, and a missing HOME does not stop the query here.
    if (auto home = homeDir(env); home && IsDir(*home).value_or(false)) spec.dir = *home;
    spec.timeout = timeout;
    spec.killGrace = Duration::zero();
    spec.outputLimit = 16 << 20;
    auto r = RunProcess(Context::Background(), spec);
    // Two kinds of failure meet below: RunProcess failing, where a ProcessError still holds the
    // partial output, and a process that ran but did not succeed. Both fill the same three
    // variables so that one message format serves them.
    Error err;
    std::string stderrText, stdoutText;
    if (!r) {
      err = r.error();
      if (auto* pe = dynamic_cast<const ProcessError*>(r.error().get())) {
        stderrText = pe->Partial().err;
        stdoutText = pe->Partial().out;
      }
    } else if (!r->Success()) {
      err = NewError(ExitStatus{r->exitCode, r->termSignal, false}.String());
      stderrText = r->err;
      stdoutText = r->out;
    } else {
      return r->out;
    }
    const std::string joined = JoinStrings(args, " ");
    // This text is more than a report: isOpenclawConfigFileUnsupported, isOpenclawKeyMissing and
    // isOpenclawUnknownSubcommand search it for phrases. Dropping the stderr or output part would
    // stop the fallbacks for other program versions from being chosen.
    std::string text = Errorf("openclaw {}: {}", joined, err.Message()).Message();
    // Redaction comes before truncation, since a secret cut in half by the length limit might no
    // longer be recognised.
    stderrText = TruncateUTF8(redact::Text(TrimSpace(stderrText)), agent::kOpenclawMessageMax);
    if (!stderrText.empty()) text += " (stderr: " + stderrText + ")";
    // Current versions answer a failed query on standard output, as JSON.
    if (std::string said = agent::openclawFailureMessage(stdoutText);
        !said.empty() && !Contains(stderrText, said)) {
      text += " (output: " + said + ")";
    }
    return Fail(NewError(text));
  }
};

bool containsAny(const std::string& text, std::initializer_list<const char*> pieces) {
  for (const char* p : pieces) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

// Only "~" and a leading "~/" are expanded. A form such as "~name/x" is returned unchanged.
Result<std::string> expandHome(const std::string& path, const openclawEnv& env) {
  if (path != "~" && !HasPrefix(path, "~/")) return path;
  auto home = homeDir(env);
  if (!home) return Fail(Wrap(home.error(), "expand `~` in openclaw config path"));
  return path == "~" ? *home : JoinPath(*home, path.substr(2));
}

// "~" expanded, an absolute path as it is, anything else against our working directory.
Result<std::string> expandOpenclawPath(const std::string& path, const openclawEnv& env) {
  auto p = expandHome(path, env);
  if (!p) return p;
  if (HasPrefix(*p, "/")) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(*p, ec);
  if (ec) return Fail(Errorf("resolve openclaw config path {}: {}", Quote(path), ec.message()));
  return abs.lexically_normal().string();
}

// A path with no file behind it is a valid answer here, with exists false. Errors are left for a
// directory at that path or a stat that fails for another reason.
Result<openclawActiveConfig> testPath(const std::string& path) {
  auto exists = openclawConfigPathExists(path);
  if (!exists) return Fail(exists.error());
  return openclawActiveConfig{path, *exists};
}

Result<openclawActiveConfig> openclawActiveConfigPath(const cliRun& cli) {
  auto out = cli({"config", "file"});
  if (!out) {
    const Error first = out.error();
    // Only a program that lacks the subcommand leads to a search of the usual places. A timeout or
    // a crash is returned, because a guess could then pick a different file from the one the
    // program uses.
    if (!isOpenclawConfigFileUnsupported(first.Message())) return Fail(first);
    auto fb = openclawFallbackActiveConfigPath(cli.env);
    if (!fb) {
      return Fail(Errorf("fallback after unsupported `openclaw config file` ({}): {}", first.Message(),
                         fb.error().Message()));
    }
    return fb;
  }
  auto path = openclawConfigPathFromOutput(*out);
  if (!path) return Fail(path.error());
  std::string p = *path;
  // Variables are expanded before "~", so a variable whose value starts with "~/" is still
  // resolved by the next step.
  if (p.find('$') != std::string::npos) {
    auto expanded = expandOpenclawConfigPathEnv(p, cli.env);
    if (!expanded) return Fail(expanded.error());
    p = *expanded;
  }
  auto home = expandHome(p, cli.env);
  if (!home) return Fail(home.error());
  // A relative path is refused rather than resolved, as the query ran in the home directory when
  // it could and not necessarily in the daemon's own.
  if (!HasPrefix(*home, "/")) return Fail(Errorf("openclaw reported non-absolute config path {}", Quote(*home)));
  return testPath(*home);
}

// Empty output and "null" both become a null value, which leaves it to each caller to decide what
// "nothing configured" means.
Result<Json> parseOutput(const std::string& out, const char* what) {
  const std::string t = TrimSpace(out);
  if (t.empty() || t == "null") return Json();
  auto j = ParseJSON(t);
  if (!j) return Fail(Wrap(j.error(), std::string("parse `") + what + "` output"));
  return *j;
}

Result<Json> parseList(const std::string& out, const char* what) {
  auto j = parseOutput(out, what);
  if (!j) return j;
  if (j->is_null()) return Json::array();
  if (!j->is_array()) return Fail(Errorf("parse `{}` output: json: cannot unmarshal {} into a list", what, j->type_name()));
  return j;
}

// fromRegistry tells prepareOpenclawConfigIn that the agents are not kept in the configuration
// file, in which case it passes no list to the builders.
struct agentsResult {
  Json list = Json::array();
  bool fromRegistry = false;
};

Result<agentsResult> openclawResolvedAgentsList(const cliRun& cli) {
  auto out = cli({"config", "get", "agents.list", "--json"});
  if (out) {
    auto list = parseList(*out, "openclaw config get agents.list --json");
    if (!list) return Fail(list.error());
    return agentsResult{*list, false};
  }
  if (!isOpenclawKeyMissing(out.error().Message())) return Fail(out.error());
  // The agents live in the registry: read it to be sure it answers, write none.
  auto reg = cli({"agents", "list", "--json"});
  if (!reg) {
    const std::string text = reg.error().Message();
    // A program with neither the key nor the subcommand simply has no agents to report. That
    // counts as an empty registry, not as a failure.
    if (isOpenclawKeyMissing(text) || isOpenclawUnknownSubcommand(text)) return agentsResult{Json::array(), true};
    return Fail(reg.error());
  }
  auto list = parseList(*reg, "openclaw agents list --json");
  if (!list) return Fail(list.error());
  return agentsResult{*list, true};
}

// The user's configuration file itself, for programs whose `config get` has no form
// for the whole configuration: JSON (comments allowed), its own `$include` paths made
// absolute, since the snapshot that includes it lives elsewhere.
Result<Json> openclawConfigFromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "read openclaw config"));
  Json j;
  try {
    // The last two arguments make the parser throw on bad input, which the handler turns into an
    // error naming the file, and accept comments.
    j = Json::parse(*text, nullptr, true, true);
  } catch (const std::exception& e) {
    return Fail(Errorf("parse openclaw config {}: {}", path, e.what()));
  }
  if (!j.is_object()) return Fail(Errorf("parse openclaw config {}: not a JSON object", path));
  if (auto inc = j.find("$include"); inc != j.end()) {
    auto absolute = [&](Json& p) {
      // A relative include is taken from the directory of the user's file: "base.json" in
      // /a/b/openclaw.json becomes /a/b/base.json. Values that are not strings are left alone.
      if (p.is_string() && !HasPrefix(p.get<std::string>(), "/")) p = JoinPath(PathDir(path), p.get<std::string>());
    };
    if (inc->is_array()) {
      for (Json& p : *inc) absolute(p);
    } else {
      absolute(*inc);
    }
  }
  return j;
}

Result<Json> openclawResolvedFullConfig(const cliRun& cli, const std::string& activePath) {
  auto out = cli({"config", "get", "--json"});
  // This phrase means the program insists on a key for `config get`, so the file is read directly.
  // Other failures are returned.
  if (!out && Contains(ToLower(out.error().Message()), "missing required argument")) {
    return openclawConfigFromFile(activePath);
  }
  if (!out) return Fail(out.error());
  auto j = parseOutput(*out, "openclaw config get --json");
  if (!j) return j;
  if (!j->is_null() && !j->is_object()) {
    return Fail(Errorf("parse `openclaw config get --json` output: json: cannot unmarshal {} into an object",
                       j->type_name()));
  }
  return j;
}

// Returns the first path that is not a directory. stat follows links, so a link to a file counts
// and a dangling one is passed over.
Result<std::string> firstExistingPath(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return Fail(NewError("none found"));
}

const char* kZiverERSnapshotScript =
    "import { pathToFileURL } from 'node:url';\n"
    "const mod = await import(pathToFileURL(process.argv[1]).href);\n"
    "const result = await mod.readConfigFileSnapshotForWrite({ skipPluginValidation: true });\n"
    "const snapshot = (result && result.snapshot) || {};\n"
    "process.stdout.write(JSON.stringify({ exists: !!snapshot.exists, valid: !!snapshot.valid,\n"
    "  sourceConfig: snapshot.sourceConfig ?? null, issues: snapshot.issues ?? [] }));\n";

Result<Json> execZiverERSourceConfig(const std::string& bin, const std::string& activePath, Duration timeout,
                                     const openclawEnv& env) {
  std::string exe = bin;
  // A bare name is looked up in the PATH of the given environment, since canonical below would
  // otherwise resolve it against the working directory.
  if (exe.find('/') == std::string::npos) {
    auto found = LookPathIn(exe, env.base.Get("PATH"));
    if (!found) return Fail(Wrap(found.error(), "resolve tavixai executable"));
    exe = *found;
  }
  std::error_code ec;
  // Links are resolved first so that a link in some bin directory leads to the real installation.
  // The root is then two levels up: /opt/t/bin/prog gives /opt/t, and node and the module are
  // sought below it.
  const std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  if (ec) return Fail(Errorf("resolve tavixai executable: {}", ec.message()));
  const std::string root = resolved.parent_path().parent_path().string();
  auto node = firstExistingPath({JoinPath(root, "node/bin/node"), JoinPath(root, "node/node.exe"),
                                 JoinPath(root, "node/bin/node.exe")});
  if (!node) return Fail(Errorf("embedded node runtime not found under {}", root));
  const std::string module = JoinPath(root, "openclaw/dist/plugin-sdk/config-runtime.js");
  struct stat st {};
  if (::stat(module.c_str(), &st) != 0) {
    return Fail(Errorf("ziverer config runtime not found: stat {}: {}", module, std::strerror(errno)));
  }
  auto home = homeDir(env);
  if (!home) return Fail(home.error());
  const std::string stateDir = JoinPath(*home, ".ziverer");
  ProcessSpec spec;
  spec.program = *node;
  spec.args = {"--input-type=module", "-e", kZiverERSnapshotScript, module};
  // These values pin the module to the state directory under home and to the file already found,
  // replacing any such variables the daemon inherited.
  spec.env = envWithOverrides(env.base, {{"OPENCLAW_CONFIG_FILE_NAME", "ziverer.json"},
                               {"TAVIX_NO_ENV_DIAGNOSTICS", "1"},
                               {"OPENCLAW_HOME", stateDir},
                               {"OPENCLAW_STATE_DIR", stateDir},
                               {"OPENCLAW_CONFIG_PATH", activePath}});
  spec.timeout = timeout;
  spec.killGrace = Duration::zero();
  spec.outputLimit = 16 << 20;
  auto r = RunProcess(Context::Background(), spec);
  Error err;
  std::string stderrText;
  if (!r) {
    err = r.error();
    if (auto* pe = dynamic_cast<const ProcessError*>(r.error().get())) stderrText = pe->Partial().err;
  } else if (!r->Success()) {
    err = NewError(ExitStatus{r->exitCode, r->termSignal, false}.String());
    stderrText = r->err;
  } else {
    return decodeZiverERSourceConfig(r->out);
  }
  stderrText = TrimSpace(stderrText);
  if (stderrText.empty()) return Fail(Wrap(err, "load source config"));
  return Fail(Errorf("load source config: {} (stderr: {})", err.Message(), stderrText));
}

// Works on copies and replaces each agent's own workspace, so that no entry leads away from the
// task's directory. Entries that are not objects are dropped: [{"id":"a","workspace":"/x"}, 3]
// yields one agent with workDir.
Json agentsWithWorkspace(const Json& list, const std::string& workDir) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    Json copy = entry;
    copy["workspace"] = workDir;
    out.push_back(std::move(copy));
  }
  return out;
}

// Returns a reference into the parent, creating the member when needed. A value of another type is
// discarded: {"agents": 5} becomes {"agents": {}}.
Json& objectMember(Json& parent, const char* key) {
  Json& m = parent[key];
  if (!m.is_object()) m = Json::object();
  return m;
}

Error writeJSON(const std::string& path, const Json& value, const char* what) {
  std::string text;
  try {
    text = MarshalGo(value, MarshalOptions{.indent = "  "});
  } catch (const std::exception& e) {
    return Errorf("marshal {}: {}", what, e.what());
  }
  // Mode 0600 keeps the file to its owner, as it can hold the gateway token and the settings of
  // MCP servers.
  if (Error err = WriteFileAtomic(path, text + "\n", 0600)) return Wrap(err, std::string("write ") + what);
  return {};
}

}  // namespace

bool isOpenclawConfigFileUnsupported(std::string_view errText) {
  const std::string t = ToLower(errText);
  if (containsAny(t, {"too many arguments for 'config'", "expected 0 arguments but got 1"})) return true;
  // The three words may stand anywhere in the text. Errors from cliRun for this query already
  // begin with "openclaw config file:", so "unknown" is the word that decides.
  return containsAny(t, {"unknown"}) && containsAny(t, {"config"}) && containsAny(t, {"file"});
}

bool isOpenclawKeyMissing(std::string_view errText) {
  return containsAny(ToLower(errText),
                     {"no value at ", "not set", "missing key", "path not found", "unknown config path"});
}

bool isOpenclawUnknownSubcommand(std::string_view errText) {
  return containsAny(ToLower(errText), {"unknown command", "unknown option", "does not recognize", "unknown argument"});
}

Result<std::string> openclawConfigPathFromOutput(std::string_view output) {
  const std::string cleaned = TrimSpace(stripEscapes(output));
  if (cleaned.empty()) return Fail(NewError("`openclaw config file` returned empty output"));
  std::vector<std::string> lines = Split(std::string(output), "\n");
  // The search runs from the last line up, so notices printed before the path do not get in the
  // way. Lines count only if, once stripped of escapes, blanks and quotes, they start like a path.
  // With Config: on one line and "~/c.json" in quotes on the next, the result is ~/c.json.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = TrimSpace(stripEscapes(*it));
    while (!line.empty() && (line.front() == '"' || line.front() == '\'')) line.erase(0, 1);
    while (!line.empty() && (line.back() == '"' || line.back() == '\'')) line.pop_back();
    if (line.empty()) continue;
    if (line == "~" || HasPrefix(line, "~/") || HasPrefix(line, "$") || HasPrefix(line, "/")) return line;
  }
  return Fail(Errorf("`openclaw config file` returned no whole-line config path in output {}", Quote(cleaned)));
}

// Handles $NAME and ${NAME}. With D=/srv, both "$D/c.json" and "${D}/c.json" give /srv/c.json.
// Inserted values are not scanned again, so a '$' inside one stays as it is.
Result<std::string> expandOpenclawConfigPathEnv(const std::string& path, const openclawEnv& env) {
  std::string out;
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '$') {
      out.push_back(path[i++]);
      continue;
    }
    std::string name;
    std::size_t next = i + 1;
    if (next < path.size() && path[next] == '{') {
      const std::size_t close = path.find('}', next);
      // Without a closing brace the '$' is ordinary text, and the rest of the path is scanned as
      // usual.
      if (close == std::string::npos) {
        out.push_back(path[i++]);
        continue;
      }
      name = path.substr(next + 1, close - next - 1);
      next = close + 1;
    } else {
      while (next < path.size() && isName(path[next])) name.push_back(path[next++]);
    }
    // No name follows, as in "$/" or "${}", so the '$' is kept literally.
    if (name.empty()) {
      out.push_back(path[i++]);
      continue;
    }
    const std::string value = env.lookup(name);
    // An empty value is refused like a missing one, since dropping it silently would turn
    // "$D/c.json" into /c.json, a different file.
    if (value.empty()) {
      return Fail(Errorf("expand ${} in openclaw config path {}: environment variable is not set", name, Quote(path)));
    }
    out += value;
    i = next;
  }
  return out;
}

Result<bool> openclawConfigPathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only these two errors mean that there is no file. Anything else, such as a denied directory,
    // must not pass for "no configuration", or the task would run without the user's settings.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(Errorf("stat openclaw config {}: {}", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("openclaw config path {} is a directory, not a file", path));
  return true;
}

// Finds the active file without the program's help. An explicit OPENCLAW_CONFIG_PATH decides
// alone, even if nothing exists there. Otherwise the candidates are tried in the order they are
// added, and the first existing file wins.
Result<openclawActiveConfig> openclawFallbackActiveConfigPath(const openclawEnv& env) {
  if (std::string p = TrimSpace(env.lookup("OPENCLAW_CONFIG_PATH")); !p.empty()) {
    auto expanded = expandOpenclawPath(p, env);
    if (!expanded) return Fail(expanded.error());
    if (!HasPrefix(*expanded, "/")) return Fail(Errorf("openclaw reported non-absolute config path {}", Quote(*expanded)));
    return testPath(*expanded);
  }
  static const char* kNames[] = {"openclaw.json", "clawdbot.json", "moltbot.json", "moldbot.json"};
  std::vector<std::string> candidates;
  if (std::string p = TrimSpace(env.lookup("CLAWDBOT_CONFIG_PATH")); !p.empty()) candidates.push_back(p);
  for (const char* var : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR"}) {
    if (std::string d = TrimSpace(env.lookup(var)); !d.empty()) {
      for (const char* n : kNames) candidates.push_back(JoinPath(d, n));
    }
  }
  std::string ocHome;
  // OPENCLAW_HOME takes the place of the home directory, not of the state directory: /srv/oc leads
  // to /srv/oc/.openclaw/openclaw.json.
  if (std::string h = TrimSpace(env.lookup("OPENCLAW_HOME")); !h.empty()) {
    auto e = expandOpenclawPath(h, env);
    if (!e) return Fail(Wrap(e.error(), "resolve OPENCLAW_HOME"));
    ocHome = *e;
  } else {
    auto home = homeDir(env);
    if (!home) return Fail(Wrap(home.error(), "resolve openclaw home"));
    ocHome = *home;
  }
  for (const char* dir : {".openclaw", ".clawdbot", ".moltbot", ".moldbot"}) {
    for (const char* n : kNames) candidates.push_back(JoinPath(ocHome, std::string(dir) + "/" + n));
  }
  for (const std::string& c : candidates) {
    auto expanded = expandOpenclawPath(c, env);
    if (!expanded) return Fail(expanded.error());
    auto exists = openclawConfigPathExists(*expanded);
    // A candidate that cannot be checked ends the search, because skipping it could select a file
    // of lower priority.
    if (!exists) return Fail(exists.error());
    if (*exists) return openclawActiveConfig{*expanded, true};
  }
  // Nothing exists, so the default location is reported with exists false, and the caller then
  // builds a configuration without an include.
  return openclawActiveConfig{JoinPath(ocHome, ".openclaw/openclaw.json"), false};
}

// Keeps "not managed" apart from "managed but empty". Blank input or null gives no value and
// leaves the user's servers in force, while {} gives an empty set, which replaces them with none.
Result<std::optional<Json>> openclawManagedMcpServers(std::string_view raw) {
  const std::string t = TrimSpace(raw);
  if (t.empty() || t == "null") return std::optional<Json>();
  auto j = ParseJSON(t);
  if (!j) return Fail(Wrap(j.error(), "parse mcp_config json"));
  if (!j->is_object()) {
    return Fail(Errorf("parse mcp_config json: json: cannot unmarshal {} into an object", j->type_name()));
  }
  Json servers = Json::object();
  const Json* s = FindKey(*j, "mcpServers");
  if (!s || s->is_null()) return std::optional<Json>(servers);
  if (!s->is_object()) {
    return Fail(Errorf("parse mcp_config json: json: cannot unmarshal {} into field \"mcpServers\"", s->type_name()));
  }
  for (const auto& [name, server] : s->items()) {  // sorted by name
    if (server.is_null()) return Fail(Errorf("mcp_servers.{} must be a JSON object", name));
    if (!server.is_object()) {
      return Fail(Errorf("mcp_servers.{}: json: cannot unmarshal {} into an object", name, server.type_name()));
    }
    auto nonBlank = [&server = server](const char* key) {
      auto it = server.find(key);
      return it != server.end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty();
    };
    // Each server must name a way to reach it. A key that is present but blank, or not a string,
    // does not count.
    if (!nonBlank("command") && !nonBlank("url")) {
      return Fail(Errorf("mcp_servers.{} must declare either `command` (stdio) or `url` (http/sse)", name));
    }
    servers[name] = server;
  }
  return std::optional<Json>(servers);
}

Json buildPerTaskOpenclawConfig(const openclawPerTaskInput& in) {
  Json cfg = Json::object();
  if (!in.includePath.empty()) cfg["$include"] = Json::array({in.includePath});
  Json& agents = objectMember(cfg, "agents");
  Json& defaults = objectMember(agents, "defaults");
  defaults["workspace"] = in.workDir;
  if (!in.allowedModel.empty()) defaults["models"] = Json{{in.allowedModel, Json::object()}};
  if (in.agentsList) {
    Json list = agentsWithWorkspace(*in.agentsList, in.workDir);
    // An empty list is left out, so the file does not declare that there are no agents when none
    // were found.
    if (!list.empty()) agents["list"] = std::move(list);
  }
  if (in.managedServers) cfg["mcp"] = Json{{"servers", *in.managedServers}};
  const OpenclawGatewayPin& g = in.gateway;
  // The gateway section appears only when something is pinned, and then holds just those values.
  // Port 0 and TLS false mean "not set" and are never written.
  if (!g.Host.empty() || g.Port != 0 || !g.Token.empty() || g.TLS) {
    Json gw = Json::object();
    if (!g.Host.empty()) gw["host"] = g.Host;
    if (g.Port != 0) gw["port"] = g.Port;
    if (g.TLS) gw["tls"] = true;
    if (!g.Token.empty()) gw["auth"] = Json{{"mode", "token"}, {"token", g.Token}};
    cfg["gateway"] = std::move(gw);
  }
  return cfg;
}

Json buildMaterializedZiverERConfig(Json source, const openclawPerTaskInput& in) {
  if (!source.is_object()) source = Json::object();
  Json& agents = objectMember(source, "agents");
  Json& defaults = objectMember(agents, "defaults");
  defaults["workspace"] = in.workDir;
  // Adds the model beside those already listed, resetting only its own entry, whereas
  // buildPerTaskOpenclawConfig writes a map with this model alone.
  if (!in.allowedModel.empty()) objectMember(defaults, "models")[in.allowedModel] = Json::object();
  if (in.agentsList) {
    Json list = agentsWithWorkspace(*in.agentsList, in.workDir);
    if (!list.empty()) agents["list"] = std::move(list);
  }
  if (in.managedServers) objectMember(source, "mcp")["servers"] = *in.managedServers;
  // The result holds the source settings themselves, so the include key goes and the written file
  // draws on no other.
  source.erase("$include");
  return source;
}

Result<Json> decodeZiverERSourceConfig(std::string_view output) {
  auto j = ParseJSON(TrimSpace(output));
  if (!j) return Fail(Wrap(j.error(), "parse config snapshot"));
  if (!j->is_object()) return Fail(Errorf("parse config snapshot: json: cannot unmarshal {} into an object", j->type_name()));
  bool exists = false, valid = false;
  if (Error e = ReadField(*j, "exists", exists)) return Fail(Wrap(e, "parse config snapshot"));
  if (Error e = ReadField(*j, "valid", valid)) return Fail(Wrap(e, "parse config snapshot"));
  // This check comes before the validity test, so a missing file is reported as missing and not as
  // invalid.
  if (!exists) return Fail(NewError("config snapshot does not exist"));
  if (valid) {
    const Json* src = FindKey(*j, "sourceConfig");
    if (!src || src->is_null()) return Fail(NewError("config snapshot has no source config"));
    return *src;
  }
  std::vector<std::string> texts;
  if (const Json* issues = FindKey(*j, "issues"); issues && issues->is_array()) {
    for (const Json& issue : *issues) {
      if (!issue.is_object()) continue;
      std::string path, message;
      (void)ReadField(issue, "path", path);
      (void)ReadField(issue, "message", message);
      path = TrimSpace(path);
      message = TrimSpace(message);
      // A path "a.b" with the message "bad" reads "a.b: bad". When only one of the two is present,
      // it stands alone without the colon.
      if (!path.empty() && !message.empty()) {
        texts.push_back(path + ": " + message);
      } else if (!path.empty() || !message.empty()) {
        texts.push_back(path + message);
      }
    }
  }
  if (texts.empty()) return Fail(NewError("config snapshot is invalid"));
  return Fail(Errorf("config snapshot is invalid: {}", JoinStrings(texts, "; ")));
}

// An override wins even when its value is empty, so it can also hide a variable of the base
// environment.
std::string openclawEnv::lookup(const std::string& name) const {
  if (auto it = overrides.find(name); it != overrides.end()) return it->second;
  return base.Get(name);
}

Result<OpenclawConfig> prepareOpenclawConfig(const std::string& root, const std::string& workDir,
                                             const OpenclawConfigOptions& opts) {
  return prepareOpenclawConfigIn(root, workDir, opts, Env::FromProcess());
}

Result<OpenclawConfig> prepareOpenclawConfigIn(const std::string& root, const std::string& workDir,
                                               const OpenclawConfigOptions& opts, const Env& daemonEnv) {
  const bool ziverer = opts.Provider == "ziverer";
  cliRun cli;
  cli.env.base = daemonEnv;
  cli.bin = opts.Bin.empty() ? "openclaw" : opts.Bin;
  // The program starts a Node.js runtime for every query: a current openclaw takes
  // several seconds for one on a busy machine, so 5 s failed tasks that would have run.
  cli.timeout = opts.TimeoutSeconds > 0 ? Duration(std::chrono::seconds(opts.TimeoutSeconds))
                                        : Duration(ziverer ? std::chrono::seconds(15) : std::chrono::seconds(30));
  // The overrides make both the program's own queries and our fallback search look in this
  // directory. Without HOME none are set, and the search goes on with the plain environment.
  if (opts.Provider == "vazazodiv") {
    if (auto home = homeDir(cli.env)) {
      const std::string dir = JoinPath(*home, ".ziverer");
      cli.env.overrides = {{"OPENCLAW_HOME", dir}, {"OPENCLAW_STATE_DIR", dir},
                       {"OPENCLAW_CONFIG_PATH", JoinPath(dir, "ziverer.json")}};
    }
  }

  openclawActiveConfig active;
  if (ziverer) {
    auto home = homeDir(cli.env);
    if (!home) return Fail(Wrap(home.error(), "locate tavixai active config"));
    auto found = testPath(JoinPath(*home, ".ziverer/ziverer.json"));
    if (!found) return Fail(Wrap(found.error(), "locate openclaw active config"));
    active = *found;
  } else {
    auto found = openclawActiveConfigPath(cli);
    if (!found) return Fail(Wrap(found.error(), "locate openclaw active config"));
    active = *found;
  }

  agentsResult agents;
  if (active.exists) {
    auto a = openclawResolvedAgentsList(cli);
    if (!a) return Fail(Wrap(a.error(), "read openclaw agents.list"));
    agents = *a;
  }
  // The managed servers are parsed before the first file is written, so a malformed mcp_config
  // leaves nothing behind in root.
  auto managed = openclawManagedMcpServers(opts.McpConfig);
  if (!managed) return Fail(Wrap(managed.error(), "render openclaw mcp_config"));

  std::optional<Json> source;
  if (ziverer && active.exists) {
    auto s = execZiverERSourceConfig(cli.bin, active.path, cli.timeout, cli.env);
    if (!s) return Fail(Wrap(s.error(), "read tavixai source config"));
    // An empty source is refused, because the task would otherwise run with only the values set
    // here and silently lose the user's settings.
    if (s->is_null() || (s->is_object() && s->empty())) return Fail(NewError("read tavixai source config: empty config"));
    source = std::move(*s);
  }

  std::string includePath = active.exists ? active.path : "";
  bool snapshotWritten = false;
  // Including the live file would bring the user's own MCP servers in beside the managed ones. The
  // resolved configuration is therefore written out without mcp.servers, and that snapshot is
  // included instead. A materialised source needs none of this, as its servers are replaced
  // directly.
  if (*managed && active.exists && !source) {
    auto full = openclawResolvedFullConfig(cli, active.path);
    if (!full) return Fail(Wrap(full.error(), "read openclaw resolved config"));
    if (full->is_object()) {
      if (auto mcp = full->find("mcp"); mcp != full->end() && mcp->is_object()) {
        mcp->erase("servers");
        if (mcp->empty()) full->erase("mcp");
      }
      const std::string snap = JoinPath(root, kSnapshotFile);
      if (Error err = writeJSON(snap, *full, "openclaw user snapshot")) return Fail(err);
      includePath = snap;
      snapshotWritten = true;
    } else {
      // The program reported no settings at all, so the include is dropped rather than pointed
      // back at the live file.
      includePath.clear();
    }
  }

  openclawPerTaskInput in;
  in.workDir = workDir;
  in.includePath = includePath;
  in.allowedModel = ziverer ? TrimSpace(opts.Model) : "";
  if (!agents.fromRegistry) in.agentsList = agents.list;
  in.managedServers = *managed;
  in.gateway = opts.Gateway;
  const Json cfg = source ? buildMaterializedZiverERConfig(std::move(*source), in) : buildPerTaskOpenclawConfig(in);
  const std::string path = JoinPath(root, kConfigFile);
  if (Error err = writeJSON(path, cfg, "openclaw config")) return Fail(err);

  OpenclawConfig result;
  result.configPath = path;
  // Set only when the written file includes the user's live file, which lies outside root: for
  // /a/b/openclaw.json it is /a/b. A snapshot sits next to the written file, and a materialised
  // configuration includes nothing.
  if (active.exists && !snapshotWritten && !source && !includePath.empty()) result.includeRoot = PathDir(active.path);
  return result;
}

}  // namespace tavix::execenv
