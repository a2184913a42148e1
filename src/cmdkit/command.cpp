/*
 * Runs a tree of commands: the argument words are walked down to the deepest matching command,
 * whose flags are then parsed and whose action gets the remaining words. Execute() records the
 * invocation, adds the built-in commands and lets find() pick the target; executeFound() then
 * parses, answers --help and --version, validates and runs. A command may carry a pending build,
 * which materialize() runs once, when its flags or children are first needed. Standard output goes
 * through one buffer that remembers its first write error.
 */
#include "cmdkit/command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "base/quote.h"
#include "base/scope_exit.h"
#include "cmdkit/completion.h"

namespace tavix::cmdkit {

namespace {

// Standard output's buffer: whole writes to the descriptor, retried on EINTR, and the
// errno of the first one that failed kept (the stream itself only knows it went bad).
// On a terminal every line is written as it ends, as the C library does.
class FdOutBuf : public std::streambuf {
 public:
  FdOutBuf(int fd, bool lineByLine) : fd_(fd), lineByLine_(lineByLine) { setp(buf_, buf_ + sizeof buf_); }
  // A pointer rather than a value, so that its holder also sees a failure that happens after the
  // call.
  const int* writeErrno() const { return &errno_; }

 protected:
  // Called when the buffer is full, so it is drained before the character is stored. An eof
  // argument carries no character and only asks for the drain.
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    if (lineByLine_ && ch == '\n' && !drain()) return traits_type::eof();
    return ch;
  }
  // Copies in pieces as large as the free room: 20000 bytes into an empty buffer fill 16384,
  // drain, then leave 3616 waiting. A count below n tells the stream that the write failed.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      if (pptr() == epptr() && !drain()) return done;
      std::streamsize room = epptr() - pptr();
      std::streamsize take = std::min(room, n - done);
      std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
      pbump(static_cast<int>(take));
      done += take;
    }
    // One drain after the whole text is enough, even when it holds several lines.
    if (lineByLine_ && std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr && !drain()) return 0;
    return done;
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes out what is pending, going on after partial writes. The first error sticks: later calls
  // write nothing, drop the buffered bytes and return false, so output never resumes after a gap.
  bool drain() {
    const char* p = pbase();
    const char* end = pptr();
    while (p < end && errno_ == 0) {
      ssize_t n = ::write(fd_, p, static_cast<std::size_t>(end - p));
      if (n > 0) {
        p += n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A write that returns 0 sets no errno, so EIO stands in for it; otherwise the loop would
        // spin without progress.
        errno_ = n < 0 ? errno : EIO;
      }
    }
    setp(buf_, buf_ + sizeof buf_);
    return errno_ == 0;
  }

  int fd_;
  bool lineByLine_;
  int errno_ = 0;
  char buf_[16384];
};

}  // namespace

IOStreams IOStreams::System() {
  IOStreams io;
  // Never destroyed: std::cout is flushed once more at the process's end.
  static auto* const outBuf = new FdOutBuf(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
  std::cout.rdbuf(outBuf);
  io.outWriteErrno = outBuf->writeErrno();
  io.in = &std::cin;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.inFd = STDIN_FILENO;
  io.outFd = STDOUT_FILENO;
  io.errFd = STDERR_FILENO;
  io.inIsTerminal = isatty(STDIN_FILENO) == 1;
  io.outIsTerminal = isatty(STDOUT_FILENO) == 1;
  io.errIsTerminal = isatty(STDERR_FILENO) == 1;
  return io;
}

// Takes ownership of the child. The returned reference survives later insertions, because the
// vector moves only the owning pointers and not the commands. A child whose name equals an
// existing one goes after it.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  Command* raw = child.get();
  // Kept sorted by name, which is the order help lists them in.
  auto pos = std::upper_bound(children_.begin(), children_.end(), raw->Name(),
                              [](const std::string& n, const std::unique_ptr<Command>& c) {
                                return n < c->Name();
                              });
  children_.insert(pos, std::move(child));
  return *raw;
}

