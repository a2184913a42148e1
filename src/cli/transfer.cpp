/*
 * Shows the progress of a body transfer on one terminal line and turns a broken transfer into an
 * error that says how far it got. armTransfer connects a request's byte counts to
 * ProgressLine::Update; after a failure, transferFailure classifies the error from the bytes
 * moved.
 */
#include "cli/transfer.h"

#include <charconv>
#include <cstdio>
#include <ostream>

#include "base/strings.h"
#include "cli/api_client.h"
#include "cli/errors.h"
#include "net/transport_error.h"

namespace tavix::cli {
namespace {

// Redraws closer together than this would only make the line flicker.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

}  // namespace

Duration transferIdleTimeout(const Env& env) { return httpTimeoutSetting(env).value_or(kDefaultTransferIdle); }

ProgressLine::ProgressLine(std::ostream* out, std::string label, std::optional<std::uint64_t> total)
    : out_(out), label_(TerminalSafe(label)), total_(total) {}  // a file name may be the server's

ProgressLine::~ProgressLine() { Finish(); }

// The count is stored before any early return, so Done() is right even when nothing is drawn.
void ProgressLine::Update(std::uint64_t done) {
  done_ = done;
  if (!out_ || finished_) return;
  const auto now = Clock::now();
  // The first update draws at once: updates at 0, 150 and 210 ms draw at 0 and 210.
  if (drawn_ && now - *drawn_ < kRedrawEvery) return;
  draw(now);
}

// Draws without the time limit, so the final figures show. The destructor calls it too, which ends
// the line on failure paths.
void ProgressLine::Finish() {
  if (!out_ || finished_) return;
  finished_ = true;
  if (!drawn_) return;
  draw(Clock::now());
  *out_ << "\n";
  out_->flush();
}

void ProgressLine::draw(Clock::time_point now) {
  drawn_ = now;
  // Back to the start of the line, and the rest of a longer earlier line erased.
  *out_ << "\r" << Text(label_, done_, total_, now - start_) << "\x1b[K";
  out_->flush();
}

std::string ProgressLine::Text(const std::string& label, std::uint64_t done, std::optional<std::uint64_t> total,
                               Duration elapsed) {
  std::string text = label + "  " + humanBytes(done);
  if (total) text += " / " + humanBytes(*total);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 0) {
    text += "  " + humanBytes(static_cast<std::uint64_t>(static_cast<double>(done) / seconds)) + "/s";
  }
  return text;
}

std::optional<std::uint64_t> announcedLength(const net::HttpHeaders& headers) {
  const std::string v = headers.Get("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number in range: "12abc", "-5" and an overflowing value give
  // nullopt.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

void armTransfer(net::HttpRequest& req, Duration idle, TransferWay way, ProgressLine* line) {
  req.idle_timeout = idle;
  if (!line) return;
  // The callback keeps the raw pointer, so `line` must outlive the request.
  req.on_progress = [line, way](const net::TransferCounts& c) {
    line->Update(way == TransferWay::kDownload ? c.received : c.sent);
  };
}

Error transferFailure(Error err, TransferWay way, std::uint64_t done, std::optional<std::uint64_t> total,
                      Duration idle) {
  if (!err) return err;
  const char* what = way == TransferWay::kDownload ? "download" : "upload";
  if (net::IsStall(err)) {
    return MakeError<TransferError>(what, TransferError::Why::kStalled, done, total, idle, std::move(err));
  }
  const bool canceled = Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
  // A download that has all its bytes was not cut short, but an upload that sent everything may
  // still lack its answer, so it counts as cut even when done equals total.
  if (done > 0 && !canceled && As<NetworkError>(err) && (!total || done < *total || way == TransferWay::kUpload)) {
    return MakeError<TransferError>(what, TransferError::Why::kCut, done, total, idle, std::move(err));
  }
  return err;
}

}  // namespace tavix::cli
