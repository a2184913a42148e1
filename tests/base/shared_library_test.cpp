/*
 * Loads the C library through a list of candidate names and calls a function found in it, then
 * checks the error texts for an unknown symbol and for a library that none of the names can load.
 */
#include "base/shared_library.h"

#include <cstring>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavix {
namespace {

TEST(SharedLibraryTest, OpensTheFirstNameThatLoadsAndResolvesItsCalls) {
  auto lib = SharedLibrary::Open("the C library", {"libtavix-none.so.0", "libc.so.6", "libc.dylib"});
  ASSERT_TRUE(lib) << lib.error().Message();
  decltype(&std::strlen) len = nullptr;
  // Resolve hands back an Error, which tests true on failure, the reverse of the result of Open.
  ASSERT_FALSE(lib->Resolve("strlen", &len));
  EXPECT_EQ(len("four"), 4u);

  // Starts at null so that the last check shows a failed Resolve leaves no pointer to call.
  void (*missing)() = nullptr;
  Error err = lib->Resolve("tavix_no_such_call", &missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasPrefix(err.Message(), "the C library: no symbol tavix_no_such_call: ")) << err.Message();
  EXPECT_EQ(missing, nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryIsNamedInTheError) {
  auto lib = SharedLibrary::Open("libcurl", {"libtavix-none.so.0", "libtavix-none.so"});
  ASSERT_FALSE(lib);
  const std::string msg = lib.error().Message();
  EXPECT_TRUE(HasPrefix(msg, "libcurl is not installed or cannot be loaded: ")) << msg;
  EXPECT_TRUE(Contains(msg, "libtavix-none.so.0")) << msg;  // the loader's own words
}

}  // namespace
}  // namespace tavix
