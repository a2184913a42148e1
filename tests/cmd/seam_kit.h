// Runs one verb's command line through its run seam: the options record it would hand
// its run, without a server, or the error that stopped it before.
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
using VerbMaker = std::unique_ptr<cmdkit::Command> (*)(cmdkit::RunFunc<Options>);

template <class Options>
Result<Options> parseVerb(VerbMaker<Options> make, std::vector<std::string> args) {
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
