/*
 * Builds the path in call order; the first bad id is remembered while appending goes on, so calls
 * chain unchecked and Build alone reports it.
 */
#include "daemon/serverlink/api_path.h"

#include "base/quote.h"
#include "net/url.h"

namespace tavix::daemon {

APIPath& APIPath::Lit(std::string_view text) {
  path_ += text;
  return *this;
}

APIPath& APIPath::ID(std::string_view id) {
  if (!err_ && (id.empty() || id == "." || id == "..")) {
    err_ = Errorf("invalid id {} in request path", Quote(id));
  }
  path_ += net::PathEscape(id);
  return *this;
}

Result<std::string> APIPath::Build() const {
  if (err_) return Fail(err_);
  return path_;
}

}  // namespace tavix::daemon