void Command::materialize() const {
  if (!pendingBuild_) return;
  // The pending build is cleared before it runs: the build may call FindChild() or LookupFlag() on
  // this command, and those would otherwise start it again without end.
  auto build = std::move(pendingBuild_);
  pendingBuild_ = nullptr;
  auto& self = const_cast<Command&>(*this);  // every command is made non-const, on the heap
  build(self);
  if (const auto& after = self.Root().afterBuild) after(self);
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Names are tried in a full pass before aliases, so an alias of one child can never hide another
// child's real name.
Command* Command::FindChild(std::string_view word) const {
  materialize();
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
  }
  for (const auto& c : children_) {
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

// The first word of the use line: "help [command]" gives "help".
std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  materialize();
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Persistent flags of ancestors count too, as they are accepted here. A use line that already
  // contains "[flags]" is not given a second one.
  bool hasFlags = flags_.HasVisible() || persistentFlags_.HasVisible();
  for (const Command* p = parent_; p && !hasFlags; p = p->parent_) {
    hasFlags = p->persistentFlags_.HasVisible();
  }
  if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailable() const {
  if (hidden || !deprecated.empty() || isHelpCommand_) return false;
  // A pending build counts as available without being run, so listing commands does not build each
  // of them. A group without an action is available only through an available child.
  if (pendingBuild_ || Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(),
                     [](const std::unique_ptr<Command>& c) { return c->IsAvailable(); });
}

std::vector<const Flag*> Command::LocalFlags() const {
  materialize();
  std::vector<const Flag*> out(flags_.Flags().begin(), flags_.Flags().end());
  out.insert(out.end(), persistentFlags_.Flags().begin(), persistentFlags_.Flags().end());
  return out;
}

// The nearest definition wins: the command's own flags, then its persistent flags, then those of
// each ancestor up to the root. Returns null when none has the name.
Flag* Command::LookupFlag(std::string_view name) {
  materialize();
  if (Flag* f = flags_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.Lookup(name)) return f;
  }
  return nullptr;
}

namespace {
[[noreturn]] void undefinedFlag(std::string_view name) {
  std::fprintf(stderr, "no flag --%.*s defined\n", static_cast<int>(name.size()), name.data());
  std::abort();
}
}  // namespace

Flag* Command::GlobalFlag(std::string_view name) {
  Flag* global = Root().persistentFlags_.Lookup(name);
  if (!global) return nullptr;
  // A command may redeclare a global flag under the same name. Its own flag is returned only when
  // marked as standing for the global one; otherwise the root's flag is meant.
  if (Flag* own = flags_.Lookup(name); own && own->standsForGlobal) return own;
  return global;
}

bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

// Reading a flag that is not defined on the command or its ancestors aborts the process instead of
// returning a default, while Changed() merely answers false.
#define TAVIX_FLAG_GETTER(Method, Type, Reader)     \
  Type Command::Method(std::string_view name) {     \
    Flag* f = LookupFlag(name);                     \
    if (!f) undefinedFlag(name);                    \
    return Reader(*f);                              \
  }
TAVIX_FLAG_GETTER(GetString, std::string, FlagString)
TAVIX_FLAG_GETTER(GetBool, bool, FlagBool)
TAVIX_FLAG_GETTER(GetInt, int64_t, FlagInt)
TAVIX_FLAG_GETTER(GetDuration, std::chrono::nanoseconds, FlagDuration)
TAVIX_FLAG_GETTER(GetStrings, std::vector<std::string>, FlagStrings)
#undef TAVIX_FLAG_GETTER

void Command::Help(std::ostream& out) {
  materialize();  // its build may give it its help
  // The nearest helpFunc up the tree is used, but it receives this command, not the one that owns
  // the function. So one function on the root can serve the whole tree.
  for (Command* c = this; c; c = c->parent_) {
    if (c->helpFunc) {
      c->helpFunc(*this, out);
      return;
    }
  }
  out << (longDesc.empty() ? shortDesc : longDesc) << "\n\nUsage:\n  " << UseLine() << "\n";
}

// The invocation is kept on the root alone and only while Execute() runs; Out() and Err() depend
// on it and abort outside a run.
Invocation& Command::Inv() {
  Command& root = Root();
  if (!root.inv_) {
    std::fprintf(stderr, "command used outside a run\n");
    std::abort();
  }
  return *root.inv_;
}

std::ostream& Command::Out() { return *Inv().io.out; }
std::ostream& Command::Err() { return *Inv().io.err; }

// Resolves flags while parsing one command's arguments: its own, then the
// persistent flags of its ancestors.
class CommandResolver : public FlagResolver {
 public:
  explicit CommandResolver(Command& c) : c_(c) {}
  Flag* FindLong(std::string_view name) override { return c_.LookupFlag(name); }
  Flag* FindShort(std::string_view sh) override {
    if (Flag* f = c_.flags_.LookupShorthand(sh)) return f;
    for (Command* c = &c_; c; c = c->parent_) {
      if (Flag* f = c->persistentFlags_.LookupShorthand(sh)) return f;
    }
    return nullptr;
  }

 private:
  Command& c_;
};

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The edit distance between two words (insertions, deletions, substitutions).
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The listed subcommands of `c` whose names are near `word`: at most two edits away,
// or starting with it, letter case aside.
std::vector<std::string> suggestionsFor(const Command& c, std::string_view word) {
  constexpr size_t kMaxDistance = 2;
  const std::string typed = lowered(word);
  std::vector<std::string> out;
  for (const auto& child : c.Commands()) {
    if (!child->IsAvailable()) continue;
    const std::string name = lowered(child->Name());
    // The emptiness check matters because an empty word is a prefix of every name.
    if (editDistance(typed, name) <= kMaxDistance || (!typed.empty() && name.rfind(typed, 0) == 0)) {
      out.push_back(child->Name());
    }
  }
  return out;
}

Error unknownCommandError(const Command& c, const std::string& word) {
  std::string text = "unknown command " + Quote(word) + " for " + Quote(c.CommandPath());
  std::vector<std::string> near = suggestionsFor(c, word);
  if (near.empty() && c.Parent() != nullptr) {
    // A command one level up typed one level too deep ("app auth login" for "app
    // login"): named by its whole path.
    const std::string typed = lowered(word);
    for (const auto& sibling : c.Parent()->Commands()) {
      if (sibling->IsAvailable() && lowered(sibling->Name()) == typed) near.push_back(sibling->CommandPath());
    }
  }
  if (!near.empty()) {
    text += "\n\nDid you mean this?\n";
    for (const std::string& name : near) text += "\t" + name + "\n";
  }
  return NewError(std::move(text));
}

// The positions of the words among args that are not flags or flag values, up to
// "--", judged by the flags that `c` knows. A flag it does not know is taken to
// have a value: it may belong to a subcommand further down ("--limit 5 issue list").
std::vector<size_t> wordPositions(const std::vector<std::string>& args, CommandResolver& flags) {
  std::vector<size_t> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.size() < 2 || s[0] != '-') {
      out.push_back(i);
      continue;
    }
    // The value is inside the word itself, so the next word must not be skipped.
    if (s.find('=') != std::string::npos) continue;
    Flag* f = nullptr;
    if (s[1] == '-') {
      f = flags.FindLong(std::string_view(s).substr(2));
    } else {
      // In a run of shorthands only the last one can take the next word.
      f = flags.FindShort(std::string_view(s).substr(s.size() - 1));
      if (f && s.size() > 2) {
        bool allBoolBefore = true;
        for (size_t k = 1; k + 1 < s.size(); ++k) {
          Flag* g = flags.FindShort(std::string_view(s).substr(k, 1));
          if (!g || !g->value->IsBool()) allBoolBefore = false;
        }
        if (!allBoolBefore) f = nullptr;
      }
    }
    if (!f || !f->value->IsBool()) ++i;  // its value follows
  }
  return out;
}

}  // namespace

