/*
 * Builds the help texts, the silent errors and a few argument helpers for the command tree.
 * `initHelp` gives the root its own help and its groups, then two mutually recursive functions
 * walk the built subcommands and choose a group or a leaf layout for each. The layouts share one
 * list formatter, which leaves out unavailable commands. Code that has already printed its message
 * can return the silent error, bare or with an exit code, and `isSilent` recognises both forms.
 */
#include "cmd/help.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/strings.h"
#include "cli/errors.h"
#include "cmd/bootstrap.h"

namespace tavix::cmd {
namespace {

constexpr std::string_view kLearnMore =
    "  Use `tavix <command> <subcommand> --help` for more information about a command.\n";
constexpr std::string_view kInherited = "INHERITED FLAGS\n  --help   Show help for command\n";

// The pointers are borrowed from the parent, which keeps ownership; use them only while its
// command list stands unchanged.
std::vector<const cmdkit::Command*> children(const cmdkit::Command& c) {
  std::vector<const cmdkit::Command*> out;
  for (const auto& child : c.Commands()) out.push_back(child.get());
  return out;
}

// Hidden flags do not count, so a command with no others gets no empty FLAGS heading.
bool hasOwnFlags(const cmdkit::Command& c) {
  for (const cmdkit::Flag* f : c.LocalFlags()) {
    if (!f->hidden) return true;
  }
  return false;
}

std::string ownFlagUsages(const cmdkit::Command& c) { return cmdkit::FlagUsages(c.LocalFlags()); }

void rootHelp(cmdkit::Command& root, std::ostream& out) {
  out << "Work seamlessly with Tavix from the command line.\n"
         "\nUSAGE\n  tavix <command> <subcommand> [flags]\n";
  auto cmds = children(root);
  // Sections follow the order in which the groups were added; a command whose group id matches
  // none of them is absent from the root help.
  for (const cmdkit::Group& g : root.Root().Groups()) {
    out << "\n" << g.title << "\n" << formatCommandList(commandsInGroup(cmds, g.id));
  }
  out << "\nFLAGS\n" << ownFlagUsages(root) << "\nEXAMPLES\n"
      << "  $ tavix login\n"
         "  $ tavix issue list --output json\n"
         "  $ tavix daemon start\n"
         "  $ tavix --config ~/.tavix/instances/local/config.json daemon start\n"
         "  $ tavix agent list --output json\n";
  out << "\nENVIRONMENT VARIABLES\n"
         "  TAVIX_SERVER_URL    Override the default server URL\n"
         "  TAVIX_WORKSPACE_ID  Set the active workspace\n"
         "\nLEARN MORE\n"
      << kLearnMore;
}

void groupHelp(cmdkit::Command& c, std::ostream& out) {
  out << (c.longDesc.empty() ? c.shortDesc : c.longDesc) << "\n\nUSAGE\n  " << c.CommandPath() << " <command> [flags]\n"
      << "\nCOMMANDS\n" << formatCommandList(children(c));
  if (hasOwnFlags(c)) out << "\n\nFLAGS\n" << ownFlagUsages(c);
  out << "\n" << kInherited;
  if (!c.example.empty()) out << "\nEXAMPLES\n" << c.example << "\n";
  out << "\nLEARN MORE\n  Use `" << c.CommandPath() << " <command> --help` for more information "
      << "about a command.\n";
}

void leafHelp(cmdkit::Command& c, std::ostream& out) {
  out << (c.longDesc.empty() ? c.shortDesc : c.longDesc) << "\n\nUSAGE\n  " << c.UseLine();
  if (hasOwnFlags(c)) out << "\n\nFLAGS\n" << ownFlagUsages(c);
  out << "\n" << kInherited;
  if (!c.example.empty()) out << "\nEXAMPLES\n" << c.example << "\n";
  out << "\nLEARN MORE\n" << kLearnMore;
}

}  // namespace

const Error& errSilent() { return cmdkit::ErrSilent(); }

Error silentExit(int code) { return cli::WithExitCode(code, errSilent()); }

// Looks through a single exit-code wrapper, the shape `silentExit` makes; a silent error wrapped
// more deeply is not recognised.
bool isSilent(const Error& err) {
  if (err == errSilent()) return true;
  const auto* fixed = dynamic_cast<const cli::ExitCodeError*>(err.get());
  return fixed && fixed->Err == errSilent();
}

void initHelp(cmdkit::Command& root) {
  // Set here because the walk below starts at the children and does not touch the root.
  root.helpFunc = rootHelp;
  root.hideCompletionCommand = true;
  root.Groups().push_back({"core", "CORE COMMANDS"});
  root.Groups().push_back({"runtime", "RUNTIME COMMANDS"});
  root.Groups().push_back({"additional", "ADDITIONAL COMMANDS"});
  applyTemplates(root);
}

void applyTemplates(cmdkit::Command& cmd) {
  // Children are kept sorted by name as they are added.
  for (const auto& child : cmd.Commands()) {
    if (child->Built()) applyTemplatesFrom(*child);  // else when it is built
  }
}

void applyTemplatesFrom(cmdkit::Command& cmd) {
  // The layout is chosen at this call, so subcommands must be attached before it; a command that
  // gains its first one later would keep the leaf layout.
  cmd.helpFunc = cmd.HasSubCommands() ? cmdkit::HelpFunc(groupHelp) : leafHelp;
  applyTemplates(cmd);
}

// Pads to the longest available name: with `issue` (5) and `workspace` (9), the first gets 9 - 5 +
// 2 = 6 spaces after its colon and the second 2. Both loops must skip the same commands, as a name
// more than two characters longer than `width` would wrap the unsigned subtraction.
std::string formatCommandList(const std::vector<const cmdkit::Command*>& commands) {
  size_t width = 0;
  for (const auto* c : commands) {
    if (c->IsAvailable()) width = std::max(width, c->Name().size());
  }
  std::string out;
  for (const auto* c : commands) {
    if (!c->IsAvailable()) continue;
    std::string name = c->Name();
    out += "  " + name + ":";
    out.append(width - name.size() + 2, ' ');
    out += c->shortDesc + "\n";
  }
  return out;
}

std::vector<const cmdkit::Command*> commandsInGroup(
    const std::vector<const cmdkit::Command*>& commands, std::string_view groupID) {
  std::vector<const cmdkit::Command*> out;
  for (const auto* c : commands) {
    if (c->groupID == groupID && c->IsAvailable()) out.push_back(c);
  }
  return out;
}

// The validator holds its own copy of `n`. On a mismatch it prints the message itself and returns
// the silent error, which marks the failure as already reported.
cmdkit::ArgsValidator exactArgs(int n) {
  return [n](cmdkit::Command& c, const std::vector<std::string>& args) -> Error {
    int k = static_cast<int>(args.size());
    if (k == n) return {};
    if (n == 1) {
      c.Err() << "Error: accepts 1 arg, received " << k << "\n\n";
    } else {
      c.Err() << "Error: accepts " << n << " args, received " << k << "\n\n";
    }
    // The help is part of the error: on standard error, so a pipe never receives it.
    c.Help(c.Err());
    return errSilent();
  };
}

// The result is a trimmed copy: `{"", "  ", " a "}` gives "a". An empty list, or one of blanks
// alone, gives an empty string.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace tavix::cmd
