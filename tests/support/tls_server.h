// An https server on 127.0.0.1 for tests of code that must speak TLS, with a
// certificate made for the test run; the client under test is told to trust it.
//
//   TestCertificate cert = MakeTestCertificate();   // cert.certPem goes into a CA file
//   TlsServer server(cert);
//   server.Route("/manifest.json", 200, body);
//   ... fetch server.URL("/manifest.json") ...
//
// One thread, owned by the server and joined by Stop or the destructor, accepts and
// answers one connection at a time (one request each, then the connection closes).
// Routes and the request log are guarded by mu_; the thread alone touches sockets.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavix::testsupport {

struct TestCertificate {
  std::string certPem;  // self-signed authority for "localhost" and 127.0.0.1
  std::string keyPem;
};

// A fresh P-256 key and a self-signed certificate valid for an hour around now, for the
// names "localhost" and 127.0.0.1. A failure fails the test.
TestCertificate MakeTestCertificate();

class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& cert);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The answer for a path (query ignored); an unknown path gets 404.
  void Route(const std::string& path, int status, std::string body,
             std::map<std::string, std::string> headers = {});
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path = "") const;
  // The request targets received so far, in order.
  std::vector<std::string> Requests() const;
  void Stop();

 private:
  struct Answer {
    int status = 404;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  void serve();
  void serveOne(int fd);

  void* ctx_ = nullptr;  // SSL_CTX, kept opaque so OpenSSL's headers stay in the .cpp
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tavix::testsupport
