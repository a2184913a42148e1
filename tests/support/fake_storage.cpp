/*
 * Answers and records storage requests of any method: Serve keeps a copy, takes the path's next
 * scripted reply or the default, and sends it through Answer after releasing mu_, which guards
 * both scripts and records.
 */
#include "support/fake_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace tavix::testsupport {

namespace {
net::HttpServerOptions storageOptions() {
  net::HttpServerOptions options;
  // 80 << 20 is 83886080 bytes.
  options.max_body_bytes = FakeStorage::kMaxBodyBytes;
  return options;
}
}  // namespace

FakeStorage::FakeStorage() : server_(storageOptions()) {
  server_.HandlePrefix("", "/", [this](const net::ServerRequest& req) { return Serve(req); });
  auto port = server_.Start();
  if (!port) ADD_FAILURE() << "fake storage: " << port.error().Message();
}

FakeStorage::~FakeStorage() { Stop(); }

void FakeStorage::Stop() { server_.Stop(); }

std::string FakeStorage::URL() const { return server_.BaseURL(); }

// "/parts/3" gives "etag/parts/3" inside the quotes.
std::string FakeStorage::DefaultETag(std::string_view path) {
  return "\"etag" + std::string(path) + "\"";
}

// Matches the exact decoded path, without wildcards. Scripting a path again starts its new list
// from the first reply; an empty list leaves the default in place.
void FakeStorage::Script(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  scripts_[std::move(path)] = Sequence{std::move(replies), 0};
}

void FakeStorage::Clear() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  received_.clear();
}

std::vector<RecordedRequest> FakeStorage::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<RecordedRequest> FakeStorage::ReceivedAt(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : received_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

net::ServerResponse FakeStorage::Serve(const net::ServerRequest& req) {
  // A scripted reply replaces this one whole, so it carries an ETag only if the script adds one.
  Reply reply = Reply::Status(200).WithHeader("ETag", DefaultETag(req.path));
  {
    std::lock_guard lock(mu_);
    received_.push_back(RecordedRequest::Of(req));
    auto it = scripts_.find(req.path);
    if (it != scripts_.end() && !it->second.replies.empty()) {
      Sequence& seq = it->second;
      reply = seq.replies[std::min(seq.next, seq.replies.size() - 1)];
      ++seq.next;
    }
  }
  return Answer(reply, req);
}

}  // namespace tavix::testsupport
