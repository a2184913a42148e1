/*
 * Loads a library through dlopen and looks up symbols in its handle, turning the loader's text
 * into an Error.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tavix {

Result<SharedLibrary> SharedLibrary::Open(std::string what, std::initializer_list<const char*> names) {
  std::string why;
  for (const char* name : names) {
    // RTLD_LOCAL: its symbols serve only the lookups of this handle.
    if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(std::move(what), h);
    // The first failure is kept, so the message speaks of the first name tried.
    if (const char* e = ::dlerror(); e && why.empty()) why = e;
  }
  return Fail(Errorf("{} is not installed or cannot be loaded: {}", what, why.empty() ? "not found" : why));
}

// Older dlerror text is cleared first, so the report belongs to this lookup.
Error SharedLibrary::resolve(const char* symbol, void** out) const {
  ::dlerror();
  void* p = ::dlsym(handle_, symbol);
  if (p == nullptr) {
    const char* e = ::dlerror();
    return Errorf("{}: no symbol {}: {}", what_, symbol, e ? e : "null");
  }
  *out = p;
  return {};
}

}  // namespace tavix
