// Leaves given byte strings out of an agent's output on its way to the user's
// terminal, wherever the reads split it: what could be the start of one is held back
// until the next read shows whether it is (at most the longest string less one byte),
// and given out at the end (or when the caller finds the next read too long in
// coming). Only output that ends in the start of a string waits: strings that begin
// with a byte that drawings seldom end in ("-") keep that rare.
//
// One thread uses it (the runner's output copy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::localrun {

class agentOutputCut {
 public:
  explicit agentOutputCut(std::vector<std::string> omitted);
  bool empty() const { return omitted_.empty(); }
  bool holding() const { return !held_.empty(); }
  // The bytes to pass on for the next read of output.
  std::string feed(std::string_view bytes);
  // What is held back, once no more output comes.
  std::string flush();

 private:
  std::vector<std::string> omitted_;
  std::string held_;
};

}  // namespace tavix::localrun
