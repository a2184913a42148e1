// What the share endpoint and the share router both read off a model request.
#pragma once

#include <string>

#include "net/http_server.h"

namespace tavix::shareendpoint {

// The credential of "Authorization: Bearer <credential>" (the scheme in any case),
// or "".
std::string bearerCredential(const net::ServerRequest& req);

// The non-empty string `model` of a JSON object body, else "".
std::string requestModel(const std::string& body);

}  // namespace tavix::shareendpoint
