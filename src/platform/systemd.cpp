#include "platform/systemd.h"

#include <utility>

#include "base/process.h"
#include "platform/service_tool.h"

namespace tavix::platform {
namespace {

class SystemctlUserImpl : public SystemctlUser {
 public:
  explicit SystemctlUserImpl(const Env& env) : env_(env) {
#ifdef __linux__
    if (auto found = LookPathIn("systemctl", env.Get("PATH"))) program_ = *found;
#endif
  }

  bool Supported() const override { return !program_.empty(); }

  Error Run(const std::vector<std::string>& args) override {
    if (!Supported()) return NewError("systemctl: not supported on this system");
    ProcessSpec spec;
    spec.program = program_;
    spec.args = {"--user"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = env_.List();
    return runServiceTool("systemctl --user", args.empty() ? "" : args[0], std::move(spec), true);
  }

 private:
  Env env_;
  std::string program_;
};

}  // namespace

std::shared_ptr<SystemctlUser> SystemSystemctlUser(const Env& env) { return std::make_shared<SystemctlUserImpl>(env); }

}  // namespace tavix::platform
