/*
 * Prints the build stamps and the executable's path as plain text, or as JSON with platform
 * details added.
 */
#include "cmd/version/version.h"

#include <ostream>

#include "base/json.h"
#include "cmd/build_stamps.h"
#include "platform/sysinfo.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newVersionCmd(cmdkit::RunFunc<VersionOptions> runF) {
  auto o = std::make_shared<VersionOptions>();
  auto c = std::make_unique<cmdkit::Command>("version", "Print version information");
  c->Flags().OutputForm(&o->Output, "text", "Output format: text or json", "text");
  c->run = [o, runF](cmdkit::Command& c, const std::vector<std::string>&) -> Error {
    // Worked out at run time from the invocation, not bound to a flag, and set before runF so a
    // test receives it too.
    o->ExecutablePath = executablePathFrom(c.Inv().argv0, c.Inv().workDir);
    return runF ? runF(*o) : runVersion(c.Out(), *o);
  };
  return c;
}

Error runVersion(std::ostream& out, const VersionOptions& opts) {
  const BuildStamps& s = resolvedStamps();
  const std::string& exe = opts.ExecutablePath;
  if (opts.Output == "json") {
    Json j = {{"arch", platform::ArchName()},
              {"commit", s.commit},
              {"compiler", platform::Toolchain()},
              {"date", s.date},
              {"executable_path", exe},
              {"os", platform::OSName()},
              {"version", s.version}};
    out << MarshalGo(j, {.indent = "  "}) << "\n";
    // Flushing first pushes buffered bytes out, so a failed write shows in the stream state tested
    // next and turns into an error.
    out.flush();
    if (!out) return NewError("write version: standard output is not writable");
    return {};
  }
  out << "tavix " << versionLines(s) << "\n";
  // Text output drops the line for an unknown path, while JSON keeps the key with an empty string.
  if (!exe.empty()) out << "executable: " << exe << "\n";
  return {};
}

}  // namespace tavix::cmd
