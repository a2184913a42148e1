// Between the HTTP server and the WebSocket implementation: taking over a connection
// whose upgrade request the server has already read. Only for .cpp files that
// include Beast anyway.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "net/websocket.h"

namespace tavix::net::detail {

// `fd` becomes the WebSocket's own (a duplicate of the server's descriptor, say);
// the upgrade answer, naming `subprotocol` when it is not empty, is written before this
// returns.
Result<std::unique_ptr<WebSocket>> AcceptWebSocketUpgrade(
    int fd, const boost::beast::http::request<boost::beast::http::string_body>& req, const std::string& subprotocol);

// Method, target, path, query and headers of a request head; false when the path's
// escaping is malformed (req.path is then left empty).
bool FillServerRequest(const boost::beast::http::request_header<>& msg, ServerRequest& req);

}  // namespace tavix::net::detail
