// The setup job of one connector as the setup code sees it (setup.cpp and
// feishu_authorize.cpp); not part of the component's interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "daemon/connectors/connectors.h"
#include "protocol/wire_records.h"

namespace tavix::daemon::connectors {

struct DocumentConnectors::setupJob {
  // Fixed at creation.
  std::string runtimeID;
  Runtime runtime;
  CancelFunc cancel;
  SysTime createdAt;
  // Guarded by the slot's mutex.
  protocol::ConnectorSetupState state;
  bool installed = false;
  bool authenticated = false;
  bool skillsInstalled = false;
  bool configured = false;
  std::string version;
  SysTime lastSeen;
  bool done = false;
  bool expired = false;  // the job's deadline passed
};

struct DocumentConnectors::setupSlot {
  std::mutex mu;
  std::shared_ptr<setupJob> job;  // the current or last job; empty before the first connect
};

// A line without terminal colour sequences, and the https addresses it holds in order.
std::string stripTerminalColours(std::string_view line);
std::vector<std::string> verificationURLCandidates(std::string_view line);

// A child whose one output stream is read line by line while it runs: its exit is
// waited for, then the stream at most `afterExit` longer (a grandchild holding the
// stream open cannot hold the caller), and a splitter error ends the child.
struct streamedRun {
  Error startErr;
  Result<ExitStatus> status = ExitStatus{};
  Error splitErr;
};
streamedRun runStreamedChild(const Context& runCtx, SubprocessSpec spec, bool readStderr, lineSplitter& splitter,
                             Duration afterExit);

}  // namespace tavix::daemon::connectors
