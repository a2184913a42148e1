// Error values in the style the rest of the system is written in: an error is a
// cheap handle to an immutable value that may wrap a cause. An empty handle means
// "no error", so `if (err)` reads like a nil check.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tavix {

class Error;

// The immutable value behind an Error. Concrete kinds (HTTPError, NetworkError, ...)
// derive from it and override what they need.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text, causes included (what a user sees when the error is printed).
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Unwrap() const;
  // Several causes (joined errors); the default is the single cause of Unwrap.
  virtual std::vector<Error> UnwrapAll() const;
  // Lets a kind match a sentinel it is equivalent to (an errno value matching
  // ErrNotExist, say). The default matches nothing.
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  // Empty text for "no error".
  std::string Message() const { return v_ ? v_->Message() : std::string(); }
  Error Unwrap() const;
  const ErrorValue* get() const { return v_.get(); }

  // Identity, the way sentinels are compared.
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

template <class T>
using Result = tl::expected<T, Error>;

// `return Fail(err);` from a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// Builds an error of a concrete kind.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a text and no cause (Go's errors.New). Sentinels are made with it
// once and compared by identity.
Error NewError(std::string message);

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause". An empty cause gives an empty result, so `return Wrap(f(), "x")`
// passes success through.
Error Wrap(Error cause, std::string context);

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// An error with its own full text that keeps `cause` reachable for Is and As; for
// messages where the cause is not simply appended after a colon.
Error WithCause(std::string message, Error cause);

// Several errors as one; the text is their texts on separate lines. Empty errors are
// dropped; no error at all gives an empty result.
Error Join(std::vector<Error> errs);

// Go's errors.Is: walks the chain (all branches of joined errors), comparing by
// identity and asking each value whether it matches.
bool Is(const Error& err, const Error& target);

// Go's errors.As: the first value of type T in the chain, or nullptr. The pointer
// lives as long as `err`.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.get())) return p;
  for (const Error& c : err.get()->UnwrapAll()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

// An operating-system error number with Go's wording ("no such file or directory").
class ErrnoError : public ErrorValue {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;
  bool Matches(const Error& target) const override;

 private:
  int code_;
};

Error ErrnoErr(int code);

// "op path: cause", as file operations report failures.
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  std::string Message() const override;
  Error Unwrap() const override { return err_; }

 private:
  std::string op_, path_;
  Error err_;
};

// A PathError for the current errno.
Error PathErr(std::string op, std::string path, int code);

// Sentinels.
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"
extern const Error ErrPermission;        // "permission denied"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace tavix
