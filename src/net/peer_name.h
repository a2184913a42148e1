// Naming the peer of a connection the client opens itself (the WebSocket client and
// the HTTP client's direct transport): the "host:port" of messages and the name a
// server's certificate must carry. Only for .cpp files that include OpenSSL anyway.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace tavix::net::detail {

// An IPv4 or IPv6 literal (without brackets).
bool LooksLikeIP(const std::string& host);
// "host:port", an IPv6 literal in brackets.
std::string HostPort(const std::string& host, const std::string& port);
// Sets the name the server's certificate is checked against, also through a tunnel:
// the address of an IP literal, else the name (sent as SNI as well). False when
// OpenSSL refuses it.
bool ExpectPeer(SSL* ssl, const std::string& host);

}  // namespace tavix::net::detail
