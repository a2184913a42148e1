/*
 * Imports a skill through the server, from a local archive or from a URL, and reports the outcome.
 * The run function checks the flags, sends one request, prints the answer and then turns a failed
 * or conflicting status into an error, so the user sees the result even when the command fails. A
 * Gitee token is read only for a URL import; from then on it travels beside the result as the
 * secret that printed text and errors are masked with. Error answers that carry an import result
 * take the same printing path as successful ones.
 */
#include "cmd/skill/import.h"

#include <iterator>
#include <ostream>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"

#include "cmd/bootstrap.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

constexpr const char* kRedacted = "[REDACTED]";

// A copy of the object under the key, or an empty object when the result is no object, the key is
// absent or its value is something else, such as null. Callers can look up fields in it without a
// check.
Json nested(const Json& result, std::string_view key) {
  const Json* v = result.is_object() ? FindKey(result, key) : nullptr;
  return v && v->is_object() ? *v : Json::object();
}

// The Gitee token from at most one of its three forms, else from GITEE_TOKEN; it is
// trimmed and never repeated in a message.
Result<std::string> giteeToken(const CommandEnv& env, const SkillImportOptions& o) {
  // Counts the forms given: an inline token plus a token file make 1 + 0 + 1 = 2 and fail before
  // stdin or the file is read.
  int given = (o.GiteeToken.empty() ? 0 : 1) + (o.GiteeTokenStdin ? 1 : 0) + (o.GiteeTokenFile.empty() ? 0 : 1);
  if (given > 1) {
    return Fail(NewError("--gitee-token, --gitee-token-stdin, and --gitee-token-file are mutually exclusive"));
  }
  // Reads stdin to its end. Blank input is an error, not a reason to fall back to GITEE_TOKEN,
  // since the user asked for this source.
  if (o.GiteeTokenStdin) {
    std::string text{std::istreambuf_iterator<char>(env.In()), std::istreambuf_iterator<char>()};
    text = TrimSpace(text);
    if (text.empty()) return Fail(NewError("stdin content for --gitee-token-stdin is empty"));
    return text;
  }
  if (!o.GiteeTokenFile.empty()) {
    auto data = readLocalFile(env, o.GiteeTokenFile);
    if (!data) return Fail(Wrap(data.error(), "read file for --gitee-token-file"));
    std::string text = TrimSpace(*data);
    if (text.empty()) return Fail(NewError("file content for --gitee-token-file is empty"));
    return text;
  }
  if (!o.GiteeToken.empty()) return TrimSpace(o.GiteeToken);
  // Reached only when no flag supplied a token. An empty string is a valid outcome and means the
  // request goes out without one.
  return TrimSpace(env.env.Get("GITEE_TOKEN"));
}

// `text` with every occurrence of the secret masked: a server may quote the token
// back in a result or an error.
std::string masked(std::string text, const std::string& secret) {
  // An empty secret means no token is in play, so the text stays as it is and no empty search
  // string reaches ReplaceAll.
  if (secret.empty()) return text;
  return ReplaceAll(text, secret, kRedacted);
}

// Rebuilds an HTTP or network error with its own type, so code that later asks for that type, its
// status or its kind still gets it. An error whose message lacks the secret comes back untouched.
Error maskedError(const Error& err, const std::string& secret) {
  if (!err || secret.empty() || err.Message().find(secret) == std::string::npos) return err;
  if (const auto* http = As<HTTPError>(err)) {
    return MakeError<HTTPError>(http->Method, http->Path, http->StatusCode, masked(http->Body, secret));
  }
  if (const auto* n = As<NetworkError>(err)) {
    return MakeError<NetworkError>(n->Kind, masked(n->Op, secret), NewError(masked(n->Err.Message(), secret)));
  }
  // Any other type becomes a plain error that keeps only the masked message.
  return NewError(masked(err.Message(), secret));
}

// The message an import that did not succeed ends with.
Error importFailure(const Json& result, std::string_view fallback) {
  // The first non-empty text wins: reason, then error, then the fallback.
  std::string reason = strVal(result, "reason");
  if (reason.empty()) reason = strVal(result, "error");
  if (reason.empty()) reason = std::string(fallback);
  return NewError(reason);
}

