/*
 * Defines the `local-run` verbs: one sends spooled messages, the others list, install, remove,
 * package, publish and run provider plugins. Constructors bind flags to shared options and pass
 * them to a run function here, which resolves the profile and configuration path and calls the
 * plugin store or the server. Verbs without flags are wired straight to their run functions in
 * addProviderCommands. Results meant for reading by other programs go to the output stream, while
 * warnings and install progress go to the error stream.
 */
#include "cmd/local_run/local_run.h"

#include <filesystem>
#include <memory>
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/client_version.h"
#include "base/fs.h"
#include "base/quote.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/path_segment.h"
#include "cmd/bootstrap.h"
#include "cmd/help.h"
#include "cmd/verb.h"
#include "cmd/signal_watch.h"
#include "cmd/verb_env.h"
#include "localrun/dispatch.h"
#include "localrun/message.h"
#include "localrun/spool.h"
#include "localrun/sync_pending.h"
#include "platform/sysinfo.h"
#include "plugins/archive.h"
#include "plugins/provider_ops.h"
#include "plugins/resolve.h"

namespace tavix::cmd {

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Sends what is waiting in the spool of this profile and configuration. The client is made first,
// so a command that cannot reach that point leaves the spool unopened. The poster and the spool
// are lent by pointer and live until the sync returns.
Error runLocalRunSyncPending(Command& cmd, const Args&) {
  cli::CommandEnv env = commandEnv(cmd);
  auto client = newAPIClient(cmd);
  if (!client) return client.error();
  auto spool = localrun::newLocalRunMessageSpoolForCommand(env.env, resolveProfile(cmd), resolveConfigPath(cmd));
  if (!spool) return spool.error();
  localrun::apiClientVerbs poster(*client);
  return localrun::syncPendingLocalRunMessages(env.ctx, &poster, spool->get(), env.Out(), env.Err());
}

// The plugin store of the command's profile and configuration.
Result<plugins::Manager> marketplaceManager(Command& cmd) {
  return plugins::NewManager(cmd.Inv().env, resolveProfile(cmd), resolveConfigPath(cmd), cli::ClientVersion());
}

// An exact, case-sensitive comparison, so the disable and remove verbs normalize the typed name
// before asking.
bool isBuiltIn(const std::string& name) {
  auto names = localrun::builtInLocalRunProviderNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

Error runProviderList(Command& cmd, const ProviderListOptions& o) {
  const std::string& output = o.Output;
  if (Error e = cli::validateOutputFormat(output)) return e;
  // A failed plugin inventory is a warning, not the end of the verb: whatever items came back are
  // still printed. The warning goes to the error stream, so JSON on the output stream stays
  // parseable.
  Error inventoryErr;
  auto items = plugins::listLocalRunProvidersForInstance(cmd.Inv().env, localrun::builtInLocalRunProviderNames(),
                                                         resolveProfile(cmd), resolveConfigPath(cmd), &inventoryErr);
  if (inventoryErr) cmd.Err() << "warning: marketplace plugins not listed: " << inventoryErr.Message() << "\n";
  if (output == "json") {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : items) list.push_back(item);
    return cli::PrintJSON(cmd.Out(), list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : items) {
    // A built-in has no version of its own and shows "-"; a plugin that reports none shows
    // "unknown".
    std::string version = item.Kind == "built-in" ? "-" : (item.Version.empty() ? "unknown" : item.Version);
    // An error outranks the enabled flag, so an enabled plugin that has an error is listed as
    // "error: ..." and not as "enabled".
    std::string status = !item.Error.empty() ? "error: " + item.Error : (item.Enabled ? "enabled" : "disabled");
    rows.push_back({item.Name, item.Kind, version, status, item.ManifestPath});
  }
  cli::PrintTable(cmd.Out(), {"NAME", "KIND", "VERSION", "STATUS", "MANIFEST"}, rows);
  return {};
}

plugins::Remote remoteFor(std::shared_ptr<cli::APIClient> client) { return plugins::Remote{std::move(client)}; }

// A preparation phase (the ids the store reports, and the daemon passes on to the
// server) as the user reads it.
std::string installPhaseLine(const std::string& phase) {
  static constexpr std::string_view kDependency = "installing_dependency:";
  if (phase == "verifying") return "Verifying the package…";
  if (phase == "checking_dependencies") return "Checking dependencies…";
  if (phase == "activating") return "Activating the plugin…";
  // The part after the colon is the dependency's name: "installing_dependency:foo" becomes
  // "Installing dependency foo…". The name comes from outside this program, so control text is
  // removed from it.
  if (HasPrefix(phase, kDependency)) {
    return "Installing dependency " + SanitizeTerminalText(phase.substr(kDependency.size())) + "…";
  }
  // An unknown phase is shown by its id, so a new phase still gives the user a line.
  return SanitizeTerminalText(phase);
}

// Serves both `install --marketplace` and `upgrade`, which differ in the upgrade flag. The store,
// the client and the target system are gathered first, and plugins::installMarketplaceProvider
// does the work.
Error installMarketplaceProvider(Command& cmd, const std::string& name, const std::string& version, bool upgrade,
                                 bool replaceLocal) {
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  plugins::MarketplaceInstallOptions opts;
  opts.name = name;
  opts.version = version;
  opts.upgrade = upgrade;
  // Taking over a local plugin belongs to a first install; an upgrade drops the request whatever
  // the caller passes.
  opts.replaceLocal = !upgrade && replaceLocal;
  opts.profile = resolveProfile(cmd);
  opts.configPath = resolveConfigPath(cmd);
  // The system and architecture of this machine go along with the request, as they do in
  // runProviderCheck.
  opts.os = platform::OSName();
  opts.arch = platform::ArchName();
  // The callback keeps a bare pointer to the command's error stream, so it must not be called once
  // the command is gone. Each line is flushed to appear while the phase is still running.
  std::ostream* err = &cmd.Err();
  opts.progress = [err](const std::string& phase) { *err << installPhaseLine(phase) << "\n" << std::flush; };
  auto client = newAPIClient(cmd);
  if (!client) return client.error();
  auto installed = plugins::installMarketplaceProvider(cmd.Inv().ctx, *store, remoteFor(*client), opts);
  if (!installed) return installed.error();
  cmd.Out() << "Installed " << installed->Name << " " << installed->Version << "\n";
  // The publisher's text: shown with its line breaks, without anything that would
  // drive the terminal.
  if (!installed->SetupInstructions.empty()) {
    cmd.Out() << SanitizeTerminalText(installed->SetupInstructions, LineBreaks::kKeep) << "\n";
  }
  return {};
}

// Source means two things: a published name with --marketplace, otherwise a plugin directory.
// Version and ReplaceLocal are read on the marketplace route only.
Error runProviderInstall(Command& cmd, const ProviderInstallOptions& o) {
  if (o.Marketplace) return installMarketplaceProvider(cmd, o.Source, o.Version, false, o.ReplaceLocal);
  const Env& env = cmd.Inv().env;
  auto dir = plugins::expandLocalRunPath(env, o.Source, cmd.Inv().workDir);
  if (!dir) return dir.error();
  // The manifest is loaded before the store is touched, so a directory whose provider.json does
  // not load is never installed. The name for the install comes from that manifest and not from
  // the directory's name.
  auto plugin = plugins::loadLocalRunPluginProvider(env, JoinPath(*dir, "provider.json"), "", cmd.Inv().workDir);
  if (!plugin) return plugin.error();
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  auto dest = store->InstallDirectory(*dir, plugin->manifest.Name, resolveProfile(cmd), resolveConfigPath(cmd));
  if (!dest) return dest.error();
  cmd.Err() << "Installed localrun provider " << plugin->Name() << " at " << *dest << "\n";
  return {};
}

Error runProviderDisable(Command& cmd, const Args& args) {
  // Normalized first, so that another spelling of a built-in's name is still recognized by
  // isBuiltIn below.
  std::string name = plugins::normalizeLocalRunProviderName(args[0]);
  if (isBuiltIn(name)) return Errorf("built-in localrun provider {} cannot be disabled", Quote(name));
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  if (Error err = store->Disable(name, resolveProfile(cmd), resolveConfigPath(cmd))) return err;
  cmd.Err() << "Disabled localrun provider " << name << "\n";
  return {};
}

Error runProviderEnable(Command& cmd, const Args& args) {
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  // The name goes to the store as it was typed, which is why the message below cleans it before
  // printing.
  if (Error err = store->Enable(args[0], resolveProfile(cmd), resolveConfigPath(cmd))) return err;
  cmd.Err() << "Enabled localrun provider " << SanitizeTerminalText(args[0]) << "\n";
  return {};
}

// Whether anything of a plugin of the name is there to remove: a marketplace install,
// a configuration entry or a directory install.
bool pluginListed(Command& cmd, const std::string& name) {
  auto items = plugins::listLocalRunProvidersForInstance(cmd.Inv().env, localrun::builtInLocalRunProviderNames(),
                                                         resolveProfile(cmd), resolveConfigPath(cmd), nullptr);
  // Built-ins are in the same listing, so the kind is compared as well as the name.
  return std::any_of(items.begin(), items.end(),
                     [&](const auto& item) { return item.Kind == "plugin" && item.Name == name; });
}

// Removes a plugin in whichever form it is installed. Built-ins are refused first; after that the
// store's own error comes before the "not installed" answer, which is given only when the removal
// raised no error and the plugin was not listed beforehand.
Error runProviderRemove(Command& cmd, const Args& args) {
  std::string name = plugins::normalizeLocalRunProviderName(args[0]);
  if (isBuiltIn(name)) return Errorf("built-in localrun provider {} cannot be removed", Quote(name));
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  // Asked before the removal, said after it: a store folder that is not what it should
  // be (a link, say) hides the plugin from the listing and is refused by the removal.
  const bool listed = pluginListed(cmd, name);
  // Runs even when the plugin was not listed, so the store can still refuse a folder it does not
  // accept.
  if (auto removed = store->Uninstall(name, resolveProfile(cmd), resolveConfigPath(cmd)); removed.Err) {
    return removed.Err;
  }
  if (!listed) return Errorf("localrun provider {} is not installed", Quote(name));
  cmd.Err() << "Removed localrun provider " << name << "\n";
  return {};
}

Error runProviderPack(Command& cmd, const ProviderPackOptions& o) {
  auto dir = plugins::expandLocalRunPath(cmd.Inv().env, o.Dir, cmd.Inv().workDir);
  if (!dir) return dir.error();
  auto path = plugins::packProvider(*dir, o.Output, cmd.Inv().workDir);
  if (!path) return path.error();
  // The path stands alone on the output stream, so a script can capture it.
  cmd.Out() << *path << "\n";
  return {};
}

// Works in two passes: each package is checked and uploaded, then each release is submitted once.
// A package that fails in the first pass returns before anything is submitted; uploads already
// made are not withdrawn here.
Error runProviderPublish(Command& cmd, const ProviderPublishOptions& o) {
  auto client = newAPIClient(cmd);
  if (!client) return client.error();
  plugins::Remote remote = remoteFor(*client);
  // An interrupt ends the context, so the inspection's temporary expansion is removed
  // and the upload stops, instead of the process dying with both half done.
  ShutdownSignalWatch signals(cmd.Inv().ctx);
  const Context& ctx = signals.Ctx();
  std::vector<std::string> releases;
  for (const std::string& arg : o.Packages) {
    // A relative path is joined to the invocation's working directory, which need not be that of
    // the process.
    std::string path = HasPrefix(arg, "/") ? arg : JoinPath(cmd.Inv().workDir, arg);
    std::error_code ec;
    // The size is compared before the package is opened. If the size cannot be read, for instance
    // because the file is missing, this test is passed over and Inspect gets the path.
    if (auto size = std::filesystem::file_size(path, ec); !ec && size > std::uintmax_t(plugins::kMaxPackageBytes)) {
      return NewError("package exceeds upload limit");
    }
    if (auto inspected = plugins::Inspect(path, ctx); !inspected) return inspected.error();
    auto published = remote.Publish(ctx, path, true);
    if (published.Err) return published.Err;
    // Several packages may come back with the same release id. Uploads answering R1, R1, R2 leave
    // R1, R2 here, so R1 is submitted once; the order of first upload is kept.
    if (std::find(releases.begin(), releases.end(), published.ReleaseID) == releases.end()) {
      releases.push_back(published.ReleaseID);
    }
  }
  const bool draft = o.Draft;
  for (const std::string& id : releases) {
    if (!draft) {
      // The id comes from the server and is escaped to stay a single path segment.
      if (Error err = remote.Post(ctx, "/releases/" + cli::pathSegment(id) + "/submit", OrderedJson::object())) {
        return err;
      }
    }
    // Printed after each submission, so when a later one fails the output shows which releases
    // went through.
    cmd.Out() << SanitizeTerminalText(id) << ": " << (draft ? "draft" : "pending review") << "\n";
  }
  return {};
}

// Prints the installed version of each marketplace plugin beside the latest one that fits this
// system and architecture. Nothing is installed; that is the work of `upgrade`.
Error runProviderCheck(Command& cmd, const Args&) {
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  auto client = newAPIClient(cmd);
  if (!client) return client.error();
  auto rows = plugins::checkMarketplaceProviders(cmd.Inv().ctx, *store, remoteFor(*client), platform::OSName(),
                                                 platform::ArchName());
  if (!rows) return rows.error();
  std::vector<std::vector<std::string>> table;
  for (const auto& r : *rows) table.push_back({r.name, r.installed, r.latest});
  cli::PrintTable(cmd.Out(), {"NAME", "INSTALLED", "LATEST COMPATIBLE"}, table);
  return {};
}

// A negative descriptor means the invocation has none for that stream, and the child then inherits
// the stream of this process.
Stdio streamOf(int fd) { return fd >= 0 ? Stdio::Fd(fd) : Stdio::Inherit(); }

// Runs a tool that a plugin declares as a dependency: args[0] names the provider, args[1] the
// tool, and the rest goes to the tool unchanged. The child gets the plugin's environment, the
// invocation's working directory and its streams, so an interactive login works.
Error runProviderExec(Command& cmd, const Args& args) {
  auto store = marketplaceManager(cmd);
  if (!store) return store.error();
  auto tool = plugins::pluginDependencyTool(*store, args[0], args[1]);
  if (!tool) return tool.error();
  SubprocessSpec spec;
  spec.program = tool->path;
  // The verb demands at least two arguments, so begin() + 2 is at most end(); with exactly two the
  // tool gets no arguments.
  spec.args.assign(args.begin() + 2, args.end());
  spec.env = plugins::RunEnvironment(tool->manifestPath, cmd.Inv().env.List());
  spec.dir = cmd.Inv().workDir;
  const cmdkit::IOStreams& io = cmd.Inv().io;
  spec.stdinMode = streamOf(io.inFd);
  spec.stdoutMode = streamOf(io.outFd);
  spec.stderrMode = streamOf(io.errFd);
  auto proc = Subprocess::Start(spec);
  if (!proc) return proc.error();
  // Waits under the command's context, so cancelling the command reaches this wait.
  auto status = proc->Wait(cmd.Inv().ctx);
  if (!status) return status.error();
  // An unsuccessful exit becomes an error that carries the status as text, so the verb fails along
  // with its tool.
  if (!status->Success()) return NewError(status->String());
  return {};
}

// The counterpart of leaf for verbs that take a lower bound and no upper one, as `publish` and
// `exec` do.
std::unique_ptr<Command> minArgsLeaf(const char* use, const char* shortDesc, int minimum, cmdkit::Action action) {
  auto c = std::make_unique<Command>(use, shortDesc);
  c->args = cmdkit::MinimumNArgs(minimum);
  c->run = std::move(action);
  return c;
}

}  // namespace

std::unique_ptr<Command> newProviderListCmd(cmdkit::RunFunc<ProviderListOptions> runF) {
  // The flags hold raw pointers into this object, and the action shares its ownership, so it
  // outlives the constructor. The other verb constructors rely on the same arrangement.
  auto o = std::make_shared<ProviderListOptions>();
  auto list = leaf("list", "List local run providers", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runProviderList(c, *o);
  });
  list->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return list;
}