// Removes only the matched subcommand words and leaves flags in place for the final parse. For
// "--limit 5 issue list", "issue" and then "list" are taken out and "--limit 5" remains. Positions
// are worked out anew at each level, since a deeper command knows more flags.
Result<Command::Found> Command::find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  // Every command on the way is built before its flags or fields are read.
  while (c->materialize(), !c->disableFlagParsing) {
    CommandResolver resolver(*c);
    std::vector<size_t> words = wordPositions(rest, resolver);
    if (words.empty()) break;
    Command* next = c->FindChild(rest[words[0]]);
    if (!next) {
      // A command with subcommands and nothing to run itself refuses a word that names
      // none of them: showing its help would let a mistyped `daemon stpo` pass as done.
      // Commands with an action of their own receive the word as an argument.
      if (c->HasSubCommands() && !c->Runnable() && !c->args) {
        return Fail(unknownCommandError(*c, rest[words[0]]));
      }
      break;
    }
    rest.erase(rest.begin() + static_cast<long>(words[0]));
    c = next;
  }
  return Found{c, std::move(rest)};
}

void Command::ensureHelpFlag() {
  if (flags_.Lookup("help")) return;
  std::string sh = LookupFlag("h") || flags_.LookupShorthand("h") ? "" : "h";
  flags_.Bool("help", false, "help for " + Name(), sh);
}

