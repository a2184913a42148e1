#include "cmdkit/completion.h"

#include <ostream>
#include <set>
#include <string_view>

namespace tavix::cmdkit {
namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The line `__complete` ends its answer with when the word being completed is a path:
// the scripts then complete file names there (and only there).
constexpr const char* kFilesDirective = ":files";

std::string bashScript(const std::string& p) {
  // With no candidates bash falls back to file names (-o default).
  return "# bash completion for " + p + "\n_" + p + "_complete() {\n"
         "  local IFS=$'\\n'\n"
         "  COMPREPLY=( $(" + p + " __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null | grep -v '^:') )\n"
         "}\n"
         "complete -o default -F _" + p + "_complete " + p + "\n";
}

// Autoloaded from a file in $fpath, the file's body is the completion function itself
// and completes at once (the first Tab of a shell included); sourced, it registers the
// function.
std::string zshScript(const std::string& p) {
  return "#compdef " + p + "\n_" + p + "() {\n"
         "  local -a candidates\n"
         "  candidates=(\"${(@f)$(" + p + " __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\")\n"
         "  if (( ${candidates[(Ie)" + kFilesDirective + "]} )); then\n"
         "    _files\n"
         "  else\n"
         "    compadd -a candidates\n"
         "  fi\n"
         "}\n"
         "if [[ \"${funcstack[1]}\" == _" + p + " ]]; then\n"
         "  _" + p + " \"$@\"\n"
         "else\n"
         "  compdef _" + p + " " + p + "\n"
         "fi\n";
}

std::string fishScript(const std::string& p) {
  return "# fish completion for " + p + "\nfunction __" + p + "_complete\n"
         "  set -l out (" + p + " __complete (commandline -opc)[2..-1] (commandline -ct))\n"
         "  if contains -- " + kFilesDirective + " $out\n"
         "    __fish_complete_path (commandline -ct)\n"
         "  else\n"
         "    printf '%s\\n' $out\n"
         "  end\n"
         "end\n"
         "complete -c " + p + " -f -a '(__" + p + "_complete)'\n";
}

// Whether a flag's value is a path, by its name: --file, --config, --cwd, --attachment
// and the names that end in -file, -dir, -path or -root.
bool flagTakesPath(std::string_view name) {
  for (std::string_view exact : {"file", "config", "cwd", "attachment", "dir", "path"}) {
    if (name == exact) return true;
  }
  for (std::string_view end : {"-file", "-dir", "-path", "-root"}) {
    if (name.size() > end.size() && name.substr(name.size() - end.size()) == end) return true;
  }
  return false;
}

// Whether a command's arguments are paths, by the placeholders of its use line:
// <path>, <file>, <dir> or one ending in -path, -file or -dir (<provider-dir>).
bool argumentsArePaths(const Command& c) {
  const std::string& use = c.use;
  for (std::size_t open = use.find_first_of("<["); open != std::string::npos; open = use.find_first_of("<[", open + 1)) {
    std::size_t close = use.find_first_of(">]", open);
    if (close == std::string::npos) break;
    std::string_view word = std::string_view(use).substr(open + 1, close - open - 1);
    if (word.size() >= 3 && word.substr(word.size() - 3) == "...") word.remove_suffix(3);
    for (std::string_view name : {"path", "file", "dir"}) {
      if (word == name) return true;
      if (word.size() > name.size() && word[word.size() - name.size() - 1] == '-' &&
          word.substr(word.size() - name.size()) == name) {
        return true;
      }
    }
  }
  return false;
}

const Flag* findFlagForCompletion(Command& at, std::string_view name) {
  for (const Flag* f : at.LocalFlags()) {
    if (f->name == name) return f;
  }
  for (Command* c = at.Parent(); c; c = c->Parent()) {
    for (const Flag* f : c->PersistentFlags().Flags()) {
      if (f->name == name) return f;
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Command> newCompletionCmd(const std::string& program, bool hidden) {
  auto c = std::make_unique<Command>("completion <shell>", "Generate the autocompletion script for the "
                                                           "specified shell");
  c->hidden = hidden;
  // Its own page: the shells it knows and how each takes the script (the program's
  // page would show here otherwise, with none of its commands).
  c->helpFunc = [program](Command& self, std::ostream& out) {
    if (self.Parent() && self.Parent()->Name() == "completion") {
      out << self.shortDesc << "\n\nUSAGE\n  " << self.UseLine() << "\n";
      return;
    }
    out << self.shortDesc << "\n\nUSAGE\n  " << program << " completion <shell>\n\nSHELLS\n";
    for (const auto& shell : self.Commands()) {
      out << "  " << shell->Name() << ":" << std::string(6 - shell->Name().size(), ' ') << shell->shortDesc << "\n";
    }
    out << "\nEXAMPLES\n"
        << "  $ source <(" << program << " completion bash)\n"
        << "  $ " << program << " completion zsh > \"${fpath[1]}/_" << program << "\"\n"
        << "  $ " << program << " completion fish > ~/.config/fish/completions/" << program << ".fish\n";
  };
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
    // The value of a flag that takes a path, or an argument that is one: file names.
    const std::string prev = words.size() >= 2 ? words[words.size() - 2] : "";
    if (startsWith(prev, "--") && prev.find('=') == std::string::npos) {
      if (const Flag* f = findFlagForCompletion(*at, std::string_view(prev).substr(2))) {
        if (flagTakesPath(f->name)) {
          self.Out() << kFilesDirective << "\n";
          return {};
        }
      }
    }
    if (!startsWith(partial, "-") && !at->HasSubCommands() && argumentsArePaths(*at)) {
      self.Out() << kFilesDirective << "\n";
      return {};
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
