#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tavix {
namespace {

// Each way out of a block runs the guards exactly once, the later guard first, and a
// guard made from a function object runs the copy it was given.
TEST(ScopeExit, RunsOnceOnEveryWayOutInReverseOrder) {
  std::string log;
  auto block = [&](int way) {
    ScopeExit first([&] { log += "1"; });
    ScopeExit second([&] { log += "2"; });
    if (way == 0) return;
    if (way == 1) throw std::runtime_error("out");
    log += "-";
  };
  block(0);
  EXPECT_EQ(log, "21");
  log.clear();
  EXPECT_THROW(block(1), std::runtime_error);
  EXPECT_EQ(log, "21");
  log.clear();
  block(2);
  EXPECT_EQ(log, "-21");

  log.clear();
  std::function<void()> f = [&] { log += "kept"; };
  {
    ScopeExit guard(f);
    f = [&] { log += "replaced"; };
  }
  EXPECT_EQ(log, "kept");
}

}  // namespace
}  // namespace tavix
