/*
 * Formats a peer for messages and registers it with OpenSSL, where an address literal and a name
 * take different calls.
 */
#include "net/peer_name.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tavix::net::detail {

bool LooksLikeIP(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool ExpectPeer(SSL* ssl, const std::string& host) {
  // An address is matched against the certificate's IP entries, and no SNI is set because SNI
  // carries only DNS names.
  if (LooksLikeIP(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace tavix::net::detail