// Prints the result, masking the secret, and tells whether the status is one of a
// failed import.
Error printMasked(const CommandEnv& env, const std::string& output, const Json& result,
                  const std::string& secret) {
  // The output is gathered first because masking needs the whole text; a token split over two
  // writes would not be found.
  std::ostringstream buf;
  // The stream is swapped in a copy, so the caller's environment keeps its own output.
  CommandEnv local = env;
  local.io.out = &buf;
  // This error concerns the printing alone; a failed import status does not cause one, and
  // runSkillImport judges the status itself.
  Error err = printSkillImportResult(local, output, result);
  env.Out() << masked(buf.str(), secret);
  return err;
}

// An error answer that carries an import result: printed, then the command fails with
// its reason. Any other failure is left to the caller.
std::optional<Error> handleSkillImportError(const CommandEnv& env, const std::string& output,
                                            const Error& failure, const std::string& secret) {
  // An empty optional tells the caller that the failure holds no import result and nothing was
  // printed. The decision rests on the body, not on the HTTP status code.
  const auto* http = As<HTTPError>(failure);
  if (!http || http->Body.empty()) return std::nullopt;
  auto body = ParseJSON(http->Body);
  if (!body || !body->is_object()) return std::nullopt;
  Json result;
  // A body with a status is already in the current form and is taken whole; one with only
  // existing_skill is converted first.
  if (body->contains("status")) {
    result = *body;
  } else if (body->contains("existing_skill")) {
    result = normalizeLegacySkillImportConflict(*body);
  } else {
    return std::nullopt;
  }
  if (Error err = printMasked(env, output, result, secret)) return err;
  return maskedError(importFailure(result, "skill import conflict"), secret);
}

}  // namespace

// The match is exact and case-sensitive. A new strategy also has to be added to the error in
// runSkillImport and to the flag's help.
bool validSkillImportConflictStrategy(std::string_view s) {
  return s == "fail" || s == "overwrite" || s == "rename" || s == "skip";
}

// Gives an answer without a status the form the printer expects. An error of "name taken" becomes
// status conflict with the reason "name taken; use --on-conflict overwrite to replace it or
// --on-conflict rename to import a copy".
Json normalizeLegacySkillImportConflict(const Json& answer) {
  std::string reason = strVal(answer, "error");
  if (reason.empty()) reason = "a skill with this name already exists";
  Json result = {{"status", "conflict"},
                 {"reason", reason + "; use --on-conflict overwrite to replace it or --on-conflict rename to "
                                     "import a copy"}};
  if (const Json* existing = FindKey(answer, "existing_skill")) result["existing_skill"] = *existing;
  return result;
}

Error printSkillImportResult(const CommandEnv& env, const std::string& output, const Json& result) {
  std::ostream& out = env.Out();
  if (outputIs(output, "json")) return PrintJSON(out, result);
  // An answer without a status is read as the skill itself, with name and id at its top level.
  if (!result.is_object() || !result.contains("status")) {
    out << "Skill imported: " << strVal(result, "name") << " (" << strVal(result, "id") << ")\n";
    return {};
  }
  std::string status = strVal(result, "status");
  std::string reason = strVal(result, "reason");
  Json skill = nested(result, "skill"), existing = nested(result, "existing_skill");
  auto named = [](const Json& s) { return strVal(s, "name") + " (" + strVal(s, "id") + ")\n"; };
  if (status == "failed") {
    out << "Skill import failed: " << reason << "\n";
  } else if (status == "created") {
    // Created and updated name the skill from the import; skipped and conflict name the one that
    // was already there.
    out << "Skill imported: " << named(skill);
  } else if (status == "updated") {
    out << "Skill updated: " << named(skill);
  } else if (status == "skipped") {
    out << "Skill skipped: " << named(existing);
  } else if (status == "conflict") {
    out << "Skill import conflict: " << named(existing);
  } else {
    out << "Skill import " << status << "\n";
  }
  // A failed import has its reason on the first line already, so it is not repeated.
  if (!reason.empty() && status != "failed") out << "Reason: " << reason << "\n";
  return {};
}

