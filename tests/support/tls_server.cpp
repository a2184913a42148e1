/*
 * Makes a self-signed certificate and serves canned answers over TLS from one background thread.
 * The constructor loads the certificate, listens and starts the thread, which polls the listener
 * and a wake pipe, serves each connection to its end and looks up answers by path under the mutex.
 * Stop writes to the pipe and joins the thread; only then are the descriptors and the TLS context
 * released.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "support/ports.h"

namespace tavix::testsupport {
namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps the memory it points to, so the text is copied out by its length.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both subject and issuer because it signs itself. The "hash" key identifier
  // is computed from its public key, so the key must be set before.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TestCertificate MakeTestCertificate() {
  TestCertificate out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) {
    ADD_FAILURE() << "cannot create a test key";
    return out;
  }
  // X.509 versions count from zero: 2 means v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers everything set before it; the chain stops at
  // the first failure.
  bool ok = addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot sign the test certificate";
    return out;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.certPem = bioText(certBio.get());
  out.keyPem = bioText(keyBio.get());
  return out;
}

TlsServer::TlsServer(const TestCertificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  // A length of -1 means up to the NUL. The BIO reads the caller's string in place, without a
  // copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cert.certPem.data(), -1), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(cert.keyPem.data(), -1), &BIO_free);
  X509* x = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  // The context takes its own references, so both objects are freed below in either case. The key
  // is set second, which lets OpenSSL check it against the certificate.
  bool ok = ctx && x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  if (!ok) {
    ADD_FAILURE() << "cannot load the test certificate";
    return;
  }

  listenFd_ = ListenLoopback(port_);
  if (listenFd_ < 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  // Started last, when all that the thread reads is in place. After an early return above there is
  // no thread, and Stop does nothing.
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  // The thread must have ended before the descriptors it polls are closed and the context is
  // freed.
  Stop();
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::Stop() {
  // Makes a repeated call harmless, such as the destructor's after a test called Stop itself.
  if (!thread_.joinable()) return;
  // Nothing reads this byte, so the pipe stays readable and the thread sees it even if it is busy
  // with a connection now.
  char b = 1;
  (void)!::write(wakeFds_[1], &b, 1);
  thread_.join();
}

void TlsServer::Route(const std::string& path, int status, std::string body,
                      std::map<std::string, std::string> headers) {
  std::lock_guard lock(mu_);
  routes_[path] = Answer{status, std::move(body), std::move(headers)};
}

std::string TlsServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TlsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TlsServer::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over connections still in the queue.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd);
    ::close(fd);
  }
}

void TlsServer::serveOne(int fd) {
  // A client that stalls must not hold up the test's end.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    // OpenSSL's error queue belongs to the thread, not the connection; leftovers could be taken
    // for errors of the next one.
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  // Stops at the blank line that ends the head, or once 64 KiB have come; a request body is not
  // waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  // From "GET /a?x=1 HTTP/1.1" the spaces at 3 and 10 give "/a?x=1". Without a second space the
  // target runs to the end of the line.
  std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  // Stays a 404 with an empty body unless a route matches. It is a copy, so the lock is not held
  // while writing.
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // Logged with its query, though the lookup uses the path alone.
    requests_.push_back(target);
    if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // SSL_write counts in int, so at most 1 MiB is offered at a time.
    int n = SSL_write(ssl.get(), out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace tavix::testsupport
