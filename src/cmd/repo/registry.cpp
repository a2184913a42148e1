/*
 * Lists, adds and removes repositories in a workspace's registry. Each command opens a
 * registryScope, which pairs a resolved workspace with a client, and fetches the current list. Add
 * and remove work out the new list in memory, along with what changed, and send it through patch.
 * What they then print comes partly from that local record of changes and partly from the server's
 * reply. The command builders at the end fill the options that these functions take.
 */
#include "cmd/repo/registry.h"

#include <map>
#include <ostream>

#include "base/strings.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/help.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {

// The registry is read from the workspace record, changed here and written back whole
// with one PATCH.
namespace {

// One registry entry. An empty Description stands for none, whether the server left the key out or
// sent an empty string.
struct workspaceRepo {
  std::string URL;
  std::string Description;
};

// An empty description drops its key, which is how clearing one reaches the server: the entry is
// sent again without it.
OrderedJson repoJSON(const workspaceRepo& r) {
  OrderedJson j = OrderedJson::object();
  j["url"] = r.URL;
  if (!r.Description.empty()) j["description"] = r.Description;
  return j;
}

// Starting from array() makes an empty list come out as [] and not null. That matters when the
// last repository is removed and in the JSON output of list.
OrderedJson reposJSON(const std::vector<workspaceRepo>& repos) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : repos) out.push_back(repoJSON(r));
  return out;
}

struct repoWorkspace {
  std::string ID;
  std::vector<workspaceRepo> Repos;
};

// A missing or null repos key means an empty registry, while any other value that is not an array
// is an error. One entry that cannot be read fails the whole decode, so a partial list is never
// written back.
Result<repoWorkspace> decodeWorkspace(const Json& v) {
  repoWorkspace w;
  if (Error err = ReadField(v, "id", w.ID)) return Fail(err);
  const Json* repos = FindKey(v, "repos");
  if (!repos || repos->is_null()) return w;
  if (!repos->is_array()) return Fail(NewError("json: cannot unmarshal repos: not an array"));
  for (const Json& e : *repos) {
    workspaceRepo r;
    if (Error err = ReadField(e, "url", r.URL)) return Fail(err);
    if (Error err = ReadField(e, "description", r.Description)) return Fail(err);
    w.Repos.push_back(std::move(r));
  }
  return w;
}

// The client and deadline of one registry command, for its resolved workspace.
struct registryScope {
  cli::RequestScope scope;
  std::string workspaceID;

  // Escaping keeps the ID one path segment, even if it contains a slash.
  std::string path() const { return "/api/workspaces/" + net::PathEscape(workspaceID); }

  Result<repoWorkspace> fetch() const {
    Json v;
    if (Error err = scope.client().GetJSON(scope.ctx(), path(), &v)) return Fail(Wrap(err, "get workspace"));
    auto w = decodeWorkspace(v);
    if (!w) return Fail(Wrap(w.error(), "get workspace"));
    return w;
  }

  // Sends the complete new list, not a difference: an entry absent from repos is absent from the
  // request. The result is decoded from the reply, so callers show the list as the server returned
  // it.
  Result<repoWorkspace> patch(const std::vector<workspaceRepo>& repos) const {
    Json v;
    OrderedJson body = {{"repos", reposJSON(repos)}};
    if (Error err = scope.client().PatchJSON(scope.ctx(), path(), body, &v)) {
      return Fail(Wrap(err, "update workspace repos"));
    }
    auto w = decodeWorkspace(v);
    if (!w) return Fail(Wrap(w.error(), "update workspace repos"));
    return w;
  }
};

// The workspace first, then the client, so that a missing workspace is the error a
// user sees even before a token is looked for.
Result<registryScope> openRegistry(const cli::CommandEnv& env) {
  // The requireWorkspaceID callback may be unset. The empty string then marks the workspace as
  // still open, to be resolved below once there is a client.
  Result<std::string> workspaceID = env.requireWorkspaceID ? env.requireWorkspaceID() : Result<std::string>("");
  if (!workspaceID) return Fail(workspaceID.error());
  auto scope = cli::RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  std::string id = *workspaceID;
  // This second way needs the client as an argument, so it can only run after the scope has been
  // opened.
  if (id.empty()) {
    auto fallback = env.RequireWorkspaceID(scope->client());
    if (!fallback) return Fail(fallback.error());
    id = *fallback;
  }
  return registryScope{std::move(*scope), std::move(id)};
}