std::unique_ptr<Command> newProviderInstallCmd(cmdkit::RunFunc<ProviderInstallOptions> runF) {
  auto o = std::make_shared<ProviderInstallOptions>();
  auto install = leaf("install <provider-dir>", "Install a local run provider plugin", 1,
                      [o, runF](Command& c, const Args& args) {
                        // Filled in before runF is consulted, so a test sees the positional
                        // argument along with the flags.
                        o->Source = args[0];
                        return runF ? runF(*o) : runProviderInstall(c, *o);
                      });
  install->Flags().Bool(&o->Marketplace, "marketplace", false,
                        "Install an approved plugin by name from the configured Tavix server");
  install->Flags().String(&o->Version, "version", "", "Select a published plugin version");
  install->Flags().Bool(&o->ReplaceLocal, "replace-local", false,
                        "Explicitly take over a same-name local plugin, keeping its old files");
  return install;
}

std::unique_ptr<Command> newProviderPackCmd(cmdkit::RunFunc<ProviderPackOptions> runF) {
  auto o = std::make_shared<ProviderPackOptions>();
  auto pack = leaf("pack <provider-dir>", "Build and validate a marketplace package", 1,
                   [o, runF](Command& c, const Args& args) {
                     o->Dir = args[0];
                     return runF ? runF(*o) : runProviderPack(c, *o);
                   });
  pack->Flags().String(&o->Output, "output", "", "Output .tar.gz path", "o");
  return pack;
}

