// Body transfers of the command line (attachment downloads and uploads, the
// self-update's archive). A transfer is bounded by a pause, never by its length: it
// fails once nothing has moved for its idle time, however long it has been running.
// On a terminal it shows a progress line on standard error, and a failure part of the
// way says how far it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "net/http_client.h"

namespace tavix::cli {

inline constexpr Duration kDefaultTransferIdle = std::chrono::seconds(60);

// How long a transfer may move nothing: TAVIX_HTTP_TIMEOUT when it holds a valid
// time-out (as httpTimeout reads it), else 60 s.
Duration transferIdleTimeout(const Env& env);

// One line on a terminal, redrawn in place a few times a second: the label, the bytes
// so far, the total when known and the average rate. Nothing at all is written when
// `out` is null. Used by the thread that runs the transfer only.
class ProgressLine {
 public:
  ProgressLine(std::ostream* out, std::string label, std::optional<std::uint64_t> total = {});
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void SetTotal(std::optional<std::uint64_t> total) { total_ = total; }
  void Update(std::uint64_t done);
  // Draws the last state and ends the line; only once, and only when a line was drawn.
  void Finish();
  std::uint64_t Done() const { return done_; }

  // The text of the line for these figures: "name  3.0 MiB / 10.0 MiB  1.0 MiB/s".
  static std::string Text(const std::string& label, std::uint64_t done, std::optional<std::uint64_t> total,
                          Duration elapsed);

 private:
  using Clock = std::chrono::steady_clock;
  void draw(Clock::time_point now);

  std::ostream* out_;
  std::string label_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  std::optional<Clock::time_point> drawn_;
  bool finished_ = false;
};

// The body length an answer's Content-Length announces; nullopt without a valid one.
std::optional<std::uint64_t> announcedLength(const net::HttpHeaders& headers);

// Which of a request's counts a transfer's progress follows.
enum class TransferWay { kDownload, kUpload };

// Makes `req` a transfer: the idle bound, and its progress (the body bytes received or
// sent, by `way`) fed to `line` when given. Send it through a client without a bound
// on the whole exchange (HttpClient::WithTimeout of zero).
void armTransfer(net::HttpRequest& req, Duration idle, TransferWay way, ProgressLine* line);

// `err` as a TransferError when the transfer stalled, or when it broke off after
// `done` bytes had moved; any other failure (none got through, the user cancelled)
// is returned as it is.
Error transferFailure(Error err, TransferWay way, std::uint64_t done, std::optional<std::uint64_t> total,
                      Duration idle);

}  // namespace tavix::cli
