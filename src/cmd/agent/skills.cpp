/*
 * Reads and changes two things attached to an agent: its list of skills and its map of custom
 * environment variables. Each builder binds flags into a shared options record, and the command's
 * closure fills in the agent id and hands the record to a run function, or to `runF` when one is
 * supplied. The run functions get a client, check the options, send the request under the agent's
 * path and print the reply as JSON or as text. Skill changes travel as one `skill_ids` list, while
 * the environment verbs also keep secret values out of their error messages.
 */
#include "cmd/agent/skills.h"

#include <ostream>
#include <set>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "cli/exact_json.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/agent/manage.h"

#include "cmd/agent/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Entries that are not objects are skipped, and a reply that is not an array gives a table with
// headings and no rows.
void printSkillTable(std::ostream& out, const Json& skills) {
  std::vector<std::vector<std::string>> rows;
  if (skills.is_array()) {
    for (const Json& s : skills) {
      if (s.is_object()) rows.push_back({strVal(s, "id"), strVal(s, "name"), strVal(s, "description")});
    }
  }
  PrintTable(out, {"ID", "NAME", "DESCRIPTION"}, rows);
}

// Always a list, also when empty: an empty list clears the assignment.
OrderedJson skillIDsBody(const std::vector<std::string>& ids) {
  // Starting from an explicit array matters: a default-constructed value is null, and with no ids
  // that null would be sent in place of `[]`.
  OrderedJson list = OrderedJson::array();
  for (const auto& id : ids) list.push_back(id);
  return OrderedJson{{"skill_ids", std::move(list)}};
}

// Shared by set and add. JSON output passes the reply through whatever its shape; the shape is
// checked just for the text form, which has to walk it as a list.
Error printAgentSkillsMutationResult(const CommandEnv& env, const AgentSkillsOptions& opts,
                                     const Json& reply) {
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  if (!reply.is_array() && !reply.is_null()) {
    return NewError("decode agent skills response: json: cannot unmarshal " +
                    std::string(reply.is_object() ? "object" : reply.type_name()) +
                    " into a list of skills");
  }
  // True for null as well as for `[]`, which is why null is let through the check above.
  if (reply.empty()) {
    env.Out() << "No skills assigned to agent " << opts.AgentID << "\n";
    return {};
  }
  printSkillTable(env.Out(), reply);
  return {};
}

// The reply's environment map, when it is one.
const Json* customEnvOf(const Json& reply) {
  // The result points into `reply`, so it may be used only while that value lives and is
  // unchanged.
  const Json* e = FindKey(reply, "custom_env");
  return e && e->is_object() ? e : nullptr;
}

}  // namespace

// Trims each id and drops those left blank, keeping order and duplicates: the flag text `a, ,b `
// arrives as `a`, a space and `b `, and leaves as `a` and `b`. Callers test for emptiness after
// this step, since a list of blanks is not empty before it.
std::vector<std::string> cleanSkillIDs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Error runAgentSkillsList(const CommandEnv& env, const AgentSkillsOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  // The deadline object must stay in scope until the request returns, because its destructor
  // cancels the context that the request runs under.
  APIDeadline deadline(env);
  Json skills;
  if (Error err = (*client)->GetJSON(deadline.ctx(), agentPath(opts.AgentID, "/skills"), &skills)) {
    return Wrap(err, "list agent skills");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), skills);
  printSkillTable(env.Out(), skills);
  return {};
}

// Replaces the whole assignment with the given ids, so an empty list is a valid request here,
// unlike in add and remove.
Error runAgentSkillsSet(const CommandEnv& env, const AgentSkillsOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  // Tests whether the flag was given, not whether it holds ids. With `--skill-ids ''` the optional
  // is present but empty, passes this check and sends `{"skill_ids":[]}`.
  if (!opts.SkillIDs) {
    return NewError("--skill-ids is required (comma-separated skill IDs; use --skill-ids '' to clear all)");
  }
  APIDeadline deadline(env);
  Json reply;
  if (Error err = (*client)->PutJSON(deadline.ctx(), agentPath(opts.AgentID, "/skills"),
                                     skillIDsBody(cleanSkillIDs(*opts.SkillIDs)), &reply)) {
    return Wrap(err, "set agent skills");
  }
  return printAgentSkillsMutationResult(env, opts, reply);
}

