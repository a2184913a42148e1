// The layer under every document-connector operation: the two vendors' command-line
// programs (`dws` for DingTalk, `lark-cli` for Feishu/Lark) located on this machine,
// one logical command run as an ordered list of alternative command forms (plans),
// and every failure turned into a reason code and a human message.
//
// The two vendors differ only in data (names, fallback locations, the phrases their
// programs print), so one implementation serves both through a `vendorSpec`. Nothing
// here keeps state apart from programLocator's short cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::daemon::connectors {

// A connector failure: a snake_case reason code (the result's "reason") and the human
// text, which is the error's whole text. DingTalk's and Feishu's are types of their
// own, so that a caller finds its own vendor's failure in a wrapped chain.
class connectorFailure : public ErrorValue {
 public:
  connectorFailure(std::string reason, std::string message)
      : Reason(std::move(reason)), Text(std::move(message)) {}
  std::string Message() const override { return Text; }

  const std::string Reason;
  const std::string Text;
};
class dwsFailure final : public connectorFailure {
  using connectorFailure::connectorFailure;
};
class larkFailure final : public connectorFailure {
  using connectorFailure::connectorFailure;
};

enum class Vendor { DingTalk, Feishu };

// What tells the two connectors apart.
struct vendorSpec {
  Vendor vendor;
  std::string_view program;  // "dws", "lark-cli": the executable and archive entry name
  std::string_view label;    // "dingtalk", "feishu": log texts and the setup app name
  std::string_view notInstalledReason;
  std::string_view notInstalledMessage;
  std::vector<std::string_view> homeFallbacks;  // below HOME, in order
  std::string_view notAuthenticatedMessage;
};
const vendorSpec& dwsSpec();
const vendorSpec& larkSpec();

// A failure of the vendor's own type.
Error vendorFailure(const vendorSpec& v, std::string reason, std::string message);
// The vendor's failure in the error's chain, or nullptr.
const connectorFailure* findVendorFailure(const vendorSpec& v, const Error& err);
// The first 600 bytes and "…" when the text is longer (the cut may split a character).
std::string clipErrorText(std::string_view text);

// One form of a logical command: a fixed family label and the arguments after the
// program path.
struct commandPlan {
  std::string family;
  std::vector<std::string> args;
};
using dwsCommandPlan = commandPlan;
using larkCommandPlan = commandPlan;

inline constexpr Duration dwsCommandTimeout = std::chrono::seconds(45);
inline constexpr std::size_t dwsMaxOutputBytes = std::size_t{16} << 20;
inline constexpr int dwsExitAuth = 2;
// How long the output of a program that has exited is still read: a child it left
// behind may hold the output open for as long as it lives.
inline constexpr Duration kVendorOutputGrace = std::chrono::seconds(2);

// The bounds of one plan's run; the defaults are the connectors' own.
struct runLimits {
  Duration timeout = dwsCommandTimeout;
  std::size_t maxOutput = dwsMaxOutputBytes;
};

// What one logical command produced: the kept standard output, the family of the plan
// that produced it (or failed), and the failure. A cancelled caller context comes back
// as that context's error, unchanged.
struct commandRun {
  std::string output;
  std::string family;
  Error err;
};

// The environment a vendor program runs in: the daemon's, without our own variables
// (the user's token stays with us), plus the vendor's quiet switches.
std::vector<std::string> vendorChildEnv(const vendorSpec& v, const Env& env);

// Runs the plans in order until one succeeds or fails for a reason other than a
// rejected command form.
commandRun runVendorCommand(const Context& ctx, const vendorSpec& v, const Env& env, const std::string& path,
                            const std::vector<commandPlan>& plans, const Logger& logger,
                            const runLimits& limits = {});

bool isDwsUnknownCommand(std::string_view stderrText);
bool isLarkUnknownCommand(std::string_view stderrText);
bool isLarkAuthFailure(std::string_view stderrText);
bool isLarkNotConfigured(std::string_view stderrText);
// The first line of the message of a JSON error envelope, or "".
std::string extractDwsErrorMessage(std::string_view stderrText);
// The message of a "command_failed" failure for a run that failed with `runErr`.
std::string summarizeDwsError(std::string_view stderrText, const Error& runErr);

std::vector<std::string> withDwsGlobalFlags(std::vector<std::string> args);
std::vector<std::string> withLarkUserFlags(std::vector<std::string> args);
std::vector<std::string> withLarkJSONFlags(std::vector<std::string> args);

// Finds the vendor's program: the daemon's PATH, then the user's login shell, then the
// vendor's fallback locations in HOME. Each call of `resolve` looks afresh. `cached`
// answers from a short-lived memory of the last look, for every task start, which
// would otherwise pay a login-shell run on a machine without the program. With a
// starter, `prime` makes the first look in the background (at the daemon's start), and
// an answer past its time is still given while a fresh look runs behind it, so a task
// start waits for a login shell only when no answer was ever made. `forget` drops the
// memory (after an install); a look under way then is not kept. Thread-safe: mu_
// guards the memory and the looks under way.
class programLocator {
 public:
  using ShellLookup = std::function<std::optional<std::string>(const Env&, const std::string& name)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Starter = std::function<void(std::function<void()> look)>;

  static constexpr std::chrono::steady_clock::duration kDefaultTTL = std::chrono::seconds(60);

  programLocator(Env env, ShellLookup shellLookup = {}, Clock now = {},
                 std::chrono::steady_clock::duration ttl = kDefaultTTL, Starter start = {});

  Result<std::string> resolve(const vendorSpec& v) const;
  std::string cached(const vendorSpec& v);
  void prime(const vendorSpec& v);
  void forget();
  const Env& env() const { return env_; }

 private:
  struct entry {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  struct slot {
    std::optional<entry> answer;
    bool looking = false;
  };
  slot& slotOf(const vendorSpec& v) { return v.vendor == Vendor::DingTalk ? dws_ : lark_; }
  // An answer younger than the ttl; mu_ held.
  bool freshLocked(const slot& s) const { return s.answer && now_() - s.answer->at < ttl_; }
  // Marks a look under way and starts it; mu_ held.
  void startLookLocked(const vendorSpec& v, slot& s);
  // Keeps what a look found unless the memory was dropped since it began.
  void keepLocked(slot& s, std::uint64_t generation, std::string path);

  Env env_;
  ShellLookup shellLookup_;
  Clock now_;
  std::chrono::steady_clock::duration ttl_;
  Starter start_;
  std::mutex mu_;
  std::condition_variable looked_;  // a look ended
  std::uint64_t generation_ = 0;    // counts forget()
  slot dws_, lark_;
};

}  // namespace tavix::daemon::connectors
