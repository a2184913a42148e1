/*
 * Builds leaf commands, and can wrap an action in a check that stops it from running while
 * required flags are absent.
 */
#include "cmd/verb.h"

#include "cmd/help.h"

namespace tavix::cmd {

using Args = std::vector<std::string>;
using cmdkit::Command;

std::unique_ptr<Command> leaf(const char* use, const char* shortDesc, int exactCount,
                              cmdkit::Action action) {
  auto c = std::make_unique<Command>(use, shortDesc);
  // A negative count leaves args untouched, so no count check is set here.
  if (exactCount >= 0) c->args = exactArgs(exactCount);
  c->run = std::move(action);
  return c;
}

std::unique_ptr<Command> requiredLeaf(const char* use, const char* shortDesc, int exactCount,
                                      std::vector<std::string> required, cmdkit::Action action) {
  // Both are moved into the closure because it runs after this function has returned.
  return leaf(use, shortDesc, exactCount,
              [required = std::move(required), action = std::move(action)](
                  Command& c, const Args& args) -> Error {
                std::string missing;
                for (const auto& n : required) {
                  // A flag given with an empty value counts as present. Names are collected first,
                  // so one error lists them all.
                  if (!c.Changed(n)) missing += (missing.empty() ? "\"" : ", \"") + n + "\"";
                }
                if (!missing.empty()) return Errorf("required flag(s) {} not set", missing);
                return action(c, args);
              });
}

}  // namespace tavix::cmd
