/*
 * Lists, reads, creates, changes and deletes wiki pages over HTTP, and builds the verbs that do
 * so. Flags are bound to a shared options record, the action adds the page ID where the verb takes
 * one, and the run function checks its input, opens a scope with a time budget, sends one request
 * and prints the outcome. Routes come from helpers that add the workspace query, and the two verbs
 * that take content pass it through one resolver, which applies the working-directory rule before
 * the text is read.
 */
#include "cmd/wiki/pages.h"

#include <fmt/format.h>

#include <ostream>

#include "base/byte_cut.h"
#include "base/quote.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/deadline_scope.h"
#include "net/url.h"

#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// One budget covers the scope, and so the single request made in it, for each of the five verbs.
constexpr Duration kWikiBudget = std::chrono::seconds(15);
// Counted in bytes, not characters, so text with multi-byte characters is cut after fewer than 120
// of them.
constexpr std::size_t kContentCellBytes = 120;

std::string cell(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

// The routes, with the workspace query when the client has a workspace.
std::string withWorkspace(const APIClient& client, std::string path) {
  // Without a workspace the path has no query at all. With workspace w1, `/api/wiki-pages` becomes
  // `/api/wiki-pages?workspace_id=w1`.
  if (!client.WorkspaceID.empty()) path += "?" + formQuery({{"workspace_id", client.WorkspaceID}});
  return path;
}

std::string wikiListPath(const APIClient& client) { return withWorkspace(client, "/api/wiki-pages"); }

std::string wikiPagePath(const APIClient& client, std::string_view pageID) {
  // The ID comes from the command line, so it is escaped to stay one path segment; a slash in it
  // would otherwise change the route.
  return withWorkspace(client, "/api/wiki-pages/" + net::PathEscape(pageID));
}

Error printWikiWritten(const CommandEnv& env, const std::string& output, const Json& page) {
  // The test is for table, so any other format prints the whole JSON answer; the list verb tests
  // for json instead.
  if (!outputIs(output, "table")) return PrintJSON(env.Out(), page);
  PrintTable(env.Out(), {"ID", "TITLE", "SLUG"},
             {{cell(page, "id"), cell(page, "title"), cell(page, "slug")}});
  return {};
}

std::string positionCell(const Json& page) {
  const Json* p = FindKey(page, "position");
  // A missing or non-numeric position shows as 0. A stored 2.7 shows as 3, as the format keeps no
  // decimals.
  if (!p || !p->is_number()) return "0";
  return fmt::format("{:.0f}", p->get<double>());
}

}  // namespace

Result<ResolvedText> resolveWikiContent(const CommandEnv& env, const TextSource& source) {
  // Counts the sources in use. When the single source is a file, its path is checked here. With
  // stdin and a file together the count is 2, the path check is skipped and resolveTextFlag deals
  // with the clash, so the user hears about that first and not about the path.
  int used = (source.fromStdin ? 1 : 0) + (source.inlineText.empty() ? 0 : 1) +
             (source.file.empty() ? 0 : 1);
  if (used == 1 && !source.file.empty()) {
    auto inside = fileWithinWorkingDir(env.workDir, source.file);
    if (!inside) {
      return Fail(Wrapf(inside.error(), "resolve --content-file path {}", Quote(source.file)));
    }
    if (!*inside) {
      return Fail(Errorf(
          "--content-file path {} resolves outside the current working directory; write agent "
          "temp files inside the task workdir (e.g. ./content.md) rather than machine-shared paths "
          "like /tmp, where another run's stale file can be read by mistake. To use a file from "
          "elsewhere, pipe it in with --content-stdin.",
          Quote(source.file)));
    }
  }
  // The file, if any, is known to be inside by now.
  return resolveTextFlag(env, source, true);
}

