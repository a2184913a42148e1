/*
 * Turns preview records and start requests into JSON and back, and derives the key that identifies
 * what a preview runs. The stored form is the answered form with the process identity keys
 * appended, so previewToJSON builds on previewAnswerJSON and only previewFromJSON reads those
 * extra keys back. Start and log answers are wrapped here too. The functions share no state.
 */
#include "daemon/previews/preview_record.h"

#include "base/sha256.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(const std::optional<SysTime>& t) { return t ? FormatRFC3339Nano(*t) : kZeroTime; }

// The zero time (and anything else outside what the clock can hold) reads as unset.
std::optional<SysTime> timeFrom(const Json& v, std::string_view key) {
  // A missing key or a value that is not a string reads as unset and does not fail the record,
  // unlike the errors of ReadField, which do.
  const Json* f = FindKey(v, key);
  if (!f || !f->is_string()) return std::nullopt;
  auto t = ParseRFC3339(f->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// Keys appear in the order they are set here. Empty optional strings and a port of 0 leave their
// key out, while the three times are present even when unset.
OrderedJson previewAnswerJSON(const Preview& p) {
  OrderedJson v = OrderedJson::object();
  v["id"] = p.id;
  v["key"] = p.key;
  if (!p.scope.empty()) v["scope"] = p.scope;
  v["workspace_id"] = p.workspaceID;
  if (!p.issueID.empty()) v["issue_id"] = p.issueID;
  if (!p.runtimeOwnerUserID.empty()) v["runtime_owner_user_id"] = p.runtimeOwnerUserID;
  if (!p.ownerAgentID.empty()) v["owner_agent_id"] = p.ownerAgentID;
  if (!p.daemonID.empty()) v["daemon_id"] = p.daemonID;
  v["visibility"] = p.visibility;
  v["cwd"] = p.cwd;
  // The array is made before the loop so that an empty command is still written as [] and the key
  // is not lost.
  v["command"] = OrderedJson::array();
  for (const std::string& a : p.command) v["command"].push_back(a);
  v["pid"] = p.pid;
  if (p.port != 0) v["port"] = p.port;
  if (!p.url.empty()) v["url"] = p.url;
  if (!p.healthURL.empty()) v["health_url"] = p.healthURL;
  v["log_path"] = p.logPath;
  v["status"] = p.status;
  v["started_at"] = timeText(p.startedAt);
  v["last_health_at"] = timeText(p.lastHealthAt);
  v["last_accessed_at"] = timeText(p.lastAccessedAt);
  if (!p.exitError.empty()) v["exit_error"] = p.exitError;
  return v;
}

// The identity keys are added only here: a field that the routes must not answer belongs in this
// function and not in previewAnswerJSON.
OrderedJson previewToJSON(const Preview& p) {
  OrderedJson v = previewAnswerJSON(p);
  if (p.processStartTicks != 0) v["process_start_ticks"] = p.processStartTicks;
  if (!p.bootID.empty()) v["boot_id"] = p.bootID;
  if (!p.daemonRunID.empty()) v["daemon_run_id"] = p.daemonRunID;
  if (!p.processMark.empty()) v["process_mark"] = p.processMark;
  return v;
}

Result<Preview> previewFromJSON(const Json& v) {
  if (!v.is_object()) return Fail(NewError("json: cannot unmarshal a non-object into a preview"));
  Preview p;
  // The member starts as "private"; clearing it keeps a state file without the key from picking up
  // that default.
  p.visibility.clear();
  // Each stored string key is paired with its member, so a new string field needs an entry here as
  // well as in the writer. The first field that cannot be read fails the whole record.
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"id", &p.id},
           {"key", &p.key},
           {"scope", &p.scope},
           {"workspace_id", &p.workspaceID},
           {"issue_id", &p.issueID},
           {"runtime_owner_user_id", &p.runtimeOwnerUserID},
           {"owner_agent_id", &p.ownerAgentID},
           {"daemon_id", &p.daemonID},
           {"visibility", &p.visibility},
           {"cwd", &p.cwd},
           {"url", &p.url},
           {"health_url", &p.healthURL},
           {"log_path", &p.logPath},
           {"status", &p.status},
           {"exit_error", &p.exitError},
           {"boot_id", &p.bootID},
           {"daemon_run_id", &p.daemonRunID},
           {"process_mark", &p.processMark}}) {
    if (Error err = ReadField(v, key, *out)) return Fail(err);
  }
  if (Error err = ReadField(v, "command", p.command)) return Fail(err);
  if (Error err = ReadField(v, "pid", p.pid)) return Fail(err);
  if (Error err = ReadField(v, "port", p.port)) return Fail(err);
  if (Error err = ReadField(v, "process_start_ticks", p.processStartTicks)) return Fail(err);
  p.startedAt = timeFrom(v, "started_at");
  p.lastHealthAt = timeFrom(v, "last_health_at");
  p.lastAccessedAt = timeFrom(v, "last_accessed_at");
  return p;
}

