// What an ACP run hands the agent and reads back from it besides the protocol: the MCP
// server list of the session params, and the watch on standard error for failures of
// the agent's model provider.
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "agent/acp/acp.h"
#include "agent/patterns.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// A {name, value} list sorted by name from an object of string values.
tavix::Result<Json> namedPairs(const Json* obj) {
  // A missing or null member yields an empty array, so a converted entry still carries `env` or
  // `headers` as a list.
  Json out = Json::array();
  if (!obj || obj->is_null()) return out;
  if (!obj->is_object()) return Fail(NewError("expected an object of strings"));
  for (auto it = obj->begin(); it != obj->end(); ++it) {  // Json keeps keys sorted
    if (!it.value().is_string()) return Fail(NewError("expected an object of strings"));
    out.push_back({{"name", it.key()}, {"value", it.value()}});
  }
  return out;
}

}  // namespace

// Turns one named config entry into the server object of the session params. A non-blank command
// wins over a url, so an entry with both becomes a command server, which has no `type` member;
// filterACPMcpServersByCapability relies on that absence to let it through. Args, env and headers
// are checked before the choice, so malformed headers reject a command entry too.
tavix::Result<Json> convertACPMcpServer(const std::string& name, const Json& entry) {
  auto bad = [](std::string what) { return Fail(Wrap(NewError(std::move(what)), "parse entry")); };
  if (!entry.is_object()) return bad("entry is not an object");
  std::string type, command, url;
  // Absent or null leaves the string empty; any other non-string value rejects the entry.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"type", &type}, {"command", &command}, {"url", &url}}) {
    const Json* v = FindKey(entry, key);
    if (v && !v->is_null() && !v->is_string()) return bad(std::string(key) + " is not a string");
    if (v && v->is_string()) *out = v->get<std::string>();
  }
  Json args = Json::array();
  if (const Json* a = FindKey(entry, "args"); a && !a->is_null()) {
    if (!a->is_array()) return bad("args is not a list");
    for (const Json& s : *a) {
      if (!s.is_string()) return bad("args holds a non-string");
    }
    args = *a;
  }
  auto env = namedPairs(FindKey(entry, "env"));
  if (!env) return bad("env: " + env.error().Message());
  auto headers = namedPairs(FindKey(entry, "headers"));
  if (!headers) return bad("headers: " + headers.error().Message());
  if (!TrimSpace(command).empty()) {
    return Json{{"args", args}, {"command", TrimSpace(command)}, {"env", *env}, {"name", name}};
  }
  if (!TrimSpace(url).empty()) {
    // Only `sse` selects sse, in any letter case and with blanks around it. Anything else falls to
    // http: " SSE " gives sse, while a missing type or "stream" gives http.
    const std::string transport = ToLower(TrimSpace(type)) == "sse" ? "sse" : "http";
    return Json{{"headers", *headers}, {"name", name}, {"type", transport}, {"url", TrimSpace(url)}};
  }
  return Fail(NewError("entry has neither command nor url"));
}

