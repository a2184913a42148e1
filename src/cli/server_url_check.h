// The rule for the server and web application addresses wherever they are set (the
// configuration, setup, the --server-url flag, the environment): an http:// or
// https:// URL with a host. Text without a scheme ("localhost:33227") is refused with
// the URL it most likely means, rather than stored and then misread by every later
// command.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavix::cli {

// Which address a value is for: the server's also takes ws:// and wss:// (its
// WebSocket form, which names the same server).
enum class AddressKind { kServer, kApp };

// Nothing for a blank value or a usable URL. Otherwise a failure with the validation
// exit status that names where the value came from (`source`: "server_url",
// "--server-url", "TAVIX_SERVER_URL", ...), quotes it and, when it lacks a scheme,
// asks "did you mean http://<value>?".
Error checkAddressURL(AddressKind kind, std::string_view source, std::string_view value);

}  // namespace tavix::cli
