/*
 * Builds two command trees: the verbs that manage property definitions and the verbs that manage
 * property values on one issue. A builder makes a leaf with its usage, help and argument count,
 * then declares flags on it. When the command runs, its callback reads the flags and positional
 * arguments, packs them into the options of a cli::run function and returns that function's Error.
 * Flags are looked up by name at run time, so a name used in a callback has to match the one
 * declared below it.
 */
#include "cmd/property.h"

#include "cli/property_definition.h"
#include "cli/property_value.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

std::unique_ptr<Command> newPropertyListCmd() {
  auto c = leaf("list", "List property definitions", 0, [](Command& c, const Args&) {
    // The braces fill the options by position, output first and include-archived second, so this
    // order has to follow the member order of the options type.
    return cli::runPropertyList(commandEnv(c), {c.GetString("output"), c.GetBool("include-archived")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("include-archived", false, "Include archived properties");
  return c;
}

std::unique_ptr<Command> newPropertyGetCmd() {
  auto c = leaf("get <id-or-name>", "Show one property definition", 1, [](Command& c, const Args& args) {
    // args[0] is read without a size check; it relies on the argument count of 1 passed to leaf.
    return cli::runPropertyGet(commandEnv(c), {args[0], c.GetString("output")});
  });
  // The default here is json, while the other verbs in these trees default to table.
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newPropertyCreateCmd() {
  auto c = leaf("create", "Create a property definition (workspace owner/admin only)", 0,
                [](Command& c, const Args&) {
                  cli::PropertyCreateOptions o;
                  // An omitted --name or --type arrives as an empty string, the default declared
                  // below, and is passed on like that; this callback does not reject it.
                  o.Name = c.GetString("name");
                  o.Type = c.GetString("type");
                  o.Description = c.GetString("description");
                  o.Icon = c.GetString("icon");
                  // The strings go on as typed: "Critical:#ef4444" is still one string here, not
                  // yet split into name and color.
                  o.Options = c.GetStrings("option");
                  o.Output = c.GetString("output");
                  return cli::runPropertyCreate(commandEnv(c), o);
                });
  c->longDesc =
      "Create a property definition. Types: text, number, select, multi_select,\n"
      "date, checkbox, url. Select types take repeatable --option flags:\n"
      "  tavix property create --name Severity --type select \\\n"
      "      --option \"Critical:#ef4444\" --option \"Major:#f59e0b\" --option \"Minor:#6b7280\"\n"
      "The \":#rrggbb\" color suffix is optional.";
  // Bound by reference so that the declarations land in the command's own flag set; a plain auto
  // would declare them on a copy.
  auto& f = c->Flags();
  f.String("output", "table", kOutputHelp);
  f.String("name", "", "Property name (required)");
  f.String("type", "",
           "Property type: text, number, select, multi_select, date, checkbox, url (required)");
  f.String("description", "", "Property description");
  f.String("icon", "", "Property icon key from the Web picker (for example, flag, tag, or shield)");
  f.StringArray("option", {},
                "Select option as \"Name\" or \"Name:#rrggbb\" (repeatable; select types only)");
  return c;
}

std::unique_ptr<Command> newPropertyUpdateCmd() {
  auto c = leaf("update <id-or-name>", "Update a property definition (owner/admin only; type is immutable)",
                1, [](Command& c, const Args& args) {
                  cli::PropertyUpdateOptions o;
                  o.Ref = args[0];
                  // An omitted flag must stay distinct from one given as empty, because --icon ""
                  // means clear the icon. GetString would yield "" in both cases, hence
                  // givenString for these three.
                  o.Name = givenString(c, "name");
                  o.Description = givenString(c, "description");
                  o.Icon = givenString(c, "icon");
                  // Assigned only when --option was given, so that an update such as --name Impact
                  // does not look like a request to replace the option list.
                  if (c.Changed("option")) o.Options = c.GetStrings("option");
                  o.Output = c.GetString("output");
                  return cli::runPropertyUpdate(commandEnv(c), o);
                });
  c->longDesc =
      "Update a property definition. --option flags REPLACE the full option list;\n"
      "existing options are matched by name so their ids (and issue values) survive.";
  auto& f = c->Flags();
  f.String("output", "table", kOutputHelp);
  f.String("name", "", "New property name");
  f.String("description", "", "New property description");
  f.String("icon", "", "New property icon key from the Web picker; pass an empty value to clear");
  f.StringArray("option", {}, "Replacement option list as \"Name\" or \"Name:#rrggbb\" (repeatable)");
  return c;
}

std::unique_ptr<Command> makePropertyArchiveCmd(const char* use, const char* shortDesc, bool archived) {
  // One builder serves both directions. The flag is captured by value because the callback runs
  // after this function has returned, when a reference to the parameter would dangle.
  auto c = leaf(use, shortDesc, 1, [archived](Command& c, const Args& args) {
    return cli::runPropertyArchive(commandEnv(c), {args[0], c.GetString("output")}, archived);
  });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

}  // namespace

// Each leaf is handed over as a unique_ptr, so the caller's command owns it afterwards.
void addPropertyCommands(cmdkit::Command& property) {
  property.AddCommand(newPropertyListCmd());
  property.AddCommand(newPropertyGetCmd());
  property.AddCommand(newPropertyCreateCmd());
  property.AddCommand(newPropertyUpdateCmd());
  // The last argument is the state to set: true archives here, false restores in the next call.
  property.AddCommand(makePropertyArchiveCmd(
      "archive <id-or-name>", "Archive a property definition (hidden from pickers; values preserved)",
      true));
  property.AddCommand(makePropertyArchiveCmd("unarchive <id-or-name>",
                                             "Restore an archived property definition", false));
}

// The caller owns the returned group and has to attach it to a parent itself, unlike
// addPropertyCommands, which fills a command that already exists.
std::unique_ptr<cmdkit::Command> newIssuePropertyCmd() {
  auto group = std::make_unique<Command>("property", "Manage custom property values on an issue");

  auto list = leaf("list <issue-id>", "List custom property values set on an issue", 1,
                   [](Command& c, const Args& args) {
                     return cli::runIssuePropertyList(commandEnv(c), {args[0], c.GetString("output")});
                   });
  list->Flags().String("output", "table", kOutputHelp);

  auto set = leaf("set <issue-id>", "Set a custom property value on an issue", 1,
                  [](Command& c, const Args& args) {
                    cli::IssuePropertySetOptions o;
                    o.IssueRef = args[0];
                    o.Name = c.GetString("name");
                    // The value stays raw text whatever the property's type: "3.5" is not parsed
                    // and "iOS,Android" is not split here.
                    o.Value = c.GetString("value");
                    // Tells an empty value from a missing one: --value "" gives Value "" with
                    // ValueGiven true, while leaving the flag out gives Value "" with ValueGiven
                    // false.
                    o.ValueGiven = c.Changed("value");
                    o.Output = c.GetString("output");
                    return cli::runIssuePropertySet(commandEnv(c), o);
                  });
  set->longDesc =
      "Set a custom property value. The property is addressed by --name\n"
      "(case-insensitive) or UUID. Value forms by type:\n"
      "  select        --value Staging            (option name or id)\n"
      "  multi_select  --value \"iOS,Android\"      (comma-separated option names or ids)\n"
      "  checkbox      --value true|false\n"
      "  number        --value 3.5\n"
      "  date          --value 2026-07-13\n"
      "  text / url    --value \"any string\"";
  set->Flags().String("output", "table", kOutputHelp);
  set->Flags().String("name", "", "Property name or UUID (required)");
  set->Flags().String("value", "", "Property value (required; see --help for per-type forms)");

  auto unset = leaf("unset <issue-id>", "Remove a custom property value from an issue", 1,
                    [](Command& c, const Args& args) {
                      // Filled by position: issue, then property name, then output format.
                      cli::IssuePropertyUnsetOptions o{args[0], c.GetString("name"), c.GetString("output")};
                      return cli::runIssuePropertyUnset(commandEnv(c), o);
                    });
  unset->Flags().String("output", "table", kOutputHelp);
  unset->Flags().String("name", "", "Property name or UUID (required)");

  // The moves come last because they leave list, set and unset null; a flag declared through them
  // after this point would dereference a null pointer.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(set));
  group->AddCommand(std::move(unset));
  return group;
}

}  // namespace tavix::cmd
