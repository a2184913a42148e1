// The command line's error model: what kind of failure a command ended in, the
// bilingual sentence shown for it, the detail shown with --debug, and the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"

namespace tavix::cli {

enum class ErrorKind : int {
  KindNetworkTimeout = 0,
  KindNetworkDNS = 1,
  KindNetworkRefused = 2,
  KindNetworkTLS = 3,
  KindNetworkOffline = 4,
  KindAuthRequired = 5,
  KindForbidden = 6,
  KindNotFound = 7,
  KindConflict = 8,
  KindValidation = 9,
  KindRateLimited = 10,
  KindServerError = 11,
  KindUnknown = 12,
};
using enum ErrorKind;

// "network_timeout", ...; "ErrorKind(13)" for a value outside the table.
std::string String(ErrorKind k);
bool IsNetwork(ErrorKind k);

enum class Language : int { LangEN = 0, LangZH = 1 };
using enum Language;

inline constexpr int ExitGeneric = 1;
inline constexpr int ExitNetwork = 2;
inline constexpr int ExitAuth = 3;
inline constexpr int ExitNotFound = 4;
inline constexpr int ExitValidation = 5;
// The user interrupted the command (Ctrl-C), as a shell reports a death by SIGINT.
inline constexpr int ExitInterrupted = 130;
// Standard output's reader went away (`| head`): the command ends quietly with the
// status a shell reports for a death by SIGPIPE.
inline constexpr int ExitBrokenPipe = 141;

// "interrupted": a command that stopped at the user's interrupt and cleaned up after
// itself ends with it; it exits with ExitInterrupted.
extern const Error ErrInterrupted;

// The server answered with a status of 400 or above.
class HTTPError : public ErrorValue {
 public:
  HTTPError(std::string method, std::string path, int status, std::string body)
      : Method(std::move(method)), Path(std::move(path)), StatusCode(status),
        Body(std::move(body)) {}
  std::string Message() const override;
  ErrorKind Kind() const;

  std::string Method;
  std::string Path;
  int StatusCode;
  std::string Body;  // at most the first 4096 bytes, trimmed
};

// No HTTP answer was received.
class NetworkError : public ErrorValue {
 public:
  NetworkError(ErrorKind kind, std::string op, Error err, std::string server = "")
      : Kind(kind), Op(std::move(op)), Err(std::move(err)), Server(std::move(server)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }

  ErrorKind Kind;
  std::string Op;  // "GET /api/me"; empty when there was no request
  Error Err;
  // The scheme, host and port the request went to ("http://127.0.0.1:9"), without
  // credentials; empty when unknown. The user message names it.
  std::string Server;
};

// An answer came but broke HTTP's rules (a bad length, a bad chunk): the server was
// reached, so it is no network failure; it exits ExitGeneric.
class MalformedAnswerError : public ErrorValue {
 public:
  MalformedAnswerError(std::string op, Error err, std::string server)
      : Op(std::move(op)), Err(std::move(err)), Server(std::move(server)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }

  std::string Op;  // "GET /api/me"
  Error Err;
  std::string Server;  // as in NetworkError
};

// A failure that already carries the sentence to show.
class UserMessageError : public ErrorValue {
 public:
  UserMessageError(std::string msg, Error err) : Msg(std::move(msg)), Err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }

  std::string Msg;
  Error Err;
};

Error WithUserMessage(std::string sentence, Error cause);

// A body transfer (a download, an upload) that ended part of the way: nothing moved
// for its idle time (stalled), or the connection ended before the body did (cut). It
// wraps the NetworkError, which keeps the network exit code.
class TransferError : public ErrorValue {
 public:
  enum class Why { kStalled, kCut };
  TransferError(std::string what, Why why, std::uint64_t done, std::optional<std::uint64_t> total, Duration idle,
                Error err)
      : What(std::move(what)), Reason(why), Done(done), Total(total), Idle(idle), Err(std::move(err)) {}
  // "download stalled after 3145728 of 10485760 bytes: <cause>"
  std::string Message() const override;
  Error Unwrap() const override { return Err; }
  // The sentence for the user: what happened, how far it got, what to do.
  std::string Sentence(Language lang) const;

  std::string What;  // "download", "upload"
  Why Reason;
  std::uint64_t Done;
  std::optional<std::uint64_t> Total;
  Duration Idle;
  Error Err;
};

// A byte count as people read it: "512 B", "3.0 KiB", "104.9 MiB".
std::string humanBytes(std::uint64_t n);

// A failure whose exit status is fixed by the command rather than by the kind of what
// it wraps (a sign-in that is missing, an unreachable server found by a probe, a
// refused flag value). Its text and everything else are those of the wrapped error.
class ExitCodeError : public ErrorValue {
 public:
  ExitCodeError(int code, Error err) : Code(code), Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  Error Unwrap() const override { return Err; }

  int Code;
  Error Err;
};

Error WithExitCode(int code, Error err);

// An HTTPError for an answer: the body is cut at 4096 bytes and trimmed.
Error newHTTPError(std::string method, std::string path, int status, std::string_view body);
// A NetworkError for a transport failure of the request `method` `url` (Op is the
// method and the URL's path); an empty error stays empty.
Error wrapTransport(std::string_view method, std::string_view url, Error err);

ErrorKind classifyNetworkError(const Error& err);
Language DetectLanguage(const Env& env);
std::string messageFor(ErrorKind kind, Language lang);
std::string userMessage(const Error& err, Language lang);
std::string extractServerMessage(std::string_view body);
std::string formatConflictMessage(std::string_view body, Language lang);
bool debugEnabled(const Env& env);
std::string debugDetail(const Error& err);

// Text from outside (a server's names, e-mails and error bodies) made safe to print on
// a terminal: control characters (C0, DEL and C1) and bytes that are not UTF-8 are
// written as \xXX or \u00XX, so no escape sequence reaches the terminal. With
// `keepLines`, line feeds and tabs stay as they are.
std::string TerminalSafe(std::string_view text, bool keepLines = false);

// What the entry prints for a failed command; the language and TAVIX_DEBUG come
// from `env`, read at each call. The text is terminal-safe and every URL password in
// it is masked.
std::string FormatError(const Error& err, bool debug, const Env& env);
std::string FormatError(const Error& err, bool debug);
// An ExitCodeError in the chain decides first; then the kinds of the table.
int ExitCodeFor(const Error& err);

}  // namespace tavix::cli
