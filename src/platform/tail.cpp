#include "platform/tail.h"

#include "base/context.h"
#include "base/process.h"

namespace tavix::platform {

std::vector<std::string> tailArgs(const std::string& path, long long lines, bool follow) {
  std::vector<std::string> args{"-n", std::to_string(lines)};
  if (follow) args.push_back("-F");
  args.push_back(path);
  return args;
}

Error RunTail(const std::vector<std::string>& args, int outFd, int errFd) {
  SubprocessSpec spec;
  spec.program = "tail";
  spec.args = args;
  spec.stdinMode = Stdio::Null();
  spec.stdoutMode = outFd >= 0 ? Stdio::Fd(outFd) : Stdio::Inherit();
  spec.stderrMode = errFd >= 0 ? Stdio::Fd(errFd) : Stdio::Inherit();
  spec.ownProcessGroup = false;
  auto child = Subprocess::Start(spec);
  if (!child) return child.error();
  auto st = child->Wait(Context::Background());
  if (!st) return st.error();
  if (!st->Success()) return Errorf("tail: {}", st->String());
  return {};
}

}  // namespace tavix::platform
