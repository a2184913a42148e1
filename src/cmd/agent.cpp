/*
 * Builds the tree of agent commands. Each factory makes a command, adds its flags and gives it a
 * handler that copies the parsed arguments and flags into an options struct and passes that to a
 * cli::run function, whose error it returns. Two kinds of flag are defined here, Int32Value and
 * CSVListValue; a handler gets at their contents by looking the flag up by name and casting its
 * value, so the name, the registration and the reader have to agree. addAgentCommands puts the
 * finished commands on the group.
 */
#include "cmd/agent.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/quote.h"
#include "cli/agent_commands.h"
#include "cli/agent_skills.h"
#include "cmd/command_env.h"
#include "cmd/help.h"
#include "cmd/issue_common.h"
#include "cmdkit/flags.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// A middle piece of help text: it follows a sentence that has no full stop yet and breaks off
// after "prefer ", so the caller must go on with the flags to use instead.
constexpr const char* kSecretNote =
    " — never logged by the CLI, but values passed on the command line are visible to shell "
    "history and 'ps'; prefer ";

// A flag that holds a 32-bit signed integer; a value outside that range is refused
// as the framework refuses any other unreadable value.
class Int32Value : public cmdkit::FlagValue {
 public:
  // Takes the value object out of an integer flag made in a scratch FlagSet, so text is read by
  // the framework's own integer rules. The scratch set ends with the constructor; the moved
  // pointer keeps the parser alive.
  explicit Int32Value(int64_t v) : v_(v) {
    cmdkit::FlagSet scratch;
    parser_ = std::move(scratch.Int("n", v, "").value);
  }
  Error Set(std::string_view text) override {
    if (Error err = parser_->Set(text)) return err;
    // The number comes from parser_'s own text and not from the user's, so stoll sees what the
    // parser made of the input.
    long long n = std::stoll(parser_->String());
    // 2147483647 passes and 2147483648 is refused. The return comes before v_ is written, so a
    // refused value leaves the earlier one in place.
    if (n < INT32_MIN || n > INT32_MAX) return NewError("out of range");
    v_ = n;
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string TypeName() const override { return "int32"; }
  bool IsZero() const override { return v_ == 0; }
  // Public so that givenInt32 can read it after its cast. Set keeps it within 32 bits; a default
  // handed to the constructor must already be in that range.
  int64_t v_;

 private:
  std::unique_ptr<cmdkit::FlagValue> parser_;
};

// Fills in the Flag by hand because its value is a class of our own. defValue is taken from the
// fresh value, before a Set can change it: a default of 6 gives "6" with defIsZero false, a
// default of 0 gives "0" with defIsZero true.
void int32Flag(cmdkit::FlagSet& f, const char* name, int64_t def, const char* usage) {
  auto flag = std::make_unique<cmdkit::Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->value = std::make_unique<Int32Value>(def);
  flag->defValue = flag->value->String();
  flag->defIsZero = def == 0;
  f.Add(std::move(flag));
}

// The name must have been registered with int32Flag. The static_cast is not checked at run time,
// so another kind of value behind the name would be undefined behaviour.
std::optional<long long> givenInt32(Command& c, const char* name) {
  if (!c.Changed(name)) return std::nullopt;
  return static_cast<Int32Value&>(*c.Flags().Lookup(name)->value).v_;
}

// A repeatable flag of comma-separated values in CSV notation: a value in double
// quotes may hold commas ("" stands for one quote); each use adds its values.
class CSVListValue : public cmdkit::FlagValue {
 public:
  // Collects the fields of this one use in a local list and appends them to v_ at the very end, so
  // a parse error in a later field leaves the flag as it was. The text a,"b,c" adds two values, a
  // and b,c; empty text adds none.
  Error Set(std::string_view text) override {
    std::vector<std::string> fields;
    if (!text.empty()) {
      std::string field;
      std::size_t i = 0;
      // Each round reads the field that starts at i and leaves i on the comma after it or at the
      // end of the text. For a,b the first round moves i from 0 to 1, the comma step makes it 2,
      // and the second round ends at 3, the size.
      for (;;) {
        field.clear();
        // A quote opens a quoted value just when it is the field's first character. Blanks are not
        // skipped, so in a, "b" the second field starts with a space and ends in the bare-quote
        // error.
        if (i < text.size() && text[i] == '"') {
          std::size_t j = i + 1;
          // Runs to the first quote that is not doubled: "a""b" yields a"b. Reaching the end of
          // the text means that the quote was never closed.
          for (;; ++j) {
            if (j >= text.size()) return NewError("parse error: extraneous or missing \" in quoted-field");
            if (text[j] != '"') {
              field += text[j];
            } else if (j + 1 < text.size() && text[j + 1] == '"') {
              field += '"';
              // Steps onto the second quote of the pair; the loop's own ++j then moves past it, so
              // it is not mistaken for the closing one.
              ++j;
            } else {
              break;
            }
          }
          i = j + 1;
          // After the closing quote there may be a comma or the end of the text and nothing else,
          // so "a"b is refused.
          if (i < text.size() && text[i] != ',') {
            return NewError("parse error: extraneous or missing \" in quoted-field");
          }
        } else {
          std::size_t comma = text.find(',', i);
          std::string_view part = text.substr(i, comma == std::string_view::npos ? text.npos : comma - i);
          if (part.find('"') != std::string_view::npos) {
            return NewError("parse error: bare \" in non-quoted-field");
          }
          field = part;
          i = comma == std::string_view::npos ? text.size() : comma;
        }
        fields.push_back(field);
        if (i >= text.size()) break;
        ++i;  // the comma
        // A comma at the very end stands for one more, empty value: a, gives a and an empty
        // string.
        if (i == text.size()) {
          fields.emplace_back();
          break;
        }
      }
    }
    v_.insert(v_.end(), fields.begin(), fields.end());
    return {};
  }
  // This text does not follow v_; code that needs the values reads v_ itself.
  std::string String() const override { return "[]"; }
  std::string TypeName() const override { return "strings"; }
  bool IsZero() const override { return v_.empty(); }
  // Public for the cast in skillsCmd. Values stay in the order given, across repeated uses of the
  // flag, and duplicates are kept.
  std::vector<std::string> v_;
};

// Records all three ways of giving the input without choosing between them and without reading
// stdin or the file, so a clash is still visible in the result. The command must have registered
// base, base-stdin and base-file, through secretFlags or by hand as env set does.
cli::SecretInput secretInput(Command& c, const std::string& base) {
  cli::SecretInput in;
  in.inlineText = givenString(c, base.c_str());
  in.fromStdin = c.GetBool(base + "-stdin");
  in.file = givenString(c, (base + "-file").c_str());
  return in;
}

// The argument what is joined directly to the word JSON, so it must be empty or begin with a
// space: " object" gives "Read the --custom-env JSON object from stdin".
void secretFlags(cmdkit::FlagSet& f, const std::string& base, const std::string& inlineHelp,
                 const std::string& what) {
  f.String(base, "", inlineHelp);
  f.Bool(base + "-stdin", false,
         "Read the --" + base + " JSON" + what + " from stdin. Keeps secrets out of shell history "
         "and 'ps'. Mutually exclusive with --" + base + " and --" + base + "-file.");
  f.String(base + "-file", "",
           "Read the --" + base + " JSON" + what + " from a file path (suggested mode: 0600). "
           "Mutually exclusive with --" + base + " and --" + base + "-stdin.");
}

// get, archive, restore, tasks: one id and --output.
std::unique_ptr<Command> refCmd(const char* use, const char* shortDesc, const char* output,
                                Error (*run)(const cli::CommandEnv&, const cli::AgentRefOptions&)) {
  // run is a plain function pointer and is captured by value, because the handler is called long
  // after this function has returned. args[0] is read without a size check, so the one positional
  // argument must be there by then.
  auto c = leaf(use, shortDesc, 1, [run](Command& c, const Args& args) {
    return run(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", output, kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAgentListCmd() {
  auto c = leaf("list", "List agents in the workspace", -1, [](Command& c, const Args&) {
    // The options are filled by position, output first and include-archived second, so this order
    // has to follow the fields of the struct.
    return cli::runAgentList(commandEnv(c), {c.GetString("output"), c.GetBool("include-archived")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("include-archived", false, "Include archived agents");
  return c;
}

// Shared by create and update. It begins with a space to follow a lead-in and ends with one,
// because each caller adds its own sentence on what an empty value does.
const char* const kThinkingHelp =
    " (e.g. Claude: low|medium|high|xhigh|max; Codex values come from the "
    "runtime model catalog). The set is runtime/model-specific; malformed values are rejected "
    "server-side and the daemon validates the exact model/level pair. ";
// Starts in mid-sentence: create puts "Custom " before it and update "New custom ". That lead-in
// is made a std::string, since two C strings cannot be joined with +.
const char* const kCustomArgsHelp =
    "CLI arguments as JSON array. For model selection prefer --model; some providers (codex "
    "app-server, openclaw) reject --model in custom_args.";

// Name, runtime id, description and instructions are read with GetString, so one that was left out
// arrives as an empty string. The handler does not test the flags marked as required; it passes on
// what it has.
std::unique_ptr<Command> newAgentCreateCmd() {
  auto c = leaf("create", "Create a new agent", -1, [](Command& c, const Args&) {
    cli::AgentCreateOptions o;
    o.Name = c.GetString("name");
    o.RuntimeID = c.GetString("runtime-id");
    o.Description = c.GetString("description");
    o.Instructions = c.GetString("instructions");
    o.RuntimeConfig = givenString(c, "runtime-config");
    o.CustomArgs = givenString(c, "custom-args");
    o.CustomEnv = secretInput(c, "custom-env");
    o.McpConfig = secretInput(c, "mcp-config");
    o.Model = givenString(c, "model");
    o.ThinkingLevel = givenString(c, "thinking-level");
    o.Visibility = givenString(c, "visibility");
    o.MaxConcurrentTasks = givenInt32(c, "max-concurrent-tasks");
    o.Output = c.GetString("output");
    return cli::runAgentCreate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("name", "", "Agent name (required)");
  f.String("description", "", "Agent description");
  f.String("instructions", "", "Agent instructions");
  f.String("runtime-id", "", "Runtime ID (required)");
  f.String("runtime-config", "", "Runtime config as JSON string");
  f.String("model", "",
           "Model identifier (e.g. claude-sonnet-4-6, openai/gpt-4o). Prefer this over passing "
           "--model in --custom-args.");
  f.String("thinking-level", "",
           std::string("Reasoning/effort level for the agent's runtime") + kThinkingHelp +
               "Empty = runtime default.");
  f.String("custom-args", "", std::string("Custom ") + kCustomArgsHelp);
  secretFlags(f, "custom-env",
              std::string("Custom environment variables as JSON object, e.g. '{\"KEY\":\"value\"}'. "
                          "Treated as secret material") +
                  kSecretNote +
                  "--custom-env-stdin or --custom-env-file for real secrets. Pass '{}' to set an "
                  "empty map.",
              " object");
  secretFlags(f, "mcp-config",
              std::string("MCP server configuration as a JSON object, e.g. "
                          "'{\"mcpServers\":{\"shortcut\":{...}}}'. Treated as secret material (MCP "
                          "entries often carry API tokens)") +
                  kSecretNote + "--mcp-config-stdin or --mcp-config-file for real secrets.",
              " object");
  f.String("visibility", "private", "Visibility: private or workspace");
  // The 6 serves the help text and the flag's starting value. When the flag is not used,
  // givenInt32 yields nullopt, so runAgentCreate is not told 6.
  int32Flag(f, "max-concurrent-tasks", 6, "Maximum concurrent tasks");
  f.String("output", "json", kOutputHelp);
  return c;
}

// Unlike create, this reads the name, description, instructions and runtime id with givenString
// too, so that a field the user did not mention can be told from one set to a new value. There is
// no flag for the custom environment here; env set replaces that.
std::unique_ptr<Command> newAgentUpdateCmd() {
  auto c = leaf("update <id>", "Update an agent", 1, [](Command& c, const Args& args) {
    cli::AgentUpdateOptions o;
    o.ID = args[0];
    o.Name = givenString(c, "name");
    o.Description = givenString(c, "description");
    o.Instructions = givenString(c, "instructions");
    o.RuntimeID = givenString(c, "runtime-id");
    o.RuntimeConfig = givenString(c, "runtime-config");
    o.CustomArgs = givenString(c, "custom-args");
    o.Model = givenString(c, "model");
    o.ThinkingLevel = givenString(c, "thinking-level");
    o.Visibility = givenString(c, "visibility");
    o.Status = givenString(c, "status");
    o.MaxConcurrentTasks = givenInt32(c, "max-concurrent-tasks");
    o.McpConfig = secretInput(c, "mcp-config");
    o.Output = c.GetString("output");
    return cli::runAgentUpdate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("name", "", "New name");
  f.String("description", "", "New description");
  f.String("instructions", "", "New instructions");
  f.String("runtime-id", "", "New runtime ID");
  f.String("runtime-config", "", "New runtime config as JSON string");
  f.String("model", "",
           "New model identifier. Pass an empty string to clear and fall back to the runtime "
           "default.");
  f.String("thinking-level", "",
           std::string("New reasoning/effort level for the agent's runtime") + kThinkingHelp +
               "Pass an empty string to clear and fall back to the runtime default.");
  f.String("custom-args", "", std::string("New custom ") + kCustomArgsHelp);
  // The last argument is empty, so the help reads "Read the --mcp-config JSON from stdin" without
  // the word object, as null is a valid input here as well.
  secretFlags(f, "mcp-config",
              std::string("New MCP server configuration as a JSON object, e.g. "
                          "'{\"mcpServers\":{...}}'. Pass 'null' to clear. Treated as secret "
                          "material") +
                  kSecretNote + "--mcp-config-stdin or --mcp-config-file for real secrets.",
              "");
  f.String("visibility", "", "New visibility: private or workspace");
  f.String("status", "", "New status");
  // The default 0 does not reach runAgentUpdate, as an unused flag gives nullopt; a 0 typed by the
  // user is passed on as 0.
  int32Flag(f, "max-concurrent-tasks", 0, "New max concurrent tasks");
  f.String("output", "json", kOutputHelp);
  return c;
}

// The handler makes no check of --file itself: when left out, it reaches runAgentAvatar as an
// empty string.
std::unique_ptr<Command> newAgentAvatarCmd() {
  auto c = leaf("avatar <id>", "Upload an avatar image for an agent", 1,
                [](Command& c, const Args& args) {
                  return cli::runAgentAvatar(commandEnv(c),
                                             {args[0], c.GetString("file"), c.GetString("output")});
                });
  c->Flags().String("file", "", "Path to the avatar image file (required)");
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

// ---- skills and env ----

using SkillsRun = Error (*)(const cli::CommandEnv&, const cli::AgentSkillsOptions&);

// A null idsHelp marks a command that takes no ids: --skill-ids is then not added. The handler
// captures that choice as withIDs, which keeps it from looking up a flag that does not exist.
std::unique_ptr<Command> skillsCmd(const char* use, const char* shortDesc, const char* idsHelp,
                                   const char* output, SkillsRun run) {
  auto c = leaf(use, shortDesc, 1, [run, withIDs = idsHelp != nullptr](Command& c, const Args& args) {
    cli::AgentSkillsOptions o;
    o.AgentID = args[0];
    // SkillIDs keeps its initial state unless the flag was used; --skill-ids "" assigns an empty
    // list. The cast holds because the flag is added further down in this same function as a
    // CSVListValue.
    if (withIDs && c.Changed("skill-ids")) {
      o.SkillIDs = static_cast<CSVListValue&>(*c.Flags().Lookup("skill-ids")->value).v_;
    }
    o.Output = c.GetString("output");
    return run(commandEnv(c), o);
  });
  if (idsHelp) {
    auto flag = std::make_unique<cmdkit::Flag>();
    flag->name = "skill-ids";
    flag->usage = idsHelp;
    flag->value = std::make_unique<CSVListValue>();
    flag->defValue = "[]";
    c->Flags().Add(std::move(flag));
  }
  c->Flags().String("output", output, kOutputHelp);
  return c;
}

// The group gets no handler here, so the work is done by its subcommands. They share skillsCmd and
// differ in the run function, the default output and whether ids are taken.
std::unique_ptr<Command> newAgentSkillsCmd() {
  auto group = std::make_unique<Command>("skills", "Manage agent skill assignments");
  group->AddCommand(skillsCmd("list <agent-id>", "List skills assigned to an agent", nullptr,
                              "table", cli::runAgentSkillsList));
  group->AddCommand(skillsCmd("set <agent-id>",
                              "Set skills for an agent (replaces all current assignments)",
                              "Skill IDs to assign (comma-separated)", "json", cli::runAgentSkillsSet));
  group->AddCommand(skillsCmd("add <agent-id>",
                              "Add skills to an agent (appends to current assignments, skips "
                              "duplicates)",
                              "Skill IDs to add (comma-separated)", "json", cli::runAgentSkillsAdd));
  group->AddCommand(skillsCmd("remove <agent-id>",
                              "Remove skills from an agent (silently skips IDs not currently "
                              "assigned)",
                              "Skill IDs to remove (comma-separated)", "json",
                              cli::runAgentSkillsRemove));
  return group;
}

std::unique_ptr<Command> newAgentEnvCmd() {
  auto group = std::make_unique<Command>(
      "env", "Read and update an agent's custom environment variables (audited)");
  auto get = leaf("get <agent-id>",
                  "Print an agent's custom_env as a JSON map (workspace owner/admin only; every "
                  "call is recorded)",
                  1, [](Command& c, const Args& args) {
                    cli::AgentEnvOptions o;
                    o.AgentID = args[0];
                    o.Output = c.GetString("output");
                    return cli::runAgentEnvGet(commandEnv(c), o);
                  });
  get->Flags().String("output", "json", "Output format: json or table");
  auto set = leaf("set <agent-id>",
                  "Replace an agent's custom_env (workspace owner/admin only; values equal to **** "
                  "preserve the existing entry)",
                  1, [](Command& c, const Args& args) {
                    cli::AgentEnvOptions o;
                    o.AgentID = args[0];
                    o.CustomEnv = secretInput(c, "custom-env");
                    o.Output = c.GetString("output");
                    return cli::runAgentEnvSet(commandEnv(c), o);
                  });
  auto& f = set->Flags();
  // These three flags are written out because their wording differs from that of secretFlags.
  // Their names must still be custom-env with the endings -stdin and -file, since secretInput
  // builds those names when it reads them.
  f.String("custom-env", "",
           std::string("Replacement custom_env as a JSON object, e.g. '{\"KEY\":\"value\"}'. Values "
                       "equal to '****' preserve the existing entry. Treated as secret material — "
                       "values passed on the command line are visible to shell history and 'ps'; "
                       "prefer --custom-env-stdin or --custom-env-file for real secrets. Pass '{}' "
                       "to clear all keys."));
  f.Bool("custom-env-stdin", false,
         "Read the replacement custom_env JSON object from stdin. Keeps secrets out of shell "
         "history and 'ps'. Mutually exclusive with --custom-env and --custom-env-file.");
  f.String("custom-env-file", "",
           "Read the replacement custom_env JSON object from a file path (suggested mode: 0600). "
           "Mutually exclusive with --custom-env and --custom-env-stdin.");
  f.String("output", "json", "Output format: json or table");
  // Ownership of both commands passes to the group here, so their flags are added before this
  // point and get and set are not used after it.
  group->AddCommand(std::move(get));
  group->AddCommand(std::move(set));
  return group;
}

}  // namespace

// The verbs that need just an id and --output come from refCmd and differ in the function they
// run; tasks prints a table by default, the other three JSON.
void addAgentCommands(Command& agent) {
  agent.AddCommand(newAgentListCmd());
  agent.AddCommand(refCmd("get <id>", "Get agent details", "json", cli::runAgentGet));
  agent.AddCommand(newAgentCreateCmd());
  agent.AddCommand(newAgentUpdateCmd());
  agent.AddCommand(refCmd("archive <id>", "Archive an agent", "json", cli::runAgentArchive));
  agent.AddCommand(refCmd("restore <id>", "Restore an archived agent", "json", cli::runAgentRestore));
  agent.AddCommand(refCmd("tasks <id>", "List tasks for an agent", "table", cli::runAgentTasks));
  agent.AddCommand(newAgentAvatarCmd());
  agent.AddCommand(newAgentSkillsCmd());
  agent.AddCommand(newAgentEnvCmd());
}

}  // namespace tavix::cmd
