#include "localrun/run_end.h"

#include <signal.h>
#include <termios.h>

#include <optional>
#include <utility>

#include "base/fs_write.h"
#include "cli/path_segment.h"
#include "localrun/pty_runner.h"

namespace tavix::localrun {
namespace {

constexpr Duration kResultTimeout = std::chrono::seconds(30);

}  // namespace

std::string localRunPath(std::string_view runID) { return "/api/local-runs/" + cli::pathSegment(runID); }

void endEchoedInterrupt(int in, int out) {
  termios t{};
  if (::tcgetattr(in, &t) != 0 || !isTerminal(out)) return;
  if ((t.c_lflag & ISIG) && (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL)) (void)WriteAll(out, "\r\n");
}

localRunEnd::localRunEnd(const Context& parent, localRunReporter reporter, localRunUsageReporter usage,
                         int terminalIn, int terminalOut)
    : reporter_(std::move(reporter)), usage_(std::move(usage)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  reporter_.setReportQueued(false);
  reporter_.setDrainNotice(true);
  // The echo's line ends before the reporter lets the command go on to its summary.
  stopSignals_ = relayTerminationSignals(
      [reporter = reporter_, cancel = cancel_, terminalIn, terminalOut](int sig) {
        if (sig == SIGINT) endEchoedInterrupt(terminalIn, terminalOut);
        reporter.Interrupt();
        cancel();
      });
}

localRunEnd::~localRunEnd() {
  stopSignals_();
  cancel_();
}

void localRunEnd::drain() {
  usage_.Close();
  reporter_.Close();
}

Error localRunEnd::report(const apiClientVerbs& verbs, const localRunMessageSpool& spool, const std::string& runID,
                          const OrderedJson& body, std::ostream& err, const std::function<void()>& stopSpoolSync) {
  Error reportErr;
  bool spoolStatus = false;
  if (std::optional<OrderedJson> usageBody = usage_.UndeliveredFinal()) {
    if (Error e = spool.WriteFinal(runID, localRunFinalKind::Usage, *usageBody)) {
      err << "tavix: failed to spool local run usage: " << e.Message() << "\n";
    } else {
      spoolStatus = true;
    }
  }
  if (!spoolStatus && reporter_.Interrupted()) {
    spoolStatus = true;
  } else if (!spoolStatus) {
    auto [ctx, cancel] = WithTimeout(ctx_, kResultTimeout);
    reportErr = verbs.PatchJSON(ctx, localRunPath(runID), body, {});
    cancel();
    spoolStatus = static_cast<bool>(reportErr);
  }
  if (stopSpoolSync) stopSpoolSync();
  if (!spoolStatus) return {};
  if (Error e = spool.WriteFinal(runID, localRunFinalKind::Status, body)) {
    err << "tavix: failed to spool local run status: " << e.Message() << "\n";
    return reportErr;
  }
  // A usage that failed may go through now, and the status after it; but not ahead of
  // this run's messages, which the reporter could not deliver. The spool is where an
  // undelivered result is meant to wait: the command still ends as the agent did.
  if (!reporter_.Interrupted() && spool.Count(runID) == 0) {
    auto [ctx, cancel] = WithTimeout(ctx_, kResultTimeout);
    (void)syncLocalRunFinalRecords(ctx, &verbs, &spool, runID);
    cancel();
  }
  return {};
}

void localRunEnd::tellSpooled(const localRunMessageSpool& spool, const std::string& runID, std::ostream& err) {
  if (const std::size_t left = spool.Count(runID) + spool.finalRecords(runID).size(); left > 0) {
    err << "tavix: " << left
        << " local run messages remain queued for later sync; run `tavix local-run sync-pending` to retry.\n";
  }
  err.flush();
}

}  // namespace tavix::localrun
