// The command tree: commands with use lines, summaries, aliases, groups, local and
// inherited flags, argument validators and actions, and the execution of one
// command line against it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "cmdkit/flags.h"

namespace tavix::cmdkit {

// The three standard streams of a run, injected so that tests capture them.
struct IOStreams {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The descriptors behind the streams, or -1 when they are not real files.
  int inFd = -1, outFd = -1, errFd = -1;
  bool inIsTerminal = false, outIsTerminal = false, errIsTerminal = false;
  // When `out` is the process's standard output: the errno of its first failed write
  // (0 while none failed), so the entry can say why output was lost. Null otherwise.
  const int* outWriteErrno = nullptr;

  // The process's own stdin, stdout and stderr. Standard output is written through a
  // buffer of its own that keeps the first write error (line by line on a terminal).
  static IOStreams System();
};

// Everything an action reads from the outside world: streams, environment, the
// working directory and how the program was invoked. Applications derive from it to
// add their own services; actions reach it through Command::Inv().
struct Invocation {
  virtual ~Invocation() = default;
  IOStreams io;
  Env env;
  Context ctx = Context::Background();
  std::string workDir;  // the working directory at start
  std::string argv0;    // the path the program was started by
};

class Command;
using Action = std::function<Error(Command&, const std::vector<std::string>&)>;
using ArgsValidator = std::function<Error(Command&, const std::vector<std::string>&)>;
using HelpFunc = std::function<void(Command&, std::ostream&)>;

// A verb's run as its constructor takes it: what runs on the verb's options record once
// the command line has been read into it. A test passes one to check the flag parsing
// without a server; empty, the verb runs its own.
template <class Options>
using RunFunc = std::function<Error(Options&)>;

struct Group {
  std::string id;
  std::string title;
};

class Command {
 public:
  Command() = default;
  explicit Command(std::string use, std::string shortDesc = "") : use(std::move(use)),
                                                                  shortDesc(std::move(shortDesc)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The use line: the name, then argument words ("get <id>").
  std::string use;
  std::vector<std::string> aliases;
  std::string shortDesc;
  std::string longDesc;
  std::string example;
  std::string groupID;
  bool hidden = false;
  std::string deprecated;  // non-empty: the command still runs but is not listed
  bool disableFlagParsing = false;
  Action run;              // empty: invoking the command shows its help
  ArgsValidator args;      // empty: any number of positional arguments
  // Root only: what --version prints, computed when asked for.
  std::function<std::string()> version;
  // Root only: keeps the built-in `completion` command out of help (it still runs).
  bool hideCompletionCommand = false;

  Command& AddCommand(std::unique_ptr<Command> child);
  // Children sorted by name.
  const std::vector<std::unique_ptr<Command>>& Commands() const {
    materialize();
    return children_;
  }
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasSubCommands() const {
    materialize();
    return !children_.empty();
  }
  Command* FindChild(std::string_view nameOrAlias) const;

  // Leaves the rest of this command (its subcommands, flags, action) to `build`, run on
  // it the first time anything asks for them, so that a command line builds only the
  // part of the tree it reaches. Until then the command has only its use line, aliases,
  // summary, group, hidden and deprecated marks, and counts as available: give it a
  // build that adds something to run. Once built, the root's afterBuild sees it. The
  // tree is not shared between threads, and neither is a build.
  void BuildLater(std::function<void(Command&)> build) { pendingBuild_ = std::move(build); }
  bool Built() const { return !pendingBuild_; }
  // Root only: runs on every command built later, right after its build.
  std::function<void(Command&)> afterBuild;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  bool Runnable() const {
    materialize();
    return static_cast<bool>(run);
  }
  // Neither hidden nor deprecated nor the built-in help command, and either
  // runnable or with an available subcommand (or not built yet).
  bool IsAvailable() const;
  bool IsHelpCommand() const { return isHelpCommand_; }

  FlagSet& Flags() {
    materialize();
    return flags_;
  }
  FlagSet& PersistentFlags() {
    materialize();
    return persistentFlags_;
  }
  // The flags defined on this command (its local and its persistent ones).
  std::vector<const Flag*> LocalFlags() const;
  // A flag visible to this command: its own, then persistent flags up the tree.
  Flag* LookupFlag(std::string_view name);
  // The root's persistent flag of this name, through which the program reads its
  // global settings: a command's own flag of the same name is its own and is not
  // consulted, unless it is marked to stand for the global one. Null when the root
  // has no such flag.
  Flag* GlobalFlag(std::string_view name);
  // Whether the flag was given on the command line (even with an empty value).
  bool Changed(std::string_view name);
  std::string GetString(std::string_view name);
  bool GetBool(std::string_view name);
  int64_t GetInt(std::string_view name);
  std::chrono::nanoseconds GetDuration(std::string_view name);
  std::vector<std::string> GetStrings(std::string_view name);
  // Where "--" stood among the positional arguments of this run, or -1.
  int ArgsLenAtDash() const { return argsLenAtDash_; }

  // Help groups (root).
  std::vector<Group>& Groups() { return groups_; }
  HelpFunc helpFunc;  // empty: the parent's
  void Help(std::ostream& out);

  // The current run's invocation (valid inside an action).
  Invocation& Inv();
  std::ostream& Out();
  std::ostream& Err();

  // Runs one command line (the arguments after the program name) on this root.
  Error Execute(Invocation& inv, const std::vector<std::string>& args);

 private:
  friend class CommandResolver;
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
  };
  Result<Found> find(const std::vector<std::string>& args);
  Error executeFound(std::vector<std::string> args);
  void ensureHelpFlag();
  void ensureBuiltins();
  // Runs the build BuildLater left, once. Building is part of reading the tree, so
  // const readers build too.
  void materialize() const;

  mutable std::function<void(Command&)> pendingBuild_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<Group> groups_;
  Invocation* inv_ = nullptr;
  int argsLenAtDash_ = -1;
  bool isHelpCommand_ = false;
  bool builtinsAdded_ = false;
};

// The error of a step that has already printed what went wrong: the program prints
// nothing more for it and exits with status 1. Compared by identity.
const Error& ErrSilent();

// The framework's own validators; their failures are ordinary errors.
ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
ArgsValidator ExactArgs(int n);
ArgsValidator MinimumNArgs(int n);
ArgsValidator MaximumNArgs(int n);
ArgsValidator RangeArgs(int min, int max);

}  // namespace tavix::cmdkit
