// The reporters the local-run targets hand their parsers: real reporters, whose sender
// threads encode and redact every message, in front of server verbs that take
// everything and keep nothing. One pair per input, closed after it, so that nothing
// the reporters remember builds up over a run.
#pragma once

#include <chrono>
#include <memory>

#include "localrun/message.h"
#include "localrun/reporter.h"
#include "localrun/usage.h"

namespace tavix::fuzz {

class DiscardingVerbs : public localrun::localRunMessagePoster, public localrun::localRunUsagePutter {
 public:
  Error PostJSON(const Context&, std::string_view, const OrderedJson& body, cli::DecodeInto out) const override {
    (void)body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    if (out) (void)out.Decode(Json{{"id", "m1"}});
    return {};
  }
  Error PutJSON(const Context&, std::string_view, const OrderedJson& body, cli::DecodeInto) const override {
    (void)body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return {};
  }
};

struct LocalRunSinks {
  LocalRunSinks()
      : verbs(std::make_shared<DiscardingVerbs>()),
        reporter(localrun::newLocalRunReporterWithOptions(verbs, "run-1", nullptr, 1024, std::chrono::seconds(5), {})),
        usage(localrun::newLocalRunUsageReporter(verbs, "run-1", std::chrono::hours(1))) {
    reporter.setDiagnosticHandler([](std::string_view) {});
    reporter.setStderr([](std::string_view) {});
  }
  ~LocalRunSinks() {
    reporter.Close();
    usage.Close();
  }
  LocalRunSinks(const LocalRunSinks&) = delete;
  LocalRunSinks& operator=(const LocalRunSinks&) = delete;

  std::shared_ptr<DiscardingVerbs> verbs;
  localrun::localRunReporter reporter;
  localrun::localRunUsageReporter usage;
};

}  // namespace tavix::fuzz