Error runWikiList(const CommandEnv& env, const WikiListOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = DeadlineScope::Open(env, kWikiBudget);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), wikiListPath(scope->client()), &answer)) {
    return Wrap(err, "list wiki pages");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::vector<std::vector<std::string>> rows;
  // An answer without a `pages` array leaves the rows empty and is not treated as an error.
  if (const Json* pages = arrayField(answer, "pages")) {
    for (const Json& p : *pages) {
      if (!p.is_object()) continue;
      std::string parent = cell(p, "parent_id");
      // A page without a parent shows a dash. The first 10 bytes of an ISO timestamp are its date
      // part.
      rows.push_back({cli::shortID(cell(p, "id"), opts.FullID), cell(p, "title"), cell(p, "slug"),
                      parent.empty() ? "-" : cli::shortID(parent, opts.FullID), positionCell(p),
                      firstBytesWhole(cell(p, "updated_at"), 10)});
    }
  }
  PrintTable(env.Out(), {"ID", "TITLE", "SLUG", "PARENT", "POSITION", "UPDATED"}, rows);
  return {};
}

Error runWikiGet(const CommandEnv& env, const WikiGetOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = DeadlineScope::Open(env, kWikiBudget);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), wikiPagePath(scope->client(), opts.PageID),
                                          &answer)) {
    return Wrap(err, "get wiki page");
  }
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  std::string content = cell(answer, "content");
  // The three dots come on top of the limit: 120 bytes stay as they are, 121 are cut and marked.
  if (content.size() > kContentCellBytes) content = firstBytesWhole(content, kContentCellBytes) + "...";
  PrintTable(env.Out(), {"ID", "TITLE", "SLUG", "CONTENT"},
             {{cell(answer, "id"), cell(answer, "title"), cell(answer, "slug"), content}});
  return {};
}

Error runWikiCreate(const CommandEnv& env, const WikiCreateOptions& opts) {
  // Title and content are settled before the scope opens, so waiting for stdin does not use up the
  // time budget.
  if (opts.Title.empty()) return NewError("--title is required");
  auto content = resolveWikiContent(env, opts.Content);
  if (!content) return content.error();
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = DeadlineScope::Open(env, kWikiBudget);
  if (!scope) return scope.error();
  OrderedJson body = {{"title", opts.Title}};
  if (!content->text.empty()) body["content"] = content->text;
  if (!opts.Parent.empty()) body["parent_id"] = opts.Parent;
  // Tested for presence, not value, so a given 0 is still sent.
  if (opts.Position) body["position"] = *opts.Position;
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), wikiListPath(scope->client()), body, &answer)) {
    return Wrap(err, "create wiki page");
  }
  return printWikiWritten(env, opts.Output, answer);
}

Error runWikiUpdate(const CommandEnv& env, const WikiUpdateOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = DeadlineScope::Open(env, kWikiBudget);
  if (!scope) return scope.error();
  // Made an object from the start, so that the emptiness test below sees just the fields that were
  // added.
  OrderedJson body = OrderedJson::object();
  // A given title is sent even if empty, unlike in create, where an empty title is refused.
  if (opts.Title) body["title"] = *opts.Title;
  auto content = resolveWikiContent(env, opts.Content);
  if (!content) return content.error();
  if (content->set) body["content"] = content->text;
  if (opts.Position) body["position"] = *opts.Position;
  if (body.empty()) {
    return NewError("no fields to update; use flags like --title, --content, --content-stdin, "
                    "--content-file, --position");
  }
  Json answer;
  if (Error err = scope->client().PatchJSON(scope->ctx(), wikiPagePath(scope->client(), opts.PageID),
                                            body, &answer)) {
    return Wrap(err, "update wiki page");
  }
  return printWikiWritten(env, opts.Output, answer);
}

