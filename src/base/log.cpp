/*
 * Turns log records into single text lines and passes them to a sink. A Logger discards a record
 * early when it has no handler or the level is disabled; otherwise the handler builds the line
 * without a lock, then takes its own lock to call the sink. The descriptor sink waits a bounded
 * time for room and answers false for a line it gave up on. The handler keeps that count and
 * announces it ahead of the next line. The default logger sits behind a mutex and is handed out as
 * a copy.
 */
#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tavix {

namespace {

// ANSI attributes of the coloured form.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kResetFaint = "\x1b[22m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kRedFaint = "\x1b[91;2m";

// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back to the
// same value, in exponent form when the exponent is below -4 or at least 6.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  // The text after 'e' is a signed exponent, which atoi reads: 1500000 gives "1.5e+06", so 6, and
  // stays in exponent form; 150000 gives "1.5e+05", so 5, and is written again as "150000".
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites buf, which s still views, so s must not be read from here on. With exponents
  // held to -4 through 5, the shortest fixed form fits easily in 64 bytes.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// Whether a reader could not tell where s ends without quotes: empty, or holding a
// blank, "=", a quote, a control character, a character that is not printable or
// invalid UTF-8. A backslash alone does not count, so paths stay readable.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRuneInString(s);
    // kRuneError means invalid input only at width 1; when wider it was really encoded in the text
    // and is judged like other characters.
    if ((r.rune == kRuneError && r.width == 1) || IsSpace(r.rune) || !IsPrint(r.rune)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

void appendMaybeQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  // The floor above keeps this within 0 to 999: a time 0.25 s before the epoch has secs = -1 and
  // ms = 750.
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  out += buf;
}

void appendAttr(std::string& out, const LogAttr& a, bool color) {
  out += ' ';
  // Numbers and booleans are written bare, since their text holds nothing that needs quotes.
  // Strings, durations, times and errors go through the quoting check.
  bool quotable = !std::holds_alternative<std::int64_t>(a.value.Get()) &&
                  !std::holds_alternative<std::uint64_t>(a.value.Get()) &&
                  !std::holds_alternative<double>(a.value.Get()) &&
                  !std::holds_alternative<bool>(a.value.Get());
  std::string text = a.value.String();
  if (color && a.value.IsError()) {
    out += kRedFaint;
    appendMaybeQuoted(out, a.key);
    out += '=';
    // Ends only the faintness, so the error's text stays red until the full reset after it.
    out += kResetFaint;
    appendMaybeQuoted(out, text);
    out += kReset;
    return;
  }
  if (color) out += kFaint;
  appendMaybeQuoted(out, a.key);
  out += '=';
  if (color) out += kReset;
  if (quotable) {
    appendMaybeQuoted(out, text);
  } else {
    out += text;
  }
}

}  // namespace

std::string_view LogLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DBG";
    case LogLevel::Info: return "INF";
    case LogLevel::Warn: return "WRN";
    case LogLevel::Error: return "ERR";
  }
  return "???";
}

std::string LogValue::String() const {
  // Each alternative of Storage has an overload of its own; a new alternative needs one too, or an
  // implicit conversion might pick a wrong one.
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return formatFloat(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const tavix::Error& e) const { return e ? e.Message() : "<nil>"; }
    std::string operator()(SysTime t) const { return FormatRFC3339Nano(t); }
  };
  return std::visit(Visitor{}, v_);
}

void FdLogSink::WriteLine(std::string_view line) { (void)TryWriteLine(line); }

// Alternates poll and write until the line is out or its time is up. The deadline covers the whole
// line, not each piece. A failing descriptor also answers true, so the handler does not count that
// line as dropped.
bool FdLogSink::TryWriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  using Clock = std::chrono::steady_clock;
  // Once the output is known to be blocked, a line only goes out if there is room now.
  const auto deadline = Clock::now() + (blocked_ ? Duration::zero() : stall_);
  std::string joined;
  // The fragment left by an earlier stall gets its line feed first, in the same buffer as the new
  // line. `line` then views `joined`, which must therefore live until the loop ends.
  if (midLine_) {
    joined.reserve(line.size() + 1);
    joined += '\n';
    joined += line;
    line = joined;
  }
  bool wrote = false;
  while (!line.empty()) {
    // Rounded up, so 0.3 ms left still waits 1 ms instead of giving up early. It is recomputed on
    // every pass, so interrupted waits do not start the bound afresh.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    // A negative timeout would make poll wait without end, hence the clamp to 0. The returned
    // events are not examined: an error or hang-up also counts as ready, and the write then
    // reports it.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // not a descriptor we can wait on: nothing to report to
    }
    if (ready == 0) {
      blocked_ = true;
      // If nothing was written the flag keeps its value, since the output still ends where the
      // previous call left it.
      if (wrote) midLine_ = true;
      return false;
    }
    // Room for one pipe buffer is what a ready pipe promises; more could block.
    ssize_t n = ::write(fd_, line.data(), std::min<size_t>(line.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;  // a broken output: nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
    wrote = true;
  }
  // Only a line written whole clears the flags; the next one may again wait the full stall_.
  blocked_ = false;
  midLine_ = false;
  return true;
}

void StringLogSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  buf_ += line;
}

std::string StringLogSink::Contents() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> StringLogSink::Lines() const {
  // Contents takes mu_ itself, so holding it here would deadlock. A message containing a line feed
  // comes back as several lines.
  std::string all = Contents();
  if (all.empty()) return {};
  return Split(TrimSuffix(all, "\n"), "\n");
}

TerminalHandler::TerminalHandler(std::shared_ptr<LogSink> sink, TerminalHandlerOptions opts)
    : sink_(std::move(sink)), opts_(std::move(opts)) {}

bool TerminalHandler::Enabled(LogLevel level) const { return level >= opts_.level; }

// Reads only opts_, so it needs no lock; opts_.now may therefore be called from several threads at
// once. The message goes in unquoted, unlike the keys and textual values.
std::string TerminalHandler::Format(LogLevel level, std::string_view message, const std::vector<LogAttr>* context,
                                    const LogAttr* attrs, size_t nattrs) const {
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  bool color = opts_.color;
  std::string line;
  line.reserve(128);
  if (color) line += kFaint;
  appendTime(line, now);
  if (color) line += kResetFaint;
  line += ' ';
  std::string_view levelColor;
  switch (level) {
    case LogLevel::Debug: levelColor = kFaint; break;
    case LogLevel::Info: levelColor = kGreen; break;
    case LogLevel::Warn: levelColor = kYellow; break;
    case LogLevel::Error: levelColor = kRed; break;
  }
  if (color) line += levelColor;
  line += LogLevelTag(level);
  if (color) line += kReset;
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  if (context) {
    for (const LogAttr& a : *context) appendAttr(line, a, color);
  }
  for (size_t i = 0; i < nattrs; ++i) appendAttr(line, attrs[i], color);
  line += '\n';
  return line;
}

void TerminalHandler::Handle(const LogRecord& r) {
  if (!Enabled(r.level)) return;
  std::string line = Format(r.level, r.message, r.context, r.attrs.begin(), r.attrs.size());
  // The time stamp was taken before this lock, so concurrent records can come out slightly out of
  // time order.
  std::lock_guard lock(mu_);
  if (dropped_ > 0) {
    LogAttr count{"dropped", dropped_};
    std::string notice = Format(LogLevel::Warn, "log output was blocked; records dropped", nullptr, &count, 1);
    // While the notice is refused, the record is dropped untried and joins the count: 3 becomes 4.
    // If the notice passes but the line does not, the count restarts at 1.
    if (!sink_->TryWriteLine(notice)) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
  }
  if (!sink_->TryWriteLine(line)) ++dropped_;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  LogRecord r;
  r.level = level;
  r.message = msg;
  // The record only borrows its context, message and attributes, which are sure to last just for
  // the Handle call; a handler that keeps them must copy.
  r.context = context_.get();
  r.attrs = attrs;
  handler_->Handle(r);
}

Logger Logger::With(std::string key, LogValue value) const {
  Logger out = *this;
  // Copies of this logger share the vector, so it is duplicated rather than appended to, and their
  // records stay unchanged.
  auto ctx = context_ ? std::make_shared<std::vector<LogAttr>>(*context_)
                      : std::make_shared<std::vector<LogAttr>>();
  ctx->push_back(LogAttr{std::move(key), std::move(value)});
  out.context_ = std::move(ctx);
  return out;
}

bool Logger::Enabled(LogLevel level) const { return handler_ && handler_->Enabled(level); }

namespace {

struct DefaultState {
  std::mutex mu;
  Logger logger{std::make_shared<TerminalHandler>(std::make_shared<FdLogSink>(STDERR_FILENO),
                                                  TerminalHandlerOptions{LogLevel::Debug, false, {}})};
};

DefaultState& defaultState() {
  // Never destroyed, so threads still logging during exit find it intact.
  static DefaultState* s = new DefaultState();
  return *s;
}

}  // namespace

Logger DefaultLogger() {
  DefaultState& s = defaultState();
  std::lock_guard lock(s.mu);
  return s.logger;
}

void SetDefaultLogger(Logger logger) {
  DefaultState& s = defaultState();
  std::lock_guard lock(s.mu);
  // Loggers already handed out keep the old handler. If this held its last reference, the handler
  // is destroyed under s.mu, so its destructor must not ask for the default logger.
  s.logger = std::move(logger);
}

}  // namespace tavix
