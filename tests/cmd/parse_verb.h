// Runs a verb built with a test's run in place of its own, so that a test reads the
// options record the command line filled in without a server.
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmdkit/command.h"

namespace tavix::cmd::testing {

// `args` run on `c` with empty streams; the record the test's run saw, or the failure.
template <class Options>
Result<Options> executeForRecord(cmdkit::Command& c, std::vector<std::string> args,
                                 const std::optional<Options>& got) {
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io = {&in, &out, &err};
  if (Error e = c.Execute(inv, args)) return Fail(e);
  if (!got) return Fail(NewError("the run was not reached"));
  return *got;
}

// A verb that `make` builds.
template <class Options>
Result<Options> parseVerb(std::unique_ptr<cmdkit::Command> (*make)(cmdkit::RunFunc<Options>),
                          std::vector<std::string> args) {
  std::optional<Options> got;
  auto c = make([&got](Options& o) -> Error {
    got = o;
    return {};
  });
  return executeForRecord(*c, std::move(args), got);
}

// A command named `use` that `add` gives its flags and action.
template <class Options>
Result<Options> parseAdded(void (*add)(cmdkit::Command&, cmdkit::RunFunc<Options>), const char* use,
                           std::vector<std::string> args) {
  std::optional<Options> got;
  cmdkit::Command c(use, "");
  add(c, [&got](Options& o) -> Error {
    got = o;
    return {};
  });
  return executeForRecord(c, std::move(args), got);
}

}  // namespace tavix::cmd::testing
