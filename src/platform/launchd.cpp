#include "platform/launchd.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/service_tool.h"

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
    return runServiceTool("launchctl", args.empty() ? "" : args[0], std::move(spec));
  }
};

}  // namespace

Error runServiceTool(std::string_view tool, std::string_view subcommand, ProcessSpec spec, bool withMessage) {
  spec.timeout = std::chrono::seconds(15);
  spec.outputLimit = 64 << 10;
  auto r = RunProcess(Context::Background(), spec);
  if (!r) return r.error();
  if (r->timedOut) return Errorf("{}: timed out after 15s", tool);
  if (!r->Success()) {
    ExitStatus st{r->exitCode, r->termSignal, false};
    const std::string message = withMessage ? TruncateUTF8(TrimSpace(r->err), 500) : std::string();
    if (message.empty()) return Errorf("{} {}: {}", tool, subcommand, st.String());
    return Errorf("{} {}: {}: {}", tool, subcommand, st.String(), message);
  }
  return {};
}

std::shared_ptr<Launchctl> SystemLaunchctl() { return std::make_shared<SystemLaunchctlImpl>(); }

std::string launchdUserDomain() { return "gui/" + std::to_string(::getuid()); }

}  // namespace tavix::platform
