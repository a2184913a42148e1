// Work that must happen on every way out of a block (a temporary removed, a context
// cancelled, a slot given back), written where the thing is taken rather than at each
// return:
//
//   ScopeExit removeTmp([&] { (void)removeAll(tmp); });
//
// The function runs once, when the guard goes out of scope, also when an exception
// passes; guards of one block run in the reverse order of their making. It must not
// throw.
#pragma once

#include <utility>

namespace tavix {

template <class F>
class ScopeExit {
 public:
  [[nodiscard]] explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }

  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

 private:
  F f_;
};

}  // namespace tavix
