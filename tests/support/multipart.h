// Reads a multipart/form-data body the way a server would, so tests can check what
// a client sent part by part, byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_headers.h"

namespace tavix::testsupport {

struct ReceivedPart {
  std::string name;          // from Content-Disposition
  std::string filename;      // empty for a plain field
  bool has_filename = false;
  std::string content_type;  // the part's Content-Type, "" when it has none
  net::HttpHeaders headers;
  std::string data;
};

// `content_type` is the request's header ("multipart/form-data; boundary=...").
// Errors for a missing boundary, a body that does not start with it, a part without
// the blank line after its headers, and a body without the closing delimiter.
Result<std::vector<ReceivedPart>> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace tavix::testsupport
