// The daemon REST client's error for an answer of status 400 or above, and the
// predicates that decide about retries and about recovering from an older server.
#pragma once

#include <string>

#include "base/error.h"

namespace tavix::daemon {

// The most of an error answer's body that is kept.
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

class requestError : public ErrorValue {
 public:
  requestError(std::string method, std::string path, int statusCode, std::string body)
      : Method(std::move(method)), Path(std::move(path)), StatusCode(statusCode), Body(std::move(body)) {}

  // "POST /api/daemon/tasks/t1/complete returned 409: already completed"
  std::string Message() const override;

  std::string Method;  // "GET" or "POST"
  std::string Path;    // without the base URL
  int StatusCode = 0;
  std::string Body;  // the first 4096 bytes of the answer, trimmed
};

// A requestError for an answer body: its first 4096 bytes, white space trimmed.
Error newRequestError(std::string method, std::string path, int statusCode, std::string_view body);

// True for any failure but an HTTP answer (no answer, a time-out, a cancelled
// request, a body that did not encode or decode) and for statuses 500 and above,
// 408 and 429. False for no error.
bool isTransientError(const Error& err);

// A 404 whose body, lower-cased, contains "task not found".
bool isTaskNotFoundError(const Error& err);

// A 404 whose body, lower-cased, contains "runtime not found".
bool isRuntimeNotFoundError(const Error& err);

// A 404 whose trimmed body is exactly "404 page not found": the server has no such
// route at all, as opposed to a 404 of the route itself.
bool isIssueGCBatchUnsupported(const Error& err);

// A 404 that the API itself gave: its body is a JSON object (the API's error answer).
// A 404 with any other body (a server or proxy without the route, "404 page not
// found", an HTML page) says nothing about the object asked for.
bool isAPINotFound(const Error& err);

}  // namespace tavix::daemon
