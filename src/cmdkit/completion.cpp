#include "cmdkit/completion.h"

#include <ostream>
#include <set>

namespace tavix::cmdkit {
namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string bashScript(const std::string& p) {
  return "# bash completion for " + p + "\n_" + p + "_complete() {\n"
         "  local IFS=$'\\n'\n"
         "  COMPREPLY=( $(" + p + " __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null) )\n"
         "}\n"
         "complete -o default -F _" + p + "_complete " + p + "\n";
}

std::string zshScript(const std::string& p) {
  return "#compdef " + p + "\n_" + p + "_complete() {\n"
         "  local -a candidates\n"
         "  candidates=(\"${(@f)$(" + p + " __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\")\n"
         "  compadd -a candidates\n"
         "}\n"
         "compdef _" + p + "_complete " + p + "\n";
}

std::string fishScript(const std::string& p) {
  return "# fish completion for " + p + "\ncomplete -c " + p + " -f -a '(" + p +
         " __complete (commandline -opc)[2..-1] (commandline -ct))'\n";
}

}  // namespace

std::unique_ptr<Command> newCompletionCmd(const std::string& program, bool hidden) {
  auto c = std::make_unique<Command>("completion", "Generate the autocompletion script for the "
                                                   "specified shell");
  c->hidden = hidden;
  struct Shell {
    const char* name;
    std::string (*script)(const std::string&);
  };
  for (Shell sh : {Shell{"bash", bashScript}, Shell{"zsh", zshScript}, Shell{"fish", fishScript}}) {
    auto s = std::make_unique<Command>(sh.name, std::string("Generate the autocompletion script "
                                                            "for ") + sh.name);
    s->args = NoArgs();
    s->run = [program, sh](Command& self, const std::vector<std::string>&) -> Error {
      self.Out() << sh.script(program);
      return {};
    };
    c->AddCommand(std::move(s));
  }
  return c;
}

std::unique_ptr<Command> newCompleteCmd() {
  auto c = std::make_unique<Command>("__complete", "Request completion candidates");
  c->hidden = true;
  c->disableFlagParsing = true;
  c->run = [](Command& self, const std::vector<std::string>& words) -> Error {
    std::string partial = words.empty() ? "" : words.back();
    Command* at = &self.Root();
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--") return {};
      if (!words[i].empty() && words[i][0] == '-') continue;
      if (Command* next = at->FindChild(words[i])) at = next;
    }
    if (startsWith(partial, "-")) {
      std::vector<const Flag*> flags = at->LocalFlags();
      for (Command* p = at->Parent(); p; p = p->Parent()) {
        for (const Flag* f : p->PersistentFlags().Flags()) flags.push_back(f);
      }
      // A command's own flag may take the place of an inherited one of the same name
      // (setup self-host --server-url): each name is offered once.
      std::set<std::string> offered;
      for (const Flag* f : flags) {
        std::string name = "--" + f->name;
        if (!f->hidden && startsWith(name, partial) && offered.insert(name).second) self.Out() << name << "\n";
      }
      return {};
    }
    for (const auto& child : at->Commands()) {
      if (child->IsAvailable() && startsWith(child->Name(), partial)) {
        self.Out() << child->Name() << "\n";
      }
    }
    return {};
  };
  return c;
}

}  // namespace tavix::cmdkit