// Sends just the new ids and does not read the current assignment first, so leaving out ids
// already assigned is up to the server.
Error runAgentSkillsAdd(const CommandEnv& env, const AgentSkillsOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  if (!opts.SkillIDs) return NewError("--skill-ids is required (comma-separated skill IDs)");
  std::vector<std::string> ids = cleanSkillIDs(*opts.SkillIDs);
  // Checked after cleaning, so a value such as `' , '` is refused here rather than sent as an
  // empty list.
  if (ids.empty()) return NewError("--skill-ids must include at least one skill ID");
  APIDeadline deadline(env);
  Json reply;
  if (Error err = (*client)->PostJSON(deadline.ctx(), agentPath(opts.AgentID, "/skills/add"),
                                      skillIDsBody(ids), &reply)) {
    return Wrap(err, "add agent skills");
  }
  return printAgentSkillsMutationResult(env, opts, reply);
}

// Works out the remaining list on the client: it fetches the current skills, leaves out the named
// ones and puts the rest back. With s1, s2, s3 assigned and s2, s9 named, s1 and s3 are sent; s9
// matches nothing and raises no error.
Error runAgentSkillsRemove(const CommandEnv& env, const AgentSkillsOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  if (!opts.SkillIDs) return NewError("--skill-ids is required (comma-separated skill IDs to remove)");
  std::vector<std::string> cleaned = cleanSkillIDs(*opts.SkillIDs);
  // The set folds repeated ids together and makes the lookup for each assigned skill cheap.
  std::set<std::string> drop(cleaned.begin(), cleaned.end());
  if (drop.empty()) return NewError("--skill-ids must contain at least one non-empty ID");
  // Read and replace back to back, with nothing in between, so the window in which
  // another change to the assignment can be overwritten is one round trip.
  auto [ctx, cancel] = WithTimeout(env.ctx, std::chrono::seconds(15));
  // Cancels the context on every return path below. The read and the write share this one
  // 15-second limit, so the write has whatever time the read left over.
  ScopeExit guard(cancel);
  const std::string path = agentPath(opts.AgentID, "/skills");
  Json current;
  if (Error err = (*client)->GetJSON(ctx, path, &current)) return Wrap(err, "list agent skills");
  std::vector<std::string> keep;
  if (current.is_array()) {
    for (const Json& s : current) {
      if (!s.is_object()) continue;
      std::string id = strVal(s, "id");
      // `keep` follows the order of the server's list. When every assigned skill is named it ends
      // up empty, and the write then clears the assignment.
      if (!drop.count(id)) keep.push_back(id);
    }
  }
  Json reply;
  if (Error err = (*client)->PutJSON(ctx, path, skillIDsBody(keep), &reply)) {
    return Wrap(err, "remove agent skills");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  env.Out() << "Skills removed for agent " << opts.AgentID << "\n";
  return {};
}

// Prints the stored values in full in both output forms; hiding applies to errors alone.
Error runAgentEnvGet(const CommandEnv& env, const AgentEnvOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  Json reply;
  // The answer is the secrets themselves: a failure to read it must not quote it.
  if (Error err = (*client)->SendJSONText(deadline.ctx(), "GET", agentPath(opts.AgentID, "/env"),
                               std::nullopt, &reply, {}, ReplyDetail::Hidden)) {
    return Wrap(err, "get agent env");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  std::vector<std::vector<std::string>> rows;
  // A reply without a `custom_env` object is not an error in table form: the headings are printed
  // with no rows.
  if (const Json* e = customEnvOf(reply)) {
    for (const auto& [k, v] : e->items()) rows.push_back({k, jsonText(v, NumberText::FloatDefault)});
  }
  PrintTable(env.Out(), {"KEY", "VALUE"}, rows);
  return {};
}

Error runAgentEnvSet(const CommandEnv& env, const AgentEnvOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  auto customEnv = resolveCustomEnv(env, opts.CustomEnv);
  // Two layers are checked in turn: first whether resolving the input failed, then whether it
  // yielded a map at all. Only after both may `**customEnv` be read.
  if (!customEnv) return customEnv.error();
  if (!*customEnv) {
    return NewError(
        "specify the new env via --custom-env, --custom-env-stdin, or --custom-env-file (pass '{}' "
        "to clear)");
  }
  APIDeadline deadline(env);
  JSONBody body;
  // Sends a copy, since the original map is needed again below to know which values to scrub from
  // an error.
  body.Set("custom_env", Json(**customEnv));
  Json reply;
  Error err = (*client)->SendJSONText(deadline.ctx(), "PUT", agentPath(opts.AgentID, "/env"),
                           body.Text(), &reply, {}, ReplyDetail::Hidden);
  // An error may repeat parts of what was sent, so the values just submitted are removed from it
  // before it is wrapped and returned. Hiding the reply's detail in the call above covers the
  // other direction.
  if (err) return Wrap(scrubSecrets(err, customEnvSecrets(**customEnv)), "update agent env");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  const Json* e = customEnvOf(reply);
  // The text form gives a count instead of the values. The count comes from the reply, not from
  // the map that was sent, and is 0 when the reply holds no such map.
  env.Out() << "Env updated for agent " << opts.AgentID << " (" << (e ? e->size() : 0)
            << " keys)\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

using SkillsRun = Error (*)(const cli::CommandEnv&, const AgentSkillsOptions&);

// A skills verb; with `idsHelp`, its --skill-ids list (set in the record only when given).
std::unique_ptr<Command> skillsCmd(const char* use, const char* shortDesc, const char* idsHelp,
                                   const char* output, SkillsRun run,
                                   cmdkit::RunFunc<AgentSkillsOptions> runF) {
  // The flags hold raw pointers into these two objects. The closure's shared pointers keep both
  // alive for as long as the command holds the closure, well after this function has returned.
  auto o = std::make_shared<AgentSkillsOptions>();
  auto ids = std::make_shared<std::vector<std::string>>();
  auto c = leaf(use, shortDesc, 1,
                [o, ids, run, runF, withIDs = idsHelp != nullptr](Command& c, const Args& args) {
                  o->AgentID = args[0];
                  // Copies the list only if the flag was used, which lets the run functions tell
                  // an absent flag from an empty one. `withIDs` is tested first because the list
                  // verb never binds this flag.
                  if (withIDs && c.Changed("skill-ids")) o->SkillIDs = *ids;
                  // `commandEnv` is evaluated only on the real path, so a supplied `runF` sees the
                  // parsed record without an environment being built.
                  return runF ? runF(*o) : run(commandEnv(c), *o);
                });
  // Repeated uses add up in `ids`: `--skill-ids a,b --skill-ids c` yields three ids.
  if (idsHelp) bindCSVListFlag(c->Flags(), ids.get(), "skill-ids", idsHelp);
  c->Flags().OutputForm(&o->Output, output, kOutputHelp);
  return c;
}

}  // namespace

// The null help text means no `--skill-ids` flag is bound. This verb defaults to a table, while
// the three that change the assignment default to JSON.
std::unique_ptr<Command> newAgentSkillsListCmd(cmdkit::RunFunc<AgentSkillsOptions> runF) {
  return skillsCmd("list <agent-id>", "List skills assigned to an agent", nullptr, "table",
                   runAgentSkillsList, runF);
}

std::unique_ptr<Command> newAgentSkillsSetCmd(cmdkit::RunFunc<AgentSkillsOptions> runF) {
  return skillsCmd("set <agent-id>", "Set skills for an agent (replaces all current assignments)",
                   "Skill IDs to assign (comma-separated)", "json", runAgentSkillsSet, runF);
}

std::unique_ptr<Command> newAgentSkillsAddCmd(cmdkit::RunFunc<AgentSkillsOptions> runF) {
  return skillsCmd("add <agent-id>",
                   "Add skills to an agent (appends to current assignments, skips "
                   "duplicates)",
                   "Skill IDs to add (comma-separated)", "json", runAgentSkillsAdd, runF);
}

std::unique_ptr<Command> newAgentSkillsRemoveCmd(cmdkit::RunFunc<AgentSkillsOptions> runF) {
  return skillsCmd("remove <agent-id>",
                   "Remove skills from an agent (silently skips IDs not currently "
                   "assigned)",
                   "Skill IDs to remove (comma-separated)", "json", runAgentSkillsRemove, runF);
}

// The children are built without a `runF`, so the group always leads to the real run functions.
std::unique_ptr<Command> newAgentSkillsCmd() {
  auto group = std::make_unique<Command>("skills", "Manage agent skill assignments");
  group->AddCommand(newAgentSkillsListCmd());
  group->AddCommand(newAgentSkillsSetCmd());
  group->AddCommand(newAgentSkillsAddCmd());
  group->AddCommand(newAgentSkillsRemoveCmd());
  return group;
}

std::unique_ptr<Command> newAgentEnvGetCmd(cmdkit::RunFunc<AgentEnvOptions> runF) {
  auto o = std::make_shared<AgentEnvOptions>();
  auto get = leaf("get <agent-id>",
                  "Print an agent's custom_env as a JSON map (workspace owner/admin only; every "
                  "call is recorded)",
                  1, [o, runF](Command& c, const Args& args) {
                    o->AgentID = args[0];
                    return runF ? runF(*o) : runAgentEnvGet(commandEnv(c), *o);
                  });
  get->Flags().OutputForm(&o->Output, "json", "Output format: json or table");
  return get;
}

// Binds the three possible sources of the new map into one `CustomEnv` record and reads none of
// them. Resolving them is left to `runAgentEnvSet`, so a supplied `runF` receives the flags as
// typed, with stdin and the file untouched.
std::unique_ptr<Command> newAgentEnvSetCmd(cmdkit::RunFunc<AgentEnvOptions> runF) {
  auto o = std::make_shared<AgentEnvOptions>();
  auto set = leaf("set <agent-id>",
                  "Replace an agent's custom_env (workspace owner/admin only; values equal to **** "
                  "preserve the existing entry)",
                  1, [o, runF](Command& c, const Args& args) {
                    o->AgentID = args[0];
                    return runF ? runF(*o) : runAgentEnvSet(commandEnv(c), *o);
                  });
  auto& f = set->Flags();
  f.String(&o->CustomEnv.inlineText, "custom-env", "",
           std::string("Replacement custom_env as a JSON object, e.g. '{\"KEY\":\"value\"}'. Values "
                       "equal to '****' preserve the existing entry. Treated as secret material — "
                       "values passed on the command line are visible to shell history and 'ps'; "
                       "prefer --custom-env-stdin or --custom-env-file for real secrets. Pass '{}' "
                       "to clear all keys."));
  f.Bool(&o->CustomEnv.fromStdin, "custom-env-stdin", false,
         "Read the replacement custom_env JSON object from stdin. Keeps secrets out of shell "
         "history and 'ps'. Mutually exclusive with --custom-env and --custom-env-file.");
  f.String(&o->CustomEnv.file, "custom-env-file", "",
           "Read the replacement custom_env JSON object from a file path (suggested mode: 0600). "
           "Mutually exclusive with --custom-env and --custom-env-stdin.");
  f.OutputForm(&o->Output, "json", "Output format: json or table");
  return set;
}

std::unique_ptr<Command> newAgentEnvCmd() {
  auto group = std::make_unique<Command>(
      "env", "Read and update an agent's custom environment variables (audited)");
  group->AddCommand(newAgentEnvGetCmd());
  group->AddCommand(newAgentEnvSetCmd());
  return group;
}

}  // namespace tavix::cmd
