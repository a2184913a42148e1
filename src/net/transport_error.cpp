/*
 * Builds transport errors and finds them again in an error chain. Code branches on
 * TransportCategoryOf and IsStall, while Message joins the operation, URL and detail into text.
 */
#include "net/transport_error.h"

#include <fmt/format.h>

namespace tavix::net {

std::string_view TransportCategoryName(TransportCategory c) {
  switch (c) {
    case TransportCategory::kTimeout: return "timeout";
    case TransportCategory::kDNS: return "dns";
    case TransportCategory::kRefused: return "refused";
    case TransportCategory::kTLS: return "tls";
    case TransportCategory::kCanceled: return "canceled";
    case TransportCategory::kTooManyRedirects: return "too_many_redirects";
    case TransportCategory::kRedirectRefused: return "redirect_refused";
    case TransportCategory::kHeaderTooLarge: return "header_too_large";
    case TransportCategory::kMalformedAnswer: return "malformed_answer";
    // The return after the switch serves kOther and also a value outside the enumerators, so there
    // is a name in either case.
    case TransportCategory::kOther: break;
  }
  return "other";
}

TransportError::TransportError(TransportCategory category, std::string op, std::string url,
                               std::string detail, Error cause)
    : category_(category), op_(std::move(op)), url_(std::move(url)), detail_(std::move(detail)),
      cause_(std::move(cause)) {}

Error TransportError::Stall(std::string op, std::string url, std::string detail) {
  auto e = std::make_shared<TransportError>(TransportCategory::kTimeout, std::move(op), std::move(url),
                                            std::move(detail));
  // The constructor leaves this flag false and has no parameter for it, so a plain kTimeout error
  // does not count as a stall.
  e->stalled_ = true;
  return Error(std::move(e));
}

std::string TransportError::Message() const {
  // With neither operation nor URL the detail stands alone, without empty quotes in front of it.
  if (op_.empty() && url_.empty()) return detail_;
  return fmt::format("{} \"{}\": {}", op_, url_, detail_);
}

TransportCategory TransportCategoryOf(const Error& err) {
  if (const auto* t = As<TransportError>(err)) return t->Category();
  return TransportCategory::kOther;
}

bool IsStall(const Error& err) {
  const auto* t = As<TransportError>(err);
  // A chain without a TransportError gives a null pointer here and is no stall.
  return t && t->Stalled();
}

}  // namespace tavix::net