Error runWikiDelete(const CommandEnv& env, const WikiDeleteOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = DeadlineScope::Open(env, kWikiBudget);
  if (!scope) return scope.error();
  if (Error err = scope->client().DeleteJSON(scope->ctx(), wikiPagePath(scope->client(), opts.PageID))) {
    return Wrap(err, "delete wiki page");
  }
  if (outputIs(opts.Output, "json")) {
    // The delete call hands back no object to print, so the confirmation is built from the ID the
    // caller gave.
    return PrintJSON(env.Out(), OrderedJson{{"deleted", true}, {"id", opts.PageID}});
  }
  env.Out() << "Wiki page " << opts.PageID << " deleted.\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

// --content, --content-stdin and --content-file, bound into the page's content source.
void bindContentFlags(cmdkit::FlagSet& f, TextSource& content, const char* inlineHelp) {
  // The base has no flag of its own and must match the stem of the three names below.
  content.base = "content";
  f.String(&content.inlineText, "content", "", inlineHelp);
  f.Bool(&content.fromStdin, "content-stdin", false, "Read content from stdin");
  f.String(&content.file, "content-file", "", "Read content from a UTF-8 file");
}

}  // namespace

std::unique_ptr<Command> newWikiListCmd(cmdkit::RunFunc<WikiListOptions> runF) {
  // The flags point into this record and the action shares ownership of it, so the pointers stay
  // valid after this function returns. The other builders below follow the same scheme.
  auto o = std::make_shared<WikiListOptions>();
  auto list = leaf("list", "List wiki pages in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runWikiList(commandEnv(c), *o);
  });
  list->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  list->Flags().Bool(&o->FullID, "full-id", false, "Show full UUIDs in table output");
  return list;
}

std::unique_ptr<Command> newWikiGetCmd(cmdkit::RunFunc<WikiGetOptions> runF) {
  auto o = std::make_shared<WikiGetOptions>();
  auto get = leaf("get <page-id>", "Get wiki page details", 1, [o, runF](Command& c, const Args& args) {
    // The page ID is positional, so it is copied in at run time; the exact count of 1 makes
    // args[0] valid. It is set before runF is tried, so a test sees it.
    o->PageID = args[0];
    return runF ? runF(*o) : runWikiGet(commandEnv(c), *o);
  });
  get->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return get;
}

std::unique_ptr<Command> newWikiCreateCmd(cmdkit::RunFunc<WikiCreateOptions> runF) {
  auto o = std::make_shared<WikiCreateOptions>();
  auto create = leaf("create", "Create a new wiki page", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runWikiCreate(commandEnv(c), *o);
  });
  auto& cf = create->Flags();
  // The run function insists on the title, not the flag set, so a test's runF is called even
  // without one.
  cf.String(&o->Title, "title", "", "Page title (required)");
  bindContentFlags(cf, o->Content, "Page content (inline)");
  cf.String(&o->Parent, "parent", "",
            "Parent node ID (folder or page; folders may only nest under folders/root)");
  cf.Float(&o->Position, "position", 0, "Page position (0 = auto)");
  cf.OutputForm(&o->Output, "json", kOutputHelp);
  return create;
}

std::unique_ptr<Command> newWikiUpdateCmd(cmdkit::RunFunc<WikiUpdateOptions> runF) {
  auto o = std::make_shared<WikiUpdateOptions>();
  auto update = leaf("update <page-id>", "Update a wiki page", 1, [o, runF](Command& c, const Args& args) {
    o->PageID = args[0];
    return runF ? runF(*o) : runWikiUpdate(commandEnv(c), *o);
  });
  auto& uf = update->Flags();
  uf.String(&o->Title, "title", "", "New title");
  bindContentFlags(uf, o->Content, "New content (inline)");
  uf.Float(&o->Position, "position", 0, "New position");
  uf.OutputForm(&o->Output, "json", kOutputHelp);
  return update;
}

std::unique_ptr<Command> newWikiDeleteCmd(cmdkit::RunFunc<WikiDeleteOptions> runF) {
  auto o = std::make_shared<WikiDeleteOptions>();
  auto del = leaf("delete <page-id>", "Delete a wiki page", 1, [o, runF](Command& c, const Args& args) {
    o->PageID = args[0];
    return runF ? runF(*o) : runWikiDelete(commandEnv(c), *o);
  });
  del->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return del;
}

}  // namespace tavix::cmd
