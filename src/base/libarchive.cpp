/*
 * Opens libarchive at run time and fills a table of its function pointers, either whole or not at
 * all.
 */
#include "base/libarchive.h"

#include "base/shared_library.h"

namespace tavix {

namespace {

Result<LibArchiveCalls> loadLibArchive() {
  auto lib = SharedLibrary::Open("libarchive", {"libarchive.so.13", "libarchive.13.dylib", "libarchive.so"});
  if (!lib) return Fail(lib.error());
  LibArchiveCalls c;
// The table's members bear the symbols' own names, so one list serves both, and the first
// unresolved symbol fails the load.
#define TAVIX_RESOLVE(name) \
  if (Error err = lib->Resolve(#name, &c.name)) return Fail(err);
  TAVIX_LIBARCHIVE_CALLS(TAVIX_RESOLVE)
#undef TAVIX_RESOLVE
  return c;
}

}  // namespace

const Result<LibArchiveCalls>& LibArchive() {
  static const Result<LibArchiveCalls> calls = loadLibArchive();
  return calls;
}

Error LibArchiveError(struct archive* a) {
  const char* msg = LibArchive()->archive_error_string(a);
  return NewError(msg ? msg : "unknown archive error");
}

}  // namespace tavix
