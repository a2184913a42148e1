// Plugin manifests (provider.json) and the package records of the marketplace: any
// text decodes or fails cleanly, and a manifest that validates is written and read
// back to the same manifest, which validates again. The version order is a total
// order on any two texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "plugins/archive.h"
#include "plugins/manifest.h"

using namespace tavix;
using namespace tavix::plugins;

namespace {

std::string text(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

int sign(int v) { return (v > 0) - (v < 0); }

void roundTrip(const Manifest& m) {
  for (bool full : {false, true}) {
    if (m.Validate(full)) continue;
    std::string written = text(ToJSON(m));
    Result<Json> again = ParseJSON(written);
    FUZZ_CHECK(again.has_value(), "a valid manifest wrote JSON that does not parse: " + written);
    Manifest back;
    Error err = FromJSON(*again, back);
    FUZZ_CHECK(!err, "a valid manifest does not read back: " + written);
    FUZZ_CHECK(text(ToJSON(back)) == written, "a valid manifest changed on the way back: " + written);
    FUZZ_CHECK(!back.Validate(full), "a valid manifest no longer validates once read back: " + written);
    for (std::string_view os : {"darwin", "linux", "windows"}) {
      for (std::string_view arch : {"arm64", "amd64"}) {
        FUZZ_CHECK(back.Supports(os, arch) == m.Supports(os, arch), "platform support changed on the way back");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (Result<Json> j = ParseJSON(input)) {
    Manifest m;
    if (!FromJSON(*j, m)) roundTrip(m);
    Package p;
    if (!FromJSON(*j, p)) {
      (void)text(ToJSON(p));
      roundTrip(p.Manifest);
    }
  }

  // The name, version and path rules on the text's first line, the order on its
  // first two.
  std::string_view first = input.substr(0, input.find('\n'));
  std::string_view second = first.size() < input.size() ? input.substr(first.size() + 1) : std::string_view();
  second = second.substr(0, second.find('\n'));
  if (ValidName(first)) FUZZ_CHECK(SafePath(first), "a valid name is no safe path element");
  (void)ReservedName(first);
  (void)ValidVersion(first);
  (void)SafePath(first);
  int ab = CompareVersions(first, second);
  int ba = CompareVersions(second, first);
  FUZZ_CHECK(sign(ab) == -sign(ba), "the version order is not antisymmetric");
  FUZZ_CHECK(CompareVersions(first, first) == 0, "a version is not equal to itself");
  return 0;
}