// Blank text, `null` and a missing or null `mcpServers` all mean no servers. A document of the
// wrong shape fails the whole call, but a bad entry is only logged and left out, so one mistake
// does not cost the other servers.
tavix::Result<std::vector<Json>> buildACPMcpServers(std::string_view raw, const tavix::Logger* log) {
  std::vector<Json> out;
  const std::string text = TrimSpace(raw);
  if (text.empty() || text == "null") return out;
  auto doc = ParseJSON(text);
  if (!doc) return Fail(Wrap(doc.error(), "parse mcp_config json"));
  if (!doc->is_object()) return Fail(Wrap(NewError("not a JSON object"), "parse mcp_config json"));
  const Json* servers = FindKey(*doc, "mcpServers");
  if (!servers || servers->is_null()) return out;
  if (!servers->is_object()) return Fail(Wrap(NewError("mcpServers is not an object"), "parse mcp_config json"));
  for (auto it = servers->begin(); it != servers->end(); ++it) {  // ascending names
    auto s = convertACPMcpServer(it.key(), it.value());
    if (!s) {
      if (log) log->Warn("skipping invalid mcp_config entry", {{"name", it.key()}, {"error", s.error()}});
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

// Walks down to agentCapabilities.mcpCapabilities and stops with the default caps at a missing or
// wrongly typed level. A flag is taken over only from a real boolean; the string "true" changes
// nothing.
acpMcpTransportCapabilities extractACPMcpCapabilities(const Json& result) {
  acpMcpTransportCapabilities caps;
  if (!result.is_object()) return caps;
  const Json* agent = FindKey(result, "agentCapabilities");
  if (!agent || !agent->is_object()) return caps;
  const Json* mcp = FindKey(*agent, "mcpCapabilities");
  if (!mcp || !mcp->is_object()) return caps;
  if (const Json* h = FindKey(*mcp, "http"); h && h->is_boolean()) caps.HTTP = h->get<bool>();
  if (const Json* s = FindKey(*mcp, "sse"); s && s->is_boolean()) caps.SSE = s->get<bool>();
  return caps;
}

// Drops url servers whose transport the agent did not advertise and keeps the order of the rest.
// The list is taken by value so that the kept entries can be moved out of it.
std::vector<Json> filterACPMcpServersByCapability(std::vector<Json> servers, bool http, bool sse,
                                                  std::string_view backend, const tavix::Logger* log) {
  std::vector<Json> kept;
  for (Json& s : servers) {
    // value() gives "" for a command entry, which matches neither test below. It throws on
    // anything but an object, so the entries must come from convertACPMcpServer or have its shape.
    const std::string type = s.value("type", "");
    const std::string name = s.value("name", "");
    if (type == "sse" && !sse) {
      if (log) {
        log->Warn("dropping sse MCP server: runtime did not advertise mcpCapabilities.sse",
                  {{"backend", std::string(backend)}, {"name", name}});
      }
      continue;
    }
    if (type == "http" && !http) {
      if (log) {
        log->Warn("dropping http MCP server: runtime did not advertise mcpCapabilities.http",
                  {{"backend", std::string(backend)}, {"name", name}});
      }
      continue;
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

// --- provider-error sniffer -------------------------------------------------------------

namespace {
// The ninth distinct match pushes out the oldest, so a message is built from the latest eight.
constexpr std::size_t kMaxSniffedLines = 8;
}

// Standard error arrives in chunks that may cut a line anywhere, so text gathers in remains_ and
// is matched only up to the last newline. The lock is needed because the worker reads the findings
// from another thread.
tavix::Error acpProviderErrorSniffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  remains_.append(data);
  const std::size_t last = remains_.rfind('\n');
  if (last == std::string::npos) return {};
  // With "a\nb\nc" gathered, complete is "a\nb" and "c" stays behind until its newline comes.
  const std::string complete = remains_.substr(0, last);
  remains_.erase(0, last + 1);
  for (const std::string& raw : Split(complete, "\n")) {
    const std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    if (!RE2::PartialMatch(line, acpErrorHeaderRe()) && !RE2::PartialMatch(line, acpErrorDetailRe())) continue;
    // Set before the duplicate check and never cleared here, so the flag outlasts the line that
    // raised it once that line leaves the window.
    if (RE2::PartialMatch(line, acpTerminalErrorRe())) terminal_ = true;
    // seen_ keeps a line even after lines_ has dropped it, so an error repeated on each retry
    // cannot return and push out others.
    if (seen_.insert(line).second) {
      lines_.push_back(line);
      if (lines_.size() > kMaxSniffedLines) lines_.erase(lines_.begin());
    }
  }
  return {};
}

// Needs mu_ held; message() and terminalMessage() take it. The first pass looks for the oldest
// kept line with a non-blank detail and quotes just that detail. Only when there is none does the
// second pass quote a whole header line. Empty means nothing was found.
std::string acpProviderErrorSniffer::messageLocked() const {
  const std::string prefix = provider_ + " provider error: ";
  for (const std::string& line : lines_) {
    std::string detail;
    if (RE2::PartialMatch(line, acpErrorDetailRe(), &detail) && !TrimSpace(detail).empty()) {
      return prefix + TrimSpace(detail);
    }
  }
  for (const std::string& line : lines_) {
    if (RE2::PartialMatch(line, acpErrorHeaderRe())) return prefix + line;
  }
  return "";
}

std::string acpProviderErrorSniffer::message() const {
  std::lock_guard lk(mu_);
  return messageLocked();
}

// The flag only decides whether there is a message. Its text comes from messageLocked, so it may
// quote another line than the terminal one.
std::string acpProviderErrorSniffer::terminalMessage() const {
  std::lock_guard lk(mu_);
  return terminal_ ? messageLocked() : "";
}

// Turns a completed run into a failed one when the provider broke down; another status, such as
// timeout or aborted, passes unchanged. Evidence is tried from strong to weak: a terminal line on
// standard error, a terminal text in the output, then any sniffed error. The last counts only with
// empty output, since an agent that met an error, retried and answered did complete.
std::pair<std::string, std::string> promoteACPResultOnProviderError(const std::string& status,
                                                                    const std::string& error,
                                                                    const std::string& output,
                                                                    const acpProviderErrorSniffer& sniffer) {
  if (status != "completed") return {status, error};
  if (std::string t = sniffer.terminalMessage(); !t.empty()) return {"failed", t};
  re2::StringPiece match;
  // The added parentheses make the whole match the first group, whatever groups the pattern has
  // itself. `match` points into output and is copied before use.
  if (RE2::PartialMatch(output, "(" + acpAgentOutputTerminalRe().pattern() + ")", &match)) {
    std::string m = sniffer.message();
    if (m.empty()) {
      m = sniffer.providerName() + " provider error: " + std::string(match);
    }
    return {"failed", m};
  }
  if (output.empty()) {
    if (std::string m = sniffer.message(); !m.empty()) return {"failed", m};
  }
  return {status, error};
}

}  // namespace tavix::agent
