#include "platform/launchd.h"

#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "base/process.h"

namespace tavix::platform {
namespace {

class SystemLaunchctlImpl : public Launchctl {
 public:
  bool Supported() const override {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
  }

  Error Run(const std::vector<std::string>& args) override {
    if (!Supported()) return NewError("launchctl: not supported on this system");
    ProcessSpec spec;
    spec.program = "launchctl";
    spec.args = args;
    spec.timeout = std::chrono::seconds(15);
    auto r = RunProcess(Context::Background(), spec);
    if (!r) return r.error();
    if (r->timedOut) return NewError("launchctl: timed out after 15s");
    if (!r->Success()) {
      ExitStatus st{r->exitCode, r->termSignal, false};
      return Errorf("launchctl {}: {}", args.empty() ? "" : args[0], st.String());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Launchctl> SystemLaunchctl() { return std::make_shared<SystemLaunchctlImpl>(); }

std::string launchdUserDomain() { return "gui/" + std::to_string(::getuid()); }

}  // namespace tavix::platform
