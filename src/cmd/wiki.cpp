/*
 * Adds five verbs for wiki pages to a command group. Each action reads its flags by name into an
 * options record and leaves the work to the matching run function. Create and update share helpers
 * that declare the content flags and collect them again, so those flag names live in two places
 * here.
 */
#include "cmd/wiki.h"

#include "cli/wiki_pages.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Collects all three flags without judging them; whether several were given at once is left to the
// run function.
cli::TextSource wikiContentSource(Command& c) {
  cli::TextSource s;
  s.base = "content";
  s.inlineText = c.GetString("content");
  s.fromStdin = c.GetBool("content-stdin");
  s.file = c.GetString("content-file");
  return s;
}

// An absent flag must differ from `--position 0`, though both would read as 0: the first gives
// nullopt, the second 0.0.
std::optional<double> givenPosition(Command& c) {
  if (!c.Changed("position")) return std::nullopt;
  // Dereferenced without a test because Changed has just reported the flag as given.
  return cmdkit::FlagFloat(*c.LookupFlag("position"));
}

void addContentFlags(cmdkit::FlagSet& f, const char* inlineHelp) {
  f.String("content", "", inlineHelp);
  f.Bool("content-stdin", false, "Read content from stdin");
  f.String("content-file", "", "Read content from a UTF-8 file");
}

}  // namespace

void addWikiCommands(cmdkit::Command& wiki) {
  auto list = leaf("list", "List wiki pages in the workspace", -1, [](Command& c, const Args&) {
    return cli::runWikiList(commandEnv(c), {c.GetString("output"), c.GetBool("full-id")});
  });
  list->Flags().String("output", "table", kOutputHelp);
  list->Flags().Bool("full-id", false, "Show full UUIDs in table output");

  auto get = leaf("get <page-id>", "Get wiki page details", 1, [](Command& c, const Args& args) {
    // args[0] exists because the leaf was built with an exact count of 1; the same holds for
    // update and delete.
    return cli::runWikiGet(commandEnv(c), {args[0], c.GetString("output")});
  });
  get->Flags().String("output", "json", kOutputHelp);

  auto create = leaf("create", "Create a new wiki page", -1, [](Command& c, const Args&) {
    cli::WikiCreateOptions o;
    o.Title = c.GetString("title");
    o.Content = wikiContentSource(c);
    o.Parent = c.GetString("parent");
    o.Position = givenPosition(c);
    o.Output = c.GetString("output");
    return cli::runWikiCreate(commandEnv(c), o);
  });
  auto& cf = create->Flags();
  cf.String("title", "", "Page title (required)");
  addContentFlags(cf, "Page content (inline)");
  cf.String("parent", "", "Parent node ID (folder or page; folders may only nest under folders/root)");
  cf.Float("position", 0, "Page position (0 = auto)");
  cf.String("output", "json", kOutputHelp);

  // Unlike create, update declares no parent flag, and so reads none.
  auto update = leaf("update <page-id>", "Update a wiki page", 1, [](Command& c, const Args& args) {
    cli::WikiUpdateOptions o;
    o.PageID = args[0];
    o.Title = givenString(c, "title");
    o.Content = wikiContentSource(c);
    o.Position = givenPosition(c);
    o.Output = c.GetString("output");
    return cli::runWikiUpdate(commandEnv(c), o);
  });
  auto& uf = update->Flags();
  uf.String("title", "", "New title");
  addContentFlags(uf, "New content (inline)");
  uf.Float("position", 0, "New position");
  uf.String("output", "json", kOutputHelp);

  auto del = leaf("delete <page-id>", "Delete a wiki page", 1, [](Command& c, const Args& args) {
    return cli::runWikiDelete(commandEnv(c), {args[0], c.GetString("output")});
  });
  del->Flags().String("output", "json", kOutputHelp);

  wiki.AddCommand(std::move(list));
  wiki.AddCommand(std::move(get));
  wiki.AddCommand(std::move(create));
  wiki.AddCommand(std::move(update));
  wiki.AddCommand(std::move(del));
}

}  // namespace tavix::cmd
