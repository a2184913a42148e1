/*
 * Answers plugin manager, remote and helper calls without touching disk, network or processes.
 * Functions that can report an error return the one built by notYet, either directly, through
 * Fail, or beside a default value in a two-part result. Those with no error to return give back an
 * empty value, a fixed word or the environment they were handed. Nothing is stored between calls,
 * so their order does not matter.
 */
#include "plugins/deps.h"
#include "plugins/remote.h"
#include "plugins/store.h"

namespace tavix::plugins {
namespace {
Error notYet() { return NewError("not implemented yet"); }
}  // namespace
Result<std::map<std::string, Installed>> Manager::Installed() const { return Fail(notYet()); }
// Absence is the only signal here and in PublicInventory; no error comes with it, unlike in
// Installed.
std::optional<std::string> Manager::ManifestPath(std::string_view) const { return std::nullopt; }
std::optional<std::vector<Installed>> Manager::PublicInventory() const { return std::nullopt; }
// The callback is never run, so none of its effects may be counted on; the error comes from here,
// not from the callback.
Error Manager::WithLock(const std::function<Error()>&) const { return notYet(); }
InstallOutcome Manager::Prepare(const Context&, const PackageFile&, const Target&, bool, const ProgressFunc&) const {
  // The first part is only a default value, so test the error before using it.
  return {{}, notYet()};
}
InstallOutcome Manager::Uninstall(std::string_view, std::string_view, std::string_view,
                                  const std::optional<Target>&) const {
  return {{}, notYet()};
}
Result<std::string> Manager::InstallDirectory(const std::string&, std::string_view, std::string_view,
                                              std::string_view) const {
  return Fail(notYet());
}
Error Manager::Enable(std::string_view, std::string_view, std::string_view) const { return notYet(); }
Error Manager::Disable(std::string_view, std::string_view, std::string_view) const { return notYet(); }
std::string Manager::dependencyScope(std::string_view, const DependencyResult&) const { return "global"; }
Result<Manager> NewManager(const Env&, std::string_view, std::string_view, std::string) { return Fail(notYet()); }
Error WriteJSON(const std::string&, const OrderedJson&) { return notYet(); }
// Returns a copy of base with its order and duplicates kept; the first argument has no effect.
std::vector<std::string> RunEnvironment(const std::string&, const std::vector<std::string>& base) { return base; }
// The output record is not touched when the error is returned, so it keeps what the caller had in
// it.
Error FromJSON(const Json&, DependencyResult&) { return notYet(); }
Error FromJSON(const Json&, Installed&) { return notYet(); }
Error FromJSON(const Json&, Target&) { return notYet(); }
OrderedJson ToJSON(const DependencyResult&) { return {}; }
OrderedJson ToJSON(const Installed&) { return {}; }
OrderedJson ToJSON(const Target&) { return {}; }
std::vector<std::string> cleanEnv(const std::vector<std::string>& env) { return env; }
std::vector<std::string> setEnv(const std::vector<std::string>& env, std::string_view) { return env; }
std::string envPath(const std::vector<std::string>&) { return {}; }
// The empty string stands for no path and comes without an error.
std::string findExecutable(const Context&, std::string_view, const std::vector<std::string>&) { return {}; }
ProbeResult probe(const Context&, const std::string&, const std::vector<std::string>&, const Dependency&) { return {}; }
Error runStep(const Context&, const std::string&, const std::string&, const std::vector<std::string>&, const Step&,
              const DownloadSettings&) {
  return notYet();
}
Error FromJSON(const Json&, Artifact&) { return notYet(); }
Error FromJSON(const Json&, Release&) { return notYet(); }
Result<Resolved> Remote::Resolve(const Context&, std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view) const {
  return Fail(notYet());
}
Result<PackageFile> Remote::Download(const Context&, std::string_view) const { return Fail(notYet()); }
Remote::Published Remote::Publish(const Context&, const std::string&, bool) const { return {{}, notYet()}; }
Error Remote::Get(const Context&, std::string_view, cli::DecodeInto) const { return notYet(); }
Error Remote::Post(const Context&, std::string_view, const OrderedJson&, cli::DecodeInto) const { return notYet(); }
}  // namespace tavix::plugins
