#include "cmd/auth/login.h"

#include "base/strings.h"
#include "cmd/bootstrap.h"
#include "cmdkit/flags.h"

namespace tavix::cmd {
namespace {

// The value of --token: the flag alone stands for "prompt", and it never takes the
// next word, so `login --token <token>` leaves the token as the positional argument.
class OptionalTokenValue : public cmdkit::FlagValue {
 public:
  Error Set(std::string_view text) override {
    v_ = text == "true" ? "prompt" : std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string TypeName() const override { return "string[=\"prompt\"]"; }
  bool IsBool() const override { return true; }
  bool IsZero() const override { return v_.empty(); }

 private:
  std::string v_;
};

// The first --callback-host that is non-empty after trimming, from the command up
// through its ancestors.
std::string callbackHostFlagValue(cmdkit::Command& cmd) {
  for (cmdkit::Command* c = &cmd; c; c = c->Parent()) {
    if (cmdkit::Flag* f = c->LookupFlag("callback-host")) {
      std::string v = TrimSpace(cmdkit::FlagString(*f));
      if (!v.empty()) return v;
    }
  }
  return "";
}

}  // namespace

LoginSession loginSession(cmdkit::Command& cmd) {
  LoginSession s;
  cmdkit::Invocation& inv = cmd.Inv();
  s.io = inv.io;
  s.env = inv.env;
  s.ctx = inv.ctx;
  s.profile = resolveProfile(cmd);
  s.configPath = resolveConfigPath(cmd);
  s.callbackHost = callbackHostFlagValue(cmd);
  cmdkit::Command* c = &cmd;
  s.serverURL = [c] { return resolveServerURL(*c); };
  s.appURL = [c] { return resolveAppURL(*c); };
  s.serverURLIfKnown = [c]() -> Result<std::string> { return tryResolveServerURL(*c); };
  s.token = [c] { return resolveTokenStrict(*c); };
  s.hasCommand = [c](std::string_view path) { return commandAvailable(*c, path); };
  if (auto* li = dynamic_cast<LoginInvocation*>(&inv)) s.services = li->login;
  return s;
}

namespace {

Error runLoginFlow(cmdkit::Command& cmd, const std::vector<std::string>& args, bool daemonStartFollows) {
  LoginOptions opts;
  opts.daemonStartFollows = daemonStartFollows;
  opts.args = args;
  if (cmdkit::Flag* f = cmd.Flags().Lookup("token"); f && f->changed) {
    opts.tokenGiven = true;
    opts.token = f->value->String();
  }
  if (cmdkit::Flag* f = cmd.Flags().Lookup("device")) opts.device = cmdkit::FlagBool(*f);
  return runLogin(loginSession(cmd), opts);
}

}  // namespace

Error runLogin(cmdkit::Command& cmd, const std::vector<std::string>& args) { return runLoginFlow(cmd, args, false); }

Error runLoginBeforeDaemonStart(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  return runLoginFlow(cmd, args, true);
}

std::string tryResolveAppURL(cmdkit::Command& cmd) {
  return tryResolveAppURL(cmd.Inv().env, resolveProfile(cmd), resolveConfigPath(cmd));
}

std::unique_ptr<cmdkit::Command> newLoginCmd() {
  auto login = std::make_unique<cmdkit::Command>("login", "Authenticate with Tavix");
  login->groupID = "additional";
  login->args = cmdkit::MaximumNArgs(1);
  // The command's own runLogin, not the flows' one of the same name.
  login->run = static_cast<Error (*)(cmdkit::Command&, const std::vector<std::string>&)>(runLogin);
  auto& f = login->Flags();
  auto token = std::make_unique<cmdkit::Flag>();
  token->name = "token";
  token->usage =
      "Personal access token (tavix_pat_..., legacy pellumo_pat_..., or cloud node "
      "tavix_node_pat_...); pass it inline, or give the flag alone to be prompted";
  token->value = std::make_unique<OptionalTokenValue>();
  f.Add(std::move(token));
  f.String("callback-host", "",
           "Host/IP the OAuth callback URL points at when the browser can reach this CLI "
           "directly. For SSH-only machines, use the printed tunnel hint instead.");
  f.Bool("device", false,
         "Use the device authorization flow: print a URL to open in any browser instead of "
         "starting a localhost callback. Auto-selected on headless/SSH machines.");
  return login;
}

}  // namespace tavix::cmd