// Empty change lists leave their keys out, but repos is always present. A removal gives
// workspace_id, removed and repos; an add that changed nothing gives only workspace_id and repos.
OrderedJson mutationResult(const std::string& workspaceID, const std::vector<workspaceRepo>& added,
                           const std::vector<workspaceRepo>& updated, const std::vector<workspaceRepo>& removed,
                           const std::vector<workspaceRepo>& repos) {
  OrderedJson j = OrderedJson::object();
  j["workspace_id"] = workspaceID;
  if (!added.empty()) j["added"] = reposJSON(added);
  if (!updated.empty()) j["updated"] = reposJSON(updated);
  if (!removed.empty()) j["removed"] = reposJSON(removed);
  j["repos"] = reposJSON(repos);
  return j;
}

}  // namespace

// Flag values come before arguments. Flags {a, b} with arguments {" b ", c} give a, b, c. One
// blank value fails the whole call, so an unset shell variable in quotes is reported and not
// skipped.
Result<std::vector<std::string>> repoURLsFromArgsAndFlags(const std::vector<std::string>& flagURLs,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> out;
  auto take = [&out](const std::vector<std::string>& values) -> Error {
    for (const std::string& raw : values) {
      std::string url = TrimSpace(raw);
      if (url.empty()) return NewError("repository URL cannot be empty");
      bool seen = false;
      // URLs are compared as exact text after trimming, so two spellings of one repository count
      // as two.
      for (const auto& u : out) seen = seen || u == url;
      if (!seen) out.push_back(std::move(url));
    }
    return {};
  };
  if (Error err = take(flagURLs)) return Fail(err);
  if (Error err = take(args)) return Fail(err);
  if (out.empty()) return Fail(NewError("at least one repository URL is required"));
  return out;
}

