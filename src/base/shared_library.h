// A shared library opened at first use rather than at start-up, for the few commands
// that need a large one (the HTTP stack, archive handling): the library stays out of
// every other command's start.
#pragma once

#include <initializer_list>
#include <string>

#include "base/error.h"

namespace tavix {

class SharedLibrary {
 public:
  // Opens the first of `names` (sonames, tried in order) that loads; the error names
  // the library by `what` and says what the loader reported.
  static Result<SharedLibrary> Open(std::string what, std::initializer_list<const char*> names);

  // The library is never closed: pointers resolved from it may be used until the
  // process ends, and unloading a library that has started threads is unsafe.

  // Resolves `symbol` into `*fn`; the error names the library and the symbol.
  template <class Fn>
  Error Resolve(const char* symbol, Fn* fn) const {
    void* p = nullptr;
    if (Error err = resolve(symbol, &p)) return err;
    *fn = reinterpret_cast<Fn>(p);
    return {};
  }

 private:
  SharedLibrary(std::string what, void* handle) : what_(std::move(what)), handle_(handle) {}
  Error resolve(const char* symbol, void** out) const;

  std::string what_;
  void* handle_ = nullptr;
};

}  // namespace tavix
