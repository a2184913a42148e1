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

template <class Options>
Result<Options> parseVerb(std::unique_ptr<cmdkit::Command> (*make)(cmdkit::RunFunc<Options>),
                          std::vector<std::string> args) {
  std::optional<Options> got;
  auto c = make([&got](Options& o) -> Error {
    got = o;
    return {};
  });
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io = {&in, &out, &err};
  if (Error e = c->Execute(inv, args)) return Fail(e);
  if (!got) return Fail(NewError("the run was not reached"));
  return *got;
}

}  // namespace tavix::cmd::testing
