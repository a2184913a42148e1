#include "platform/browser.h"

#include <chrono>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/sysinfo.h"

namespace tavix::platform {

Result<std::vector<browserCommand>> browserCommandsForOS(std::string_view os, std::string_view url) {
  std::string u(url);
  if (os == "darwin") return std::vector<browserCommand>{{"open", {u}}};
  if (os == "linux") return std::vector<browserCommand>{{"xdg-open", {u}}};
  if (os == "windows") {
    // PowerShell reads the URL inside single quotes, where a quote is written twice.
    std::string quoted = ReplaceAll(u, "'", "''");
    return std::vector<browserCommand>{
        {"rundll32", {"url.dll,FileProtocolHandler", u}},
        {"cmd", {"/c", "start", "", u}},
        {"powershell",
         {"-NoProfile", "-NonInteractive", "-Command", "Start-Process -FilePath '" + quoted + "'"}},
    };
  }
  return Fail(Errorf("unsupported platform: {}", os));
}

bool runningInSSHSession(const Env& env) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!TrimSpace(env.Get(name)).empty()) return true;
  }
  return false;
}

Error startBrowserCommand(const browserCommand& command) {
  ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  // The launchers hand the URL to the desktop and return; the limit only guards
  // against one that hangs.
  spec.timeout = std::chrono::seconds(10);
  spec.ownProcessGroup = false;
  auto res = RunProcess(Context::Background(), spec);
  if (!res) return res.error();
  if (!res->Success()) {
    ExitStatus st{res->exitCode, res->termSignal, false};
    return NewError(st.String());
  }
  return {};
}

Error openBrowser(std::string_view url, const Env& env, std::string_view os,
                  const BrowserStarter& start) {
  if (runningInSSHSession(env)) return NewError("remote session: no local browser to open");
  auto commands = browserCommandsForOS(os, url);
  if (!commands) return commands.error();
  std::vector<std::string> failures;
  for (const auto& c : *commands) {
    Error err = start(c);
    if (!err) return {};
    failures.push_back(c.program + ": " + err.Message());
  }
  return Errorf("failed to open browser ({})", JoinStrings(failures, "; "));
}

Error openBrowser(std::string_view url, const Env& env) {
  return openBrowser(url, env, OSName(), startBrowserCommand);
}

}  // namespace tavix::platform
