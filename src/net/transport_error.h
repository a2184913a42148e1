// The failure of an HTTP exchange that produced no answer: the connection could not
// be made or broke, the time ran out, or the caller's context ended. The category
// lets the REST client choose its error kind without parsing text; the text still
// reads like a Go transport error ("Get \"http://...\": dial tcp ...: connection
// refused") so that text-based fallbacks work as well.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::net {

enum class TransportCategory {
  kTimeout,   // the client's time-out or the context's deadline
  kDNS,       // the host (or proxy) name could not be resolved
  kRefused,   // the peer refused the connection (ECONNREFUSED)
  kTLS,       // handshake or certificate failure
  kCanceled,  // the context was canceled
  kTooManyRedirects,  // the redirect chain went past its limit
  kRedirectRefused,   // a redirect to a scheme the client does not follow (file:, ftp:, ...)
  kHeaderTooLarge,    // the answer's header went past the client's limit
  kMalformedAnswer,   // the answer broke HTTP's rules (a bad or doubled length, a bad chunk)
  kOther,     // reset, unreachable network, empty reply, ...
};

// "timeout", "dns", "refused", "tls", "canceled", "too_many_redirects",
// "redirect_refused", "header_too_large", "malformed_answer", "other".
std::string_view TransportCategoryName(TransportCategory c);

class TransportError : public ErrorValue {
 public:
  // `op` is the method as Go spells it in errors ("Get", "Post"); `detail` the
  // failure itself; `cause` is kept reachable (ErrDeadlineExceeded, ErrCanceled or an
  // ErrnoError).
  TransportError(TransportCategory category, std::string op, std::string url, std::string detail,
                 Error cause = {});
  // A transfer that stopped moving: no byte went either way for the request's idle
  // time. Its category is kTimeout.
  static Error Stall(std::string op, std::string url, std::string detail);

  TransportCategory Category() const { return category_; }
  bool Timeout() const { return category_ == TransportCategory::kTimeout; }
  // The time-out was the request's idle bound, not a limit on its whole length.
  bool Stalled() const { return stalled_; }
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const std::string& Detail() const { return detail_; }

  // Op "URL": detail
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }

 private:
  TransportCategory category_;
  std::string op_, url_, detail_;
  Error cause_;
  bool stalled_ = false;
};

// Whether the chain holds a TransportError that Stalled().
bool IsStall(const Error& err);

// The category of the first TransportError in the chain, or kOther when none is.
TransportCategory TransportCategoryOf(const Error& err);

}  // namespace tavix::net
