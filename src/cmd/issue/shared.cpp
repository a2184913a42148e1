#include "cmd/issue/shared.h"

namespace tavix::cmd {

void bindDescriptionFlags(cmdkit::FlagSet& f, cli::TextSource& description,
                          bool& allowExternalFile, const std::string& title,
                          const std::string& noun, const std::string& staleWhat) {
  f.String(&description.inlineText, "description", "",
           title + " (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve "
                   "literal backslashes)");
  f.Bool(&description.fromStdin, "description-stdin", false,
         "Read " + noun + " from stdin (preserves multi-line content verbatim)");
  f.String(&description.file, "description-file", "",
           "Read " + noun +
               " from a UTF-8 file (preserves multi-line content verbatim; use this on Windows "
               "when stdin piping mangles non-ASCII bytes). The path must be inside the current "
               "working directory unless --allow-external-file is set.");
  f.Bool(&allowExternalFile, "allow-external-file", false,
         "Allow --description-file / --attachment to read a path outside the current working "
         "directory. Off by default so a stale " +
             staleWhat + " from another run/environment can't be picked up (PEL-4252).");
}

Error exactlyOneOf(cmdkit::Command& c, const std::vector<std::string>& names) {
  std::vector<std::string> given;
  for (const auto& n : names) {
    if (c.Changed(n)) given.push_back("--" + n);
  }
  if (given.size() == 1) return {};
  std::string all;
  for (const auto& n : names) all += (all.empty() ? "--" : ", --") + n;
  if (given.empty()) return Errorf("one of {} is required", all);
  std::string some;
  for (const auto& g : given) some += (some.empty() ? "" : ", ") + g;
  return Errorf("only one of {} may be given (got {})", all, some);
}

}  // namespace tavix::cmd
