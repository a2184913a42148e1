// The stand-in for an object storage service that pre-signed upload URLs point at:
// an in-process HTTP server on 127.0.0.1, on a port of its own so tests can tell
// requests to storage from requests to the platform's server. It accepts PUTs of
// whole files and of parts, keeps every request's body byte for byte, and answers
// each with 200 and an ETag unless a path has been scripted to do otherwise.
//
//   FakeStorage storage;
//   storage.Script("/parts/3", {Reply::Status(503), Reply::Drop()});
//   ... hand storage.URL() + "/parts/3" to the client as a part URL ...
//   auto puts = storage.ReceivedAt("/parts/3");
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"
#include "support/fake_server.h"

namespace tavix::testsupport {

class FakeStorage {
 public:
  // Larger than the platform's request limit, so whole files of just under the
  // multipart threshold fit.
  static constexpr std::size_t kMaxBodyBytes = std::size_t{80} << 20;

  // Starts at once on a free port; a failure to start fails the test.
  FakeStorage();
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The ETag an unscripted request to `path` is answered with: "\"etag<path>\"",
  // quotes included, as storage services write them.
  static std::string DefaultETag(std::string_view path);

  // Answers for requests to `path` (any method), one per request in order; the last
  // one repeats once the list is used up.
  void Script(std::string path, std::vector<Reply> replies);

  // Every request so far, in the order they arrived, bodies as received.
  std::vector<RecordedRequest> Received() const;
  std::vector<RecordedRequest> ReceivedAt(std::string_view path) const;

  // Forgets what was received and scripted, so tests that send large files case
  // after case do not keep every earlier body in memory.
  void Clear();

  void Stop();

 private:
  struct Sequence {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  net::ServerResponse Serve(const net::ServerRequest& req);

  net::HttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, Sequence, std::less<>> scripts_;
  std::vector<RecordedRequest> received_;
};

}  // namespace tavix::testsupport