std::unique_ptr<Command> newProviderPublishCmd(cmdkit::RunFunc<ProviderPublishOptions> runF) {
  auto o = std::make_shared<ProviderPublishOptions>();
  auto publish = minArgsLeaf("publish <package.tar.gz>...", "Upload plugin packages and submit releases for review",
                             1, [o, runF](Command& c, const Args& args) {
                               // The whole argument list is taken over, in the order typed, which
                               // is also the upload order.
                               o->Packages = args;
                               return runF ? runF(*o) : runProviderPublish(c, *o);
                             });
  publish->Flags().Bool(&o->Draft, "draft", false, "Upload without submitting for review");
  return publish;
}

std::unique_ptr<Command> newProviderUpgradeCmd(cmdkit::RunFunc<ProviderUpgradeOptions> runF) {
  auto o = std::make_shared<ProviderUpgradeOptions>();
  auto upgrade = leaf("upgrade <provider>", "Upgrade a marketplace plugin on this CLI profile", 1,
                      [o, runF](Command& c, const Args& args) {
                        o->Name = args[0];
                        // The fixed arguments mean "upgrade" and "do not replace a local plugin".
                        return runF ? runF(*o) : installMarketplaceProvider(c, o->Name, o->Version, true, false);
                      });
  upgrade->Flags().String(&o->Version, "version", "", "Select a newer published version");
  return upgrade;
}

