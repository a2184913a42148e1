// The capability gate and the code-atlas failure and cleanup rules.
#include "daemon/capabilities/gate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/execenv.h"

namespace tavix::daemon {
namespace {

// Judges a task's JSON context before the task runs, and limits what a code-atlas run may report
// and delete. decodeCodeAtlasContext is the common entry: codeAtlasLocalAssignment and
// validateCapabilityTask both call it, and its record also feeds sanitizeCodeAtlasActivityText.
// Decoding checks only types, key and run id; the rules on phase, source kind and revision are
// applied by validateCapabilityTask alone. Failure texts are reduced to fixed strings by exact
// match, and cleanup works from the task's ids and resolved paths. No mutable state is shared
// between calls.
Error invalid() { return NewError(std::string(kInvalidCapabilityContext)); }

// Reads a nested object as Go decodes a struct field: absent or null is the zero
// record, another type fails the decode.
bool readObject(const Json& parent, std::string_view key, const Json*& out) {
  out = FindKey(parent, key);
  if (out == nullptr || out->is_null()) {
    out = nullptr;
    return true;
  }
  // On false, out still points at the wrongly typed value, so a caller must test the result before
  // using it.
  return out->is_object();
}

bool decodeSource(const Json& j, codeAtlasSource& s) {
  // ReadField returns an error, so each "!" means success. The chain stops at the first failure
  // and leaves s partly filled; the decoder then drops the whole record.
  return !ReadField(j, "kind", s.kind) && !ReadField(j, "revision", s.revision) &&
         !ReadField(j, "local_path", s.localPath) && !ReadField(j, "repository_url", s.repositoryURL) &&
         !ReadField(j, "ref", s.ref) && !ReadField(j, "source_session_id", s.sourceSessionID);
}

bool decodeCapability(const Json& j, codeAtlasCapabilityRecord& c) {
  if (ReadField(j, "output_contract", c.outputContract) || ReadField(j, "key", c.key) ||
      ReadField(j, "run_id", c.runID) || ReadField(j, "phase", c.phase)) {
    return false;
  }
  // The baseline is kept as text and its type is not checked here: an array or a number decodes
  // too, and validateCapabilityTask refuses it when an output contract is set. A null counts as
  // absent and leaves "".
  if (const Json* baseline = FindKey(j, "baseline"); baseline != nullptr && !baseline->is_null()) {
    c.baseline = MarshalGo(*baseline);
  }
  const Json* source = nullptr;
  if (!readObject(j, "source", source)) return false;
  // A context without a source still decodes, with every source field empty; the empty kind then
  // fails the gate in each phase.
  return source == nullptr || decodeSource(*source, c.source);
}

bool validRevision(const std::string& revision) {
  // A full lowercase hex id of 40 digits, or 40 + 24 = 64. An abbreviated id such as "a1b2c3d", a
  // branch name or uppercase digits do not match.
  static const RE2 kRevision("^[a-f0-9]{40}([a-f0-9]{24})?$");
  return RE2::FullMatch(revision, kRevision);
}

bool isGitKind(const std::string& kind) { return kind == "public_git" || kind == "private_git"; }

}  // namespace

// nullopt stands both for a context that fails to decode and for one that belongs to another
// capability. Callers that must tell these apart, as validateCapabilityTask does, look at the raw
// JSON first.
std::optional<codeAtlasContextRecord> decodeCodeAtlasContext(const Task& task) {
  if (task.Context.empty()) return std::nullopt;
  Result<Json> ctx = ParseJSON(task.Context);
  if (!ctx || !ctx->is_object()) return std::nullopt;
  codeAtlasContextRecord rec;
  if (ReadField(*ctx, "prompt", rec.prompt)) return std::nullopt;
  const Json* capability = nullptr;
  if (!readObject(*ctx, "capability", capability)) return std::nullopt;
  if (capability != nullptr && !decodeCapability(*capability, rec.capability)) return std::nullopt;
  if (rec.capability.key != "code-atlas" || rec.capability.runID.empty()) return std::nullopt;
  return rec;
}

codeAtlasLocalAnswer codeAtlasLocalAssignment(const Task& task) {
  codeAtlasLocalAnswer out;
  std::optional<codeAtlasContextRecord> atlas = decodeCodeAtlasContext(task);
  if (!atlas) return out;
  // Set before anything can fail, so that an answer with an error, or with no assignment, still
  // counts as the final one for an atlas task.
  out.atlas = true;
  // An atlas task never works in the project's own local directories.
  if (atlas->capability.source.kind != "local") return out;
  Result<std::string> path = execenv::normalizeLocalPath(atlas->capability.source.localPath);
  if (!path) {
    out.err = NewError("code atlas local source grant is invalid");
    return out;
  }
  execenv::localDirectoryAssignment a;
  a.Ref.LocalPath = *path;
  a.AbsPath = *path;
  char buf[PATH_MAX];
  // A path that cannot be resolved, for example because it does not exist, keeps its normalised
  // form as RealPath instead of failing the assignment.
  a.RealPath = ::realpath(path->c_str(), buf) != nullptr ? std::string(buf) : *path;
  out.assignment = std::move(a);
  return out;
}

Error validateCapabilityTask(const Task& task, const std::function<Error(const Task&)>& validateMeetingTask) {
  if (task.Context.empty()) return {};
  Result<Json> ctx = ParseJSON(task.Context);
  // Text that does not parse, or that holds an array or a scalar, is refused, while a literal null
  // passes on the next line like an empty context.
  if (!ctx || !(ctx->is_object() || ctx->is_null())) return invalid();
  if (ctx->is_null()) return {};
  std::string runMode;
  if (const Json* mode = FindKey(*ctx, "run_mode"); mode != nullptr && mode->is_string()) runMode = mode->get<std::string>();
  const Json* capability = FindKey(*ctx, "capability");
  // Tests for presence, not for content: {} passes as an ordinary task, but {"capability": null}
  // goes on and is refused, because the decoder then finds no key. The run mode "capability"
  // without a capability record is refused the same way.
  if (capability == nullptr && runMode != "capability") return {};

  if (capability != nullptr && capability->is_object()) {
    std::string key;
    // Must come before the atlas decoding, which answers nullopt for every key but "code-atlas"
    // and would make a meeting task invalid.
    if (!ReadField(*capability, "key", key) && key == "meeting-minutes") {
      return validateMeetingTask ? validateMeetingTask(task) : Error{};
    }
  }

  std::optional<codeAtlasContextRecord> atlas = decodeCodeAtlasContext(task);
  if (!atlas || TrimSpace(atlas->prompt).empty()) return invalid();
  const codeAtlasCapabilityRecord& c = atlas->capability;
  const codeAtlasSource& s = c.source;
  static constexpr std::string_view kPhases[] = {"source_verification", "discovery",  "dynamic_validation",
                                                 "conversation",        "refinement", "code_question"};
  if (std::find(std::begin(kPhases), std::end(kPhases), c.phase) == std::end(kPhases)) return invalid();

  if (!c.outputContract.empty()) {
    if (c.outputContract != kCodeAtlasRefinementContract || c.phase != "refinement") return invalid();
    // Parsing alone would accept "[1]" or "7"; the leading brace narrows it to an object. An
    // absent baseline is "" and fails here, so a refinement contract always needs one.
    if (!ParseJSON(c.baseline) || !HasPrefix(TrimSpace(c.baseline), "{")) return invalid();
  }
  // The fields of the two source families may not mix: a local source carries a path and a session
  // id but no URL or ref, a git source neither path nor session id. The revision has to be empty
  // in this phase.
  if (c.phase == "source_verification") {
    if (!s.revision.empty()) return invalid();
    if (s.kind == "local") {
      if (s.localPath.empty() || s.sourceSessionID.empty() || !s.repositoryURL.empty() || !s.ref.empty()) {
        return invalid();
      }
    } else if (isGitKind(s.kind)) {
      if (!s.localPath.empty() || !s.sourceSessionID.empty()) return invalid();
    } else {
      return invalid();
    }
  }
  // Returns before the checks below, which makes this the only phase where the kind "none" is
  // accepted.
  if (c.phase == "conversation") return s.kind == "none" ? Error{} : invalid();
  if (!s.revision.empty() && !validRevision(s.revision)) return invalid();
  // In discovery and dynamic_validation the revision may be left out; if given, it must still be a
  // full id.
  if ((c.phase == "refinement" || c.phase == "code_question") && s.revision.empty()) return invalid();
  if (s.kind != "local" && !isGitKind(s.kind)) return invalid();
  return {};
}

std::string sanitizeCodeAtlasActivityText(const codeAtlasContextRecord* atlas, const std::string& workDir,
                                          const std::string& text) {
  if (text.empty()) return {};
  if (atlas == nullptr) return text;
  std::string out = text;
  // The source first: the work directory may lie inside it.
  if (std::string source = TrimSpace(atlas->capability.source.localPath); !source.empty()) {
    // With source "/src/app" and work directory "/src/app/wt", "/src/app/wt/a.c" becomes
    // "<repository-source>/wt/a.c", and the second replacement finds nothing left. The reverse
    // nesting works too: the longer source path goes first, then the rest of the directory's
    // paths.
    out = ReplaceAll(out, source, "<repository-source>");
  }
  if (std::string dir = TrimSpace(workDir); !dir.empty()) out = ReplaceAll(out, dir, "<repository>");
  return out;
}

// The message is passed on only when it equals a code exactly; otherwise just the reason is used,
// so free text with a path in it cannot get through. "cannot open /home/x" with reason "timeout"
// gives "agent_inactive".
std::string safeCodeAtlasFailure(std::string_view message, std::string_view reason) {
  static constexpr std::string_view kVocabulary[] = {
      "invalid_capability_context",     "agent_inactive",
      "provider_connection_failed",     "artifact_validation_unavailable",
      "artifact_repair_failed",         "artifact_too_large",
      "unsafe_artifact",                "repository_auth_failed",
      "repository_network_error",       "repository_source_failed",
      "repository_host_key_mismatch",   "repository_revision_unavailable",
      "runtime_unsupported",            "repository_authorization_expired",
      "repository_authorization_revoked", "repository_host_trust_unavailable",
      "repository_secret_store_unavailable",
  };
  for (std::string_view code : kVocabulary) {
    if (message == code) return std::string(message);
  }
  if (reason == "idle_watchdog" || reason == "timeout") return "agent_inactive";
  // Matched as substrings, unlike the exact reasons above: "network_timeout" is not "timeout" and
  // so ends up here.
  if (Contains(reason, "network") || Contains(reason, "connection")) return "provider_connection_failed";
  return "code atlas analysis failed";
}

std::string codeAtlasRunnerFailure(std::string_view message) {
  // With an empty reason nothing can be derived, so the result equals the message only for a
  // vocabulary code or for the generic text itself.
  if (std::string safe = safeCodeAtlasFailure(message, ""); safe == message) return safe;
  static constexpr std::string_view kSourceRefusals[] = {
      "failed to allocate isolated source snapshot",
      "invalid source revision",
      "invalid source kind",
      "unsupported code atlas source kind",
      "local repository is unavailable",
      "local source is not a Git repository",
      "failed to create committed local repository snapshot",
      "public repository URL is invalid",
      "public repository host cannot be resolved",
      "private repository hosts are not allowed",
      "failed to clone public repository",
      "invalid_private_repository_url",
  };
  for (std::string_view refusal : kSourceRefusals) {
    // Whole-text equality is needed: a refusal with any detail appended falls through to the
    // generic text.
    if (message == refusal) return "repository_source_failed";
  }
  return "code atlas analysis failed";
}

Error cleanupCodeAtlasEnvironment(const std::string& root, const std::string& workspacesRoot,
                                  const std::string& workspaceID, const std::string& taskID) {
  if (root.empty() || workspacesRoot.empty() || workspaceID.empty() || taskID.empty()) {
    return NewError("code atlas environment cleanup target is incomplete");
  }
  const std::string predicted = CleanPath(execenv::PredictRootDir(workspacesRoot, workspaceID, taskID));
  const Error outside = NewError("code atlas environment cleanup target is outside the task root");
  // The caller's root is only compared, never used as the target: it has to agree with the path
  // computed from the ids.
  if (predicted != CleanPath(root)) return outside;
  // A workspace id such as ".." or a linked directory on the way could put the
  // predicted root anywhere: it must lie below the workspaces root as the file system
  // resolves both.
  char buf[PATH_MAX];
  if (::realpath(workspacesRoot.c_str(), buf) == nullptr) return {};  // no root, nothing of ours to remove
  // Copied because the next realpath call overwrites buf.
  const std::string realRoot = buf;
  if (::realpath(predicted.c_str(), buf) == nullptr) {
    // A root that is already gone counts as cleaned, so a repeated cleanup succeeds.
    if (errno == ENOENT) return {};
    return PathErr("realpath", predicted, errno);
  }
  const std::string realTarget = buf;
  // The added slash stops "/ws" from matching "/ws-old/t1", and also refuses "/ws" itself as a
  // target. A root of "/" already ends in one.
  if (!HasPrefix(realTarget, realRoot == "/" ? realRoot : realRoot + "/")) return outside;
  std::error_code ec;
  // Removes the resolved path, the same one that was checked, rather than the predicted spelling,
  // which may contain links. The error_code overload reports failure without throwing.
  std::filesystem::remove_all(realTarget, ec);
  if (ec) return PathErr("remove", realTarget, ec.value());
  return {};
}

}  // namespace tavix::daemon