// The first failing check decides the message, and text of blanks only counts as missing. Only the
// first element of the command is checked: {"npm", ""} passes.
Error PreviewStartRequest::validate() const {
  if (TrimSpace(workspaceID).empty()) return NewError("workspace_id is required");
  if (TrimSpace(cwd).empty()) return NewError("cwd is required");
  if (command.empty() || TrimSpace(command.front()).empty()) return NewError("command is required");
  return {};
}

// Checks only the JSON shape; it does not call validate(), so a request with a blank cwd still
// comes back as a success.
Result<PreviewStartRequest> previewStartRequestFromJSON(const Json& v) {
  if (!v.is_object()) return Fail(NewError("json: cannot unmarshal a non-object into the start request"));
  PreviewStartRequest r;
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"scope", &r.scope},
           {"workspace_id", &r.workspaceID},
           {"issue_id", &r.issueID},
           {"runtime_owner_user_id", &r.runtimeOwnerUserID},
           {"owner_agent_id", &r.ownerAgentID},
           {"cwd", &r.cwd},
           {"url", &r.url},
           {"health_url", &r.healthURL}}) {
    if (Error err = ReadField(v, key, *out)) return Fail(err);
  }
  if (Error err = ReadField(v, "command", r.command)) return Fail(err);
  if (Error err = ReadField(v, "port", r.port)) return Fail(err);
  if (Error err = ReadField(v, "restart", r.restart)) return Fail(err);
  return r;
}

// The fields are hashed as they stand, so a caller must make cwd absolute first or one directory
// gets two keys. Scope, agent, port, URLs and the restart flag do not count: requests that differ
// only in these share a key. The separators keep neighbours apart: {"a b"} differs from {"a",
// "b"}, and workspace "ab" with issue "c" from "a" with "bc".
std::string previewKey(const PreviewStartRequest& req) {
  std::string command;
  for (std::size_t i = 0; i < req.command.size(); ++i) {
    if (i > 0) command.push_back('\0');
    command += req.command[i];
  }
  std::string joined;
  // Order and separators are part of the key. Records store the key, so any change here stops new
  // requests from matching previews saved before it.
  const std::string* parts[] = {&req.workspaceID, &req.issueID, &req.runtimeOwnerUserID, &req.cwd, &command};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) joined.push_back('\x1f');
    joined += *parts[i];
  }
  return Sha256Hex(joined).substr(0, 24);
}

OrderedJson previewStartResponseJSON(const PreviewStartResponse& r) {
  OrderedJson v = OrderedJson::object();
  v["status"] = r.status;
  v["preview"] = previewAnswerJSON(r.preview);
  return v;
}

OrderedJson previewLogsResponseJSON(const PreviewLogsResponse& r) {
  OrderedJson v = OrderedJson::object();
  v["id"] = r.id;
  v["log_path"] = r.logPath;
  v["logs"] = r.logs;
  return v;
}

bool isReusablePreviewStatus(std::string_view status) { return status == "running" || status == "starting"; }

}  // namespace tavix::daemon