// Runs once per command. A child already answering to one of these names, by name or alias, is
// kept and the built-in is not added.
void Command::ensureBuiltins() {
  if (builtinsAdded_) return;
  builtinsAdded_ = true;
  if (version && !flags_.Lookup("version")) {
    flags_.Bool("version", false, "version for " + Name(), LookupFlag("v") ? "" : "v");
  }
  if (!HasSubCommands()) return;
  if (!FindChild("help")) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->longDesc = "Help provides help for any command in the application.\nSimply type " +
                     Name() + " help [path to command] for full details.";
    help->isHelpCommand_ = true;
    help->run = [](Command& self, const std::vector<std::string>& args) -> Error {
      Command& root = self.Root();
      auto found = root.find(args);
      if (!found) {
        std::string topics = "[";
        for (size_t i = 0; i < args.size(); ++i) {
          if (i) topics += " ";
          topics += "`" + args[i] + "`";
        }
        self.Err() << "Unknown help topic " << topics << "]\n";
        root.ensureHelpFlag();
        root.Help(self.Err());
        // The message has been written already, so the error returned carries no text.
        return ErrSilent();
      }
      // The topic itself is never executed here, so its help flag must be added now to appear in
      // the text.
      found->cmd->ensureHelpFlag();
      found->cmd->Help(self.Out());
      return {};
    };
    AddCommand(std::move(help));
  }
  if (!FindChild("completion")) AddCommand(newCompletionCmd(Name(), hideCompletionCommand));
  if (!FindChild("__complete")) AddCommand(newCompleteCmd());
}

// Call it on the root: Inv() looks for the invocation there. The reset clears the pointer on every
// return path, so it cannot outlive the caller's object.
Error Command::Execute(Invocation& inv, const std::vector<std::string>& args) {
  inv_ = &inv;
  ScopeExit reset([this] { inv_ = nullptr; });
  // Must precede find(), or "help" and "completion" would be refused as unknown words.
  ensureBuiltins();
  auto found = find(args);
  if (!found) return found.error();
  return found->cmd->executeFound(std::move(found->args));
}

// The order decides what wins: a parse error comes before --help, and --help before the argument
// check, so help works even when required arguments are absent.
Error Command::executeFound(std::vector<std::string> rawArgs) {
  ensureHelpFlag();
  bool isRoot = parent_ == nullptr;
  std::vector<std::string> positional;
  if (disableFlagParsing) {
    // With flag parsing off, the action receives every word untouched, --help included.
    positional = std::move(rawArgs);
  } else {
    CommandResolver resolver(*this);
    auto parsed = ParseFlags(rawArgs, resolver);
    if (!parsed) return parsed.error();
    positional = std::move(parsed->positional);
    argsLenAtDash_ = parsed->argsLenAtDash;
    if (GetBool("help")) {
      Help(Out());
      return {};
    }
    if (isRoot && version && GetBool("version")) {
      Out() << version();
      return {};
    }
  }
  // A group named without a subcommand shows its help and counts as success.
  if (!Runnable()) {
    Help(Out());
    return {};
  }
  if (!deprecated.empty()) {
    Err() << "Command " << Quote(Name()) << " is deprecated, " << deprecated << "\n";
  }
  if (args) {
    if (Error err = args(*this, positional)) return err;
  }
  return run(*this, positional);
}

const Error& ErrSilent() {
  static const Error silent = NewError("");
  return silent;
}

ArgsValidator NoArgs() {
  return [](Command& c, const std::vector<std::string>& a) -> Error {
    if (!a.empty()) {
      return Errorf("unknown command {} for {}", Quote(a[0]), Quote(c.CommandPath()));
    }
    return {};
  };
}

// Not the same as leaving the validator unset: find() refuses an unknown word under a group
// without an action only when no validator is set.
ArgsValidator ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> Error { return {}; };
}

ArgsValidator ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& a) -> Error {
    if (static_cast<int>(a.size()) != n) {
      return Errorf("accepts {} arg(s), received {}", n, a.size());
    }
    return {};
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& a) -> Error {
    if (static_cast<int>(a.size()) < n) {
      return Errorf("requires at least {} arg(s), only received {}", n, a.size());
    }
    return {};
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& a) -> Error {
    if (static_cast<int>(a.size()) > n) {
      return Errorf("accepts at most {} arg(s), received {}", n, a.size());
    }
    return {};
  };
}

// Both bounds are included: RangeArgs(1, 2) accepts one or two words, and three give "accepts
// between 1 and 2 arg(s), received 3".
ArgsValidator RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& a) -> Error {
    int k = static_cast<int>(a.size());
    if (k < min || k > max) {
      return Errorf("accepts between {} and {} arg(s), received {}", min, max, k);
    }
    return {};
  };
}

}  // namespace tavix::cmdkit