namespace {

// Gathers the provider verbs. Those with flags come from their constructors, called without a runF
// so that the real run is used; the others get their run function directly, and their argument
// counts here guard the args indexing inside it.
void addProviderCommands(Command& provider) {
  provider.AddCommand(newProviderListCmd());
  provider.AddCommand(newProviderInstallCmd());
  provider.AddCommand(leaf("disable <provider>", "Disable a local run provider plugin", 1, runProviderDisable));
  auto remove = leaf("remove <provider>", "Remove a local run provider plugin", 1, runProviderRemove);
  // The alias is set before the command is moved into the group, after which `remove` is empty.
  remove->aliases = {"uninstall"};
  provider.AddCommand(std::move(remove));
  provider.AddCommand(newProviderPackCmd());
  provider.AddCommand(newProviderPublishCmd());
  provider.AddCommand(newProviderUpgradeCmd());
  provider.AddCommand(leaf("check", "Check installed marketplace plugins for updates", 0, runProviderCheck));
  provider.AddCommand(leaf("enable <provider>", "Enable an installed provider on this profile", 1, runProviderEnable));
  provider.AddCommand(minArgsLeaf("exec <provider> -- <tool> [args...]",
                                  "Run a declared dependency in the plugin environment (for example, login)", 2,
                                  runProviderExec));
}

}  // namespace

void addLocalRunCommands(cmdkit::Command& localRun) {
  auto c = std::make_unique<cmdkit::Command>("sync-pending",
                                             "Sync pending local run messages from the local spool");
  c->run = runLocalRunSyncPending;
  localRun.AddCommand(std::move(c));
  auto provider = std::make_unique<cmdkit::Command>("provider", "Manage local run provider plugins");
  // Filled before the move below, since the local pointer gives up the group there.
  addProviderCommands(*provider);
  localRun.AddCommand(std::move(provider));
}

}  // namespace tavix::cmd