// JSON is handled before the empty check, so an empty registry prints [] there. In table form the
// notice goes to standard error and standard output stays empty.
Error runRepoList(const cli::CommandEnv& env, const RepoListOptions& opts) {
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  auto ws = reg->fetch();
  if (!ws) return ws.error();
  if (cli::outputIs(opts.Output, "json")) return cli::PrintJSON(env.Out(), reposJSON(ws->Repos));
  if (ws->Repos.empty()) {
    env.Err() << "No repositories found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : ws->Repos) rows.push_back({r.URL, r.Description});
  cli::PrintTable(env.Out(), {"URL", "DESCRIPTION"}, rows);
  return {};
}

Error runRepoAdd(const cli::CommandEnv& env, const RepoAddOptions& opts) {
  // Checked before the registry is opened, so this mistake costs no request.
  if (opts.DescriptionGiven && opts.URLs.size() > 1) {
    return NewError("--description can only be used when adding one repository URL");
  }
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  auto ws = reg->fetch();
  if (!ws) return ws.error();

  // repos is the working copy that will be sent; added and updated only record the changes for the
  // output.
  std::vector<workspaceRepo> repos = ws->Repos, added, updated;
  std::map<std::string, std::size_t> index;  // the last entry of each URL
  for (std::size_t i = 0; i < repos.size(); ++i) index[repos[i].URL] = i;
  for (const std::string& url : opts.URLs) {
    if (auto it = index.find(url); it != index.end()) {
      // The reference points into repos and would dangle if the vector grew. The branch ends in
      // continue, so no push_back happens while it is in use.
      workspaceRepo& entry = repos[it->second];
      // A known URL changes only when a description was given and differs. Repeating the same add
      // therefore counts as no change, and an empty description given on purpose clears the old
      // one.
      if (opts.DescriptionGiven && entry.Description != opts.Description) {
        entry.Description = opts.Description;
        updated.push_back(entry);
      }
      continue;
    }
    workspaceRepo entry{url, opts.DescriptionGiven ? opts.Description : ""};
    // Must come before the push_back: with 2 entries, size() is 2, the position the new one is
    // about to take. The index entry also makes a URL repeated in opts.URLs find the new entry and
    // not be added twice.
    index[url] = repos.size();
    repos.push_back(entry);
    added.push_back(entry);
  }

  repoWorkspace result{ws->ID, repos};
  // With nothing to change no PATCH is sent, and the output is built from the fetched record.
  // Otherwise the server's reply takes its place.
  if (!added.empty() || !updated.empty()) {
    auto patched = reg->patch(repos);
    if (!patched) return patched.error();
    result = std::move(*patched);
  }
  if (cli::outputIs(opts.Output, "json")) {
    return cli::PrintJSON(env.Out(), mutationResult(result.ID, added, updated, {}, result.Repos));
  }
  if (added.empty() && updated.empty()) {
    env.Out() << "No repository changes.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : added) rows.push_back({"added", r.URL, r.Description});
  for (const auto& r : updated) rows.push_back({"updated", r.URL, r.Description});
  cli::PrintTable(env.Out(), {"ACTION", "URL", "DESCRIPTION"}, rows);
  return {};
}

// Removes all the given URLs or none: one that is not registered stops the command before anything
// is written.
Error runRepoRemove(const cli::CommandEnv& env, const RepoRemoveOptions& opts) {
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  auto ws = reg->fetch();
  if (!ws) return ws.error();

  std::vector<workspaceRepo> kept, removed;
  // Every entry whose URL is listed goes, duplicates included, and the kept ones stay in their
  // order.
  for (const auto& r : ws->Repos) {
    bool listed = false;
    for (const auto& u : opts.URLs) listed = listed || u == r.URL;
    (listed ? removed : kept).push_back(r);
  }
  std::vector<std::string> missing;
  // With a and b registered, removing a and c leaves c without a match, so the error names c and a
  // stays registered as well.
  for (const auto& u : opts.URLs) {
    bool found = false;
    for (const auto& r : removed) found = found || r.URL == u;
    if (!found) missing.push_back(u);
  }
  if (!missing.empty()) {
    return Errorf("repository not found in workspace registry: {}", JoinStrings(missing, ", "));
  }
  // kept may be empty here; it is sent as an empty array, which is the request to clear the
  // registry.
  auto patched = reg->patch(kept);
  if (!patched) return patched.error();
  if (cli::outputIs(opts.Output, "json")) {
    return cli::PrintJSON(env.Out(), mutationResult(patched->ID, {}, {}, removed, patched->Repos));
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : removed) rows.push_back({r.URL, r.Description});
  cli::PrintTable(env.Out(), {"REMOVED URL", "DESCRIPTION"}, rows);
  return {};
}

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kRepoOutputHelp = "Output format: table or json";

}  // namespace

// The shared options object is bound to the flag by address and captured by the callback, which
// keeps it alive until the command has run.
std::unique_ptr<Command> newRepoListCmd(cmdkit::RunFunc<RepoListOptions> runF) {
  auto o = std::make_shared<RepoListOptions>();
  auto c = std::make_unique<Command>("list", "List workspace repositories");
  c->longDesc =
      "Lists the repository registry for the current workspace. These are workspace-level repos, separate "
      "from project resources.";
  c->args = cmdkit::NoArgs();
  c->run = [o, runF](Command& c, const Args&) { return runF ? runF(*o) : runRepoList(commandEnv(c), *o); };
  c->Flags().OutputForm(&o->Output, "table", kRepoOutputHelp);
  return c;
}

std::unique_ptr<Command> newRepoAddCmd(cmdkit::RunFunc<RepoAddOptions> runF) {
  auto o = std::make_shared<RepoAddOptions>();
  // The raw --url values are held apart from o->URLs, which receives the merged list only at run
  // time. The callback captures this pointer too, because the flag keeps just the bare address
  // from get().
  auto flagURLs = std::make_shared<std::vector<std::string>>();
  auto c = std::make_unique<Command>("add [url]...", "Add repositories to the workspace registry");
  c->longDesc =
      "Adds one or more repository URLs to the current workspace repository registry. Existing URLs are "
      "not duplicated. Use project resources when you need project-specific context instead.";
  c->run = [o, flagURLs, runF](Command& c, const Args& args) -> Error {
    auto urls = repoURLsFromArgsAndFlags(*flagURLs, args);
    if (!urls) return urls.error();
    o->URLs = std::move(*urls);
    // The bound Description is empty both when the flag is absent and when it is given as "", so
    // only Changed can tell the two apart.
    o->DescriptionGiven = c.Changed("description");
    return runF ? runF(*o) : runRepoAdd(commandEnv(c), *o);
  };
  auto& f = c->Flags();
  f.StringArray(flagURLs.get(), "url", {}, "Repository URL to add (may be repeated)");
  f.String(&o->Description, "description", "", "Optional description; only valid when adding one URL");
  f.OutputForm(&o->Output, "json", kRepoOutputHelp);
  return c;
}

std::unique_ptr<Command> newRepoRemoveCmd(cmdkit::RunFunc<RepoRemoveOptions> runF) {
  auto o = std::make_shared<RepoRemoveOptions>();
  auto flagURLs = std::make_shared<std::vector<std::string>>();
  auto c = std::make_unique<Command>("remove [url]...", "Remove repositories from the workspace registry");
  c->longDesc = "Removes one or more repository URLs from the current workspace repository registry.";
  c->aliases = {"rm"};
  c->run = [o, flagURLs, runF](Command& c, const Args& args) -> Error {
    auto urls = repoURLsFromArgsAndFlags(*flagURLs, args);
    if (!urls) return urls.error();
    o->URLs = std::move(*urls);
    // The merge comes before this choice, so a runF receives the trimmed list without duplicates,
    // and is not called when a URL is blank or none is given.
    return runF ? runF(*o) : runRepoRemove(commandEnv(c), *o);
  };
  c->Flags().StringArray(flagURLs.get(), "url", {}, "Repository URL to remove (may be repeated)");
  c->Flags().OutputForm(&o->Output, "json", kRepoOutputHelp);
  return c;
}

}  // namespace tavix::cmd