Error runSkillImport(const CommandEnv& env, const SkillImportOptions& opts) {
  auto scope = RequestScope::Open(env, std::chrono::seconds(60));
  if (!scope) return scope.error();
  if (opts.URL.empty() && opts.File.empty()) return NewError("either --url or --file is required");
  if (!opts.URL.empty() && !opts.File.empty()) return NewError("--url and --file are mutually exclusive");
  // --overwrite wins over --on-conflict: given with skip, it sends overwrite, and the other value
  // is not even checked.
  std::string strategy = opts.Overwrite ? "overwrite" : opts.OnConflict;
  if (!validSkillImportConflictStrategy(strategy)) {
    return NewError("--on-conflict must be one of: fail, overwrite, rename, skip");
  }

  Json result;
  Error failure;
  std::string secret;
  // An archive import never looks at the token flags, so the secret stays empty and masking
  // changes nothing.
  if (!opts.File.empty()) {
    auto data = readLocalFile(env, opts.File);
    if (!data) return Wrap(data.error(), "read skill archive");
    failure = scope->client().ImportSkillFile(scope->ctx(), *data, PathBase(opts.File), strategy, &result);
  } else {
    auto token = giteeToken(env, opts);
    if (!token) return token.error();
    secret = *token;
    OrderedJson body = {{"url", opts.URL}, {"on_conflict", strategy}};
    // The field is left out when there is no token, not sent empty.
    if (!secret.empty()) body["gitee_token"] = secret;
    failure = scope->client().PostJSON(scope->ctx(), "/api/skills/import", body, &result);
  }
  if (failure) {
    // A handled failure has been printed and carries its own reason; the rest get the "import
    // skill" prefix after masking.
    if (auto handled = handleSkillImportError(env, opts.Output, failure, secret)) return *handled;
    return Wrap(maskedError(failure, secret), "import skill");
  }
  if (Error err = printMasked(env, opts.Output, result, secret)) return err;
  // A result that reports a failed or conflicting import is no success, whatever
  // HTTP status carried it.
  std::string status = result.is_object() ? strVal(result, "status") : "";
  if (status == "failed") return maskedError(importFailure(result, "skill import failed"), secret);
  if (status == "conflict") return maskedError(importFailure(result, "skill import conflict"), secret);
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newSkillImportCmd(cmdkit::RunFunc<SkillImportOptions> runF) {
  std::string sources = kSkillImportSources;
  // The flags write straight into this record, and the callback's copy of the pointer keeps it
  // alive after this function returns.
  auto o = std::make_shared<SkillImportOptions>();
  auto c = leaf("import", "", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runSkillImport(commandEnv(c), *o);
  });
  c->shortDesc = "Import a skill from a URL (" + sources + ") or a local .skill/.zip archive";
  auto& f = c->Flags();
  f.String(&o->URL, "url", "", "URL to import from (" + sources + "). Mutually exclusive with --file.");
  f.String(&o->File, "file", "",
           "Path to a local skill archive (.skill or .zip) to import. Mutually exclusive with --url.");
  f.String(&o->GiteeToken, "gitee-token", "",
           "Gitee personal access token for private Gitee repository imports (env: GITEE_TOKEN; "
           "prefer --gitee-token-stdin or --gitee-token-file, which keep it off the command line)");
  f.Bool(&o->GiteeTokenStdin, "gitee-token-stdin", false, "Read the Gitee token from stdin");
  f.String(&o->GiteeTokenFile, "gitee-token-file", "", "Read the Gitee token from a file");
  f.Bool(&o->Overwrite, "overwrite", false, "Overwrite an existing skill with the same name");
  // The default has to be a valid strategy, since an empty one would be refused when the command
  // runs.
  f.String(&o->OnConflict, "on-conflict", "fail",
           "Conflict strategy when a skill with the same name exists: fail, overwrite, rename, or skip");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
