// The end of a local run's reporting once its agent has exited, as `tavix run` and a
// discussion whose Issue continued as a run both do it:
//
//   localRunEnd end(env.ctx, reporter, usage, in, out);  // a signal now spools instead
//   end.drain();                                          // the usage, then the messages
//   ... the summary ...
//   if (Error err = end.report(verbs, spool, runID, body, env.Err(), stopSync)) ...
//   localRunEnd::tellSpooled(spool, runID, env.Err());
//
// From its construction until its destruction SIGINT, SIGTERM and SIGHUP no longer end
// the command where it stands (at the silent end of a run whose server is away, say):
// what the reporter still holds goes to the spool at once, the result with it, and the
// command ends as the agent did.
//
// The signals are taken on the relay's thread, which touches only its own copies of the
// reporter handle and of the cancel function of ctx_ (both made for any thread); the
// rest is the caller's thread's.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localrun/message.h"
#include "localrun/reporter.h"
#include "localrun/spool.h"
#include "localrun/usage.h"

namespace tavix::localrun {

// "/api/local-runs/{run id}", the id escaped as one path segment.
std::string localRunPath(std::string_view runID);

// A Ctrl-C typed at a terminal that echoes it ("^C") leaves the cursor behind the
// echo: this ends that line, so that what the command prints next starts a line of its
// own. Nothing when `out` is no terminal or `in` does not echo the key.
void endEchoedInterrupt(int in, int out);

class localRunEnd {
 public:
  // Takes the termination signals (each interrupts the reporter and ends the result's
  // requests; the echo of a Ctrl-C on the terminal `terminalIn`/`terminalOut` gets its
  // line ended) and leaves the telling of what remains spooled to tellSpooled.
  localRunEnd(const Context& parent, localRunReporter reporter, localRunUsageReporter usage, int terminalIn,
              int terminalOut);
  ~localRunEnd();
  localRunEnd(const localRunEnd&) = delete;
  localRunEnd& operator=(const localRunEnd&) = delete;

  // Closes the usage reporter, then the message reporter, whose drain says what it
  // waits for when that takes more than a moment.
  void drain();

  // After drain: sends the result `body` (PATCH of the run), or spools it with the usage
  // that could not be sent (the usage first, so a spooled usage takes the result with
  // it; everything after a termination signal). A spooled result is tried once more
  // when none of the run's messages waits ahead of it. `stopSpoolSync` is called once
  // the PATCH is over, before the result may go to the spool: the caller's own sync of
  // the spool ends there, so that the result is not sent twice. The error is the
  // PATCH's when the result could be neither sent nor spooled; a spooled result is no
  // error.
  Error report(const apiClientVerbs& verbs, const localRunMessageSpool& spool, const std::string& runID,
               const OrderedJson& body, std::ostream& err, const std::function<void()>& stopSpoolSync);

  // Everything of the run that waits in the spool, told once on `err`.
  static void tellSpooled(const localRunMessageSpool& spool, const std::string& runID, std::ostream& err);

 private:
  localRunReporter reporter_;
  localRunUsageReporter usage_;
  Context ctx_;  // the parent's child that the result's requests run under
  CancelFunc cancel_;
  std::function<void()> stopSignals_;
};

}  // namespace tavix::localrun
