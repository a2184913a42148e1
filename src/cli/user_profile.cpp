/*
 * Reads or changes the signed-in user's account at /api/me and prints the user object the server
 * sends back, as JSON or as an aligned table. An update settles its text and its flag conflicts
 * before it opens a RequestScope, so a usage error returns ahead of the PATCH; both commands then
 * end in the same printing step.
 */
#include "cli/user_profile.h"

#include <ostream>

#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/request_scope.h"

namespace tavix::cli {
namespace {

std::string strVal(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

Error printUser(const CommandEnv& env, const std::string& output, const Json& user) {
  if (outputIs(output, "json")) return PrintJSON(env.Out(), user);
  printUserProfileTable(env.Out(), user);
  return {};
}

}  // namespace

void printUserProfileTable(std::ostream& out, const Json& user) {
  std::string description = strVal(user, "profile_description");
  // Only the table shows this placeholder; JSON output keeps the value as the server sent it.
  if (description.empty()) description = "(not set)";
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
  auto text = resolveTextFlag(env, opts.Description, opts.AllowExternalFile);
  if (!text) return text.error();
  // The text is resolved before this test because text->set stands for the stdin and file sources
  // too, not just the inline flag.
  if (opts.Clear && text->set) {
    return NewError("--clear cannot be combined with --description / --description-stdin / --description-file");
  }
  // DescriptionGiven lets an explicitly empty --description through even when text->set is false.
  // The body then carries an empty profile_description, which is also what --clear sends.
  if (!opts.Clear && !text->set && !opts.DescriptionGiven) {
    return NewError("nothing to update; pass --description, --description-stdin, --description-file, or --clear");
  }
  OrderedJson body = {{"profile_description", opts.Clear ? std::string() : text->text}};
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json user;
  if (Error err = scope->client().PatchJSON(scope->ctx(), "/api/me", body, &user)) {
    return Wrap(err, "update user profile");
  }
  return printUser(env, opts.Output, user);
}

}  // namespace tavix::cli
