/*
 * Shows and changes the signed-in user's profile through `/api/me`. Each verb keeps its options in
 * one shared record: the flags are bound to its fields, and the action passes it to the run
 * function or to a test's replacement. The update settles its text and checks for flag conflicts
 * before it opens a request scope. Both runs send one request and print the user object from the
 * answer, so an update displays what the server returned and not what was sent.
 */
#include "cmd/user/profile.h"

#include <ostream>

#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"

#include "cmd/bootstrap.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Any output value other than json gets the table; the value is not checked here.
Error printUser(const CommandEnv& env, const std::string& output, const Json& user) {
  if (outputIs(output, "json")) return PrintJSON(env.Out(), user);
  printUserProfileTable(env.Out(), user);
  return {};
}

}  // namespace

void printUserProfileTable(std::ostream& out, const Json& user) {
  std::string description = strVal(user, "profile_description");
  if (description.empty()) description = "(not set)";
  // Each line is a tab-separated label and value. AlignColumns lines up the second column over the
  // text it is given, so the four lines go in as one string.
  out << AlignColumns("ID\t" + strVal(user, "id") + "\n" + "NAME\t" + strVal(user, "name") + "\n" +
                      "EMAIL\t" + strVal(user, "email") + "\n" + "PROFILE DESCRIPTION\t" + description +
                      "\n");
}

Error runUserProfileGet(const CommandEnv& env, const UserProfileGetOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json user;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/me", &user)) return Wrap(err, "get user profile");
  return printUser(env, opts.Output, user);
}

Error runUserProfileUpdate(const CommandEnv& env, const UserProfileUpdateOptions& opts) {
  // Resolved first, so a bad path or conflicting sources end the command before a request is made.
  auto text = resolveTextFlag(env, opts.Description, opts.AllowExternalFile);
  if (!text) return text.error();
  if (opts.Clear && text->set) {
    return NewError("--clear cannot be combined with --description / --description-stdin / --description-file");
  }
  // With `--description ""` there may be no text set, yet DescriptionGiven is true, so the update
  // goes on and sends an empty description. Without that field the call would look the same as one
  // with no flags at all.
  if (!opts.Clear && !text->set && !opts.DescriptionGiven) {
    return NewError("nothing to update; pass --description, --description-stdin, --description-file, or --clear");
  }
  // Clearing is done by sending an empty string; the key is present in every update.
  OrderedJson body = {{"profile_description", opts.Clear ? std::string() : text->text}};
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json user;
  if (Error err = scope->client().PatchJSON(scope->ctx(), "/api/me", body, &user)) {
    return Wrap(err, "update user profile");
  }
  return printUser(env, opts.Output, user);
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

constexpr const char* kProfileLong =
    "Manage the personal profile that agents see when they pick up a task on your behalf. The "
    "description is injected into the agent brief under `## Requesting User`, so use it to share "
    "role, stack, and collaboration preferences.";

constexpr const char* kUpdateLong =
    "Set the personal profile description that gets injected into agent briefs as `## Requesting "
    "User`. Pass an empty value to clear it.\n\n"
    "Pick the input mode that preserves your content:\n"
    "  --description \"...\"          inline (decodes \\n / \\t escapes)\n"
    "  --description-stdin           pipe a HEREDOC (preserves verbatim)\n"
    "  --description-file <path>     read a UTF-8 file (Windows-safe)\n";

}  // namespace

std::unique_ptr<Command> newUserProfileGetCmd(cmdkit::RunFunc<UserProfileGetOptions> runF) {
  // The flags hold pointers into this record, so it must outlive the function; the shared_ptr
  // captured by the action keeps it alive as long as that action exists.
  auto o = std::make_shared<UserProfileGetOptions>();
  auto get = leaf("get", "Show your current user profile", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runUserProfileGet(commandEnv(c), *o);
  });
  get->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return get;
}

std::unique_ptr<Command> newUserProfileUpdateCmd(cmdkit::RunFunc<UserProfileUpdateOptions> runF) {
  auto o = std::make_shared<UserProfileUpdateOptions>();
  // Set here because no flag fills it; the flag names below use the same stem.
  o->Description.base = "description";
  auto update = leaf("update", "Update your user profile (currently: profile description)", -1,
                     [o, runF](Command& c, const Args&) {
                       // Taken at run time because it depends on whether the flag was on the
                       // command line, not on its value. It is set before runF is tried, so a test
                       // sees it too.
                       o->DescriptionGiven = c.Changed("description");
                       return runF ? runF(*o) : runUserProfileUpdate(commandEnv(c), *o);
                     });
  update->longDesc = kUpdateLong;
  auto& f = update->Flags();
  f.String(&o->Description.inlineText, "description", "",
           "New profile description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to "
           "preserve literal backslashes)");
  f.Bool(&o->Description.fromStdin, "description-stdin", false,
         "Read description from stdin (preserves multi-line content verbatim)");
  f.String(&o->Description.file, "description-file", "",
           "Read description from a UTF-8 file (preserves multi-line content verbatim; use this on "
           "Windows when stdin piping mangles non-ASCII bytes). The path must be inside the current "
           "working directory unless --allow-external-file is set.");
  f.Bool(&o->AllowExternalFile, "allow-external-file", false,
         "Allow --description-file to read a path outside the current working directory. Off by "
         "default so a stale temp file from another run/environment can't be picked up (PEL-4252).");
  f.Bool(&o->Clear, "clear", false, "Clear the profile description (equivalent to --description \"\")");
  f.OutputForm(&o->Output, "table", kOutputHelp);
  return update;
}

std::unique_ptr<Command> newUserProfileCmd() {
  auto profile = std::make_unique<Command>("profile", "Get or update your personal profile");
  profile->longDesc = kProfileLong;
  // Called without a runF, so both verbs get the real run functions.
  profile->AddCommand(newUserProfileGetCmd());
  profile->AddCommand(newUserProfileUpdateCmd());
  return profile;
}

}  // namespace tavix::cmd
