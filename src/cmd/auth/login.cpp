#include "cmd/auth/login.h"

#include "cmd/bootstrap.h"
#include "cmdkit/flags.h"

namespace tavix::cmd {
namespace {

// The value of --token, kept in the login's record: the flag alone stands for
// "prompt", and it never takes the next word, so `login --token <token>` leaves the
// token as the positional argument.
class OptionalTokenValue : public cmdkit::FlagValue {
 public:
  explicit OptionalTokenValue(LoginOptions* into) : into_(into) {}
  Error Set(std::string_view text) override {
    into_->tokenGiven = true;
    into_->token = text == "true" ? "prompt" : std::string(text);
    return {};
  }
  std::string String() const override { return into_->token; }
  std::string TypeName() const override { return "string[=\"prompt\"]"; }
  bool IsBool() const override { return true; }
  bool IsZero() const override { return into_->token.empty(); }

 private:
  LoginOptions* into_;
};

Error runLoginCommand(cmdkit::Command& cmd, const LoginOptions& opts) {
  return runLogin(loginSession(cmd), opts);
}

}  // namespace

LoginSession loginSession(cmdkit::Command& cmd) {
  LoginSession s;
  cmdkit::Invocation& inv = cmd.Inv();
  s.io = inv.io;
  s.env = inv.env;
  s.ctx = inv.ctx;
  // The root's persistent flags, which every verb shares, are read by name.
  s.profile = resolveProfile(cmd);
  s.configPath = resolveConfigPath(cmd);
  cmdkit::Command* c = &cmd;
  s.serverURL = [c] { return resolveServerURL(*c); };
  s.appURL = [c] { return resolveAppURL(*c); };
  s.serverURLIfKnown = [c]() -> Result<std::string> { return tryResolveServerURL(*c); };
  s.token = [c] { return resolveTokenStrict(*c); };
  s.hasCommand = [c](std::string_view path) { return commandAvailable(*c, path); };
  if (auto* li = dynamic_cast<LoginInvocation*>(&inv)) s.services = li->login;
  return s;
}

// The host to call back is the first --callback-host that is non-empty after trimming,
// from the command up. Only `login` and the setup verbs declare the flag, each its own,
// and a command line fills only the running verb's flags and the root's persistent
// ones, so that first one is the running verb's: the value in its record.
Error runLoginBeforeDaemonStart(cmdkit::Command& cmd, std::string_view callbackHost,
                                const std::vector<std::string>& args) {
  LoginOptions opts;
  opts.callbackHost = std::string(callbackHost);
  opts.args = args;
  opts.daemonStartFollows = true;
  return runLoginCommand(cmd, opts);
}

std::string tryResolveAppURL(cmdkit::Command& cmd) {
  return tryResolveAppURL(cmd.Inv().env, resolveProfile(cmd), resolveConfigPath(cmd));
}

std::unique_ptr<cmdkit::Command> newLoginCmd(cmdkit::RunFunc<LoginOptions> runF) {
  auto o = std::make_shared<LoginOptions>();
  auto login = std::make_unique<cmdkit::Command>("login", "Authenticate with Tavix");
  login->groupID = "additional";
  login->args = cmdkit::MaximumNArgs(1);
  login->run = [o, runF](cmdkit::Command& cmd, const std::vector<std::string>& args) -> Error {
    o->args = args;
    return runF ? runF(*o) : runLoginCommand(cmd, *o);
  };
  auto& f = login->Flags();
  auto token = std::make_unique<cmdkit::Flag>();
  token->name = "token";
  token->usage =
      "Personal access token (tavix_pat_..., legacy pellumo_pat_..., or cloud node "
      "tavix_node_pat_...); pass it inline, or give the flag alone to be prompted";
  token->value = std::make_unique<OptionalTokenValue>(o.get());
  f.Add(std::move(token));
  f.String(&o->callbackHost, "callback-host", "",
           "Host/IP the OAuth callback URL points at when the browser can reach this CLI "
           "directly. For SSH-only machines, use the printed tunnel hint instead.");
  f.Bool(&o->device, "device", false,
         "Use the device authorization flow: print a URL to open in any browser instead of "
         "starting a localhost callback. Auto-selected on headless/SSH machines.");
  return login;
}

}  // namespace tavix::cmd
