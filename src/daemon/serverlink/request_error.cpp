/*
 * Builds the error for a refused HTTP request and sorts errors by status and body text. The
 * predicates for 404 answers share asNotFound and differ only in how they read the body, so one
 * error can satisfy several: a 404 with {"error":"Task not found"} is both a task-not-found and an
 * API-not-found error. They see only the part of the body that newRequestError kept.
 */
#include "daemon/serverlink/request_error.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

// The result points into `err` and owns nothing, so it may be used only while `err` lives.
const requestError* asNotFound(const Error& err) {
  const requestError* re = As<requestError>(err);
  return re != nullptr && re->StatusCode == 404 ? re : nullptr;
}

}  // namespace

std::string requestError::Message() const {
  return fmt::format("{} {} returned {}: {}", Method, Path, StatusCode, Body);
}

Error newRequestError(std::string method, std::string path, int statusCode, std::string_view body) {
  // The cut comes before the trim, so the kept text can be shorter than the limit: 4096 bytes
  // ending in 10 spaces leave 4086.
  return MakeError<requestError>(std::move(method), std::move(path), statusCode,
                                 TrimSpace(body.substr(0, kMaxErrorBodyBytes)));
}

bool isTransientError(const Error& err) {
  // This test has to come first, because below it anything that is not a requestError counts as
  // transient.
  if (!err) return false;
  const requestError* re = As<requestError>(err);
  if (re == nullptr) return true;
  return re->StatusCode >= 500 || re->StatusCode == 408 || re->StatusCode == 429;
}

bool isTaskNotFoundError(const Error& err) {
  const requestError* re = asNotFound(err);
  return re != nullptr && Contains(ToLower(re->Body), "task not found");
}

bool isRuntimeNotFoundError(const Error& err) {
  const requestError* re = asNotFound(err);
  return re != nullptr && Contains(ToLower(re->Body), "runtime not found");
}

bool isIssueGCBatchUnsupported(const Error& err) {
  const requestError* re = asNotFound(err);
  // Compares the whole text, case included, because a mere search would also match a route's own
  // answer that happens to quote the phrase.
  return re != nullptr && TrimSpace(re->Body) == "404 page not found";
}

bool isAPINotFound(const Error& err) {
  const requestError* re = asNotFound(err);
  if (re == nullptr) return false;
  Result<Json> body = ParseJSON(re->Body);
  // Valid JSON is not enough: an array or a quoted string still gives false.
  return body && body->is_object();
}

}  // namespace tavix::daemon
