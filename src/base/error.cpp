/*
 * Implements the error kinds and the search through their causes. Is compares handles by identity,
 * asks each value through Matches, then descends through UnwrapAll, whose default defers to
 * Unwrap. A kind with one cause therefore overrides only Unwrap, while a joined error overrides
 * UnwrapAll.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tavix {

Error ErrorValue::Unwrap() const { return {}; }

std::vector<Error> ErrorValue::UnwrapAll() const {
  Error c = Unwrap();
  if (!c) return {};
  return {c};
}

bool ErrorValue::Matches(const Error&) const { return false; }

Error Error::Unwrap() const { return v_ ? v_->Unwrap() : Error(); }

namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// Serves both Wrap and WithCause. The text is complete when constructed, so Message does not
// append the cause again.
class CausedError : public ErrorValue {
 public:
  CausedError(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

// Unwrap keeps its empty default here, so the branches can be reached only through UnwrapAll.
class JoinedError : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(Error cause, std::string context) {
  if (!cause) return cause;
  std::string msg = std::move(context);
  msg += ": ";
  // The cause's text must be read before the handle is moved into the new error below.
  msg += cause.Message();
  return MakeError<CausedError>(std::move(msg), std::move(cause));
}

Error WithCause(std::string message, Error cause) {
  // Unlike Wrap, an empty cause still produces an error here, because the message stands by
  // itself.
  return MakeError<CausedError>(std::move(message), std::move(cause));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // Even a single remaining error gets a new wrapper, so the result is not == to it, though Is
  // still finds it.
  return MakeError<JoinedError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // An empty error matches only an empty target; returning here also keeps the calls through get()
  // below off a null pointer.
  if (!err) return !target;
  if (err == target) return true;
  if (err.get()->Matches(target)) return true;
  for (const Error& c : err.get()->UnwrapAll()) {
    if (Is(c, target)) return true;
  }
  return false;
}

std::string ErrnoError::Message() const {
  // Go words errno values in lower case ("no such file or directory"); glibc
  // capitalises the first letter, which is all that differs for the common ones.
  std::string s = std::strerror(code_);
  // The second-letter test leaves a leading acronym alone: "No such file" becomes "no such file",
  // but a text starting with "RFS" is unchanged.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// This lets Is(PathErr("open", "x", ENOENT), ErrNotExist) succeed: PathError itself does not
// match, but its cause is an ErrnoError, which does.
bool ErrnoError::Matches(const Error& target) const {
  if (target == ErrNotExist) return code_ == ENOENT;
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  return false;
}

Error ErrnoErr(int code) { return MakeError<ErrnoError>(code); }

std::string PathError::Message() const { return op_ + " " + path_ + ": " + err_.Message(); }

// The number comes from the caller; errno itself is not read here.
Error PathErr(std::string op, std::string path, int code) {
  return MakeError<PathError>(std::move(op), std::move(path), ErrnoErr(code));
}

// Each NewError call creates a distinct value, so another error with the same text does not equal
// a sentinel. These are built during static initialisation, so initialisers in other source files
// must not rely on them.
const Error ErrNotExist = NewError("file does not exist");
const Error ErrExist = NewError("file already exists");
const Error ErrPermission = NewError("permission denied");
const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

}  // namespace tavix
