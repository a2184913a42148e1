// `tavix version`: the stamp lines as text, or the stamps as one JSON object.
#include "cmd/version/version.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/build_stamps.h"
#include "cmd/run_helper.h"
#include "platform/sysinfo.h"

namespace tavix::cmd {
namespace {

using testing::runTavix;

TEST(VersionCommandTest, TextFormIsThreeLines) {
  auto r = runTavix({"/usr/local/bin/tavix", "version"});
  EXPECT_EQ(r.code, 0);
  const BuildStamps& s = resolvedStamps();
  EXPECT_EQ(r.out, "tavix " + s.version + " (commit: " + s.commit + ", built: " + s.date + ")\n" +
                       platform::Toolchain() + ", os/arch: " + platform::OSName() + "/" +
                       platform::ArchName() + "\nexecutable: /usr/local/bin/tavix\n");
  // Only the exact word "json" selects JSON; another word is refused, not taken for text.
  auto upper = runTavix({"/usr/local/bin/tavix", "version", "--output", "JSON"});
  EXPECT_EQ(upper.code, 5);
  EXPECT_EQ(upper.out, "");
  EXPECT_EQ(upper.err, "unsupported output format \"JSON\" (expected text or json)\n");
  // Without a known path the last line is left out.
  auto bare = runTavix({"no-such-program-xyz", "version"});
  EXPECT_EQ(bare.out.find("executable:"), std::string::npos);
}

TEST(VersionCommandTest, JsonFormHasSortedKeysAndFinalNewline) {
  auto r = runTavix({"/usr/local/bin/tavix", "version", "--output", "json"});
  EXPECT_EQ(r.code, 0);
  const BuildStamps& s = resolvedStamps();
  Json want = {{"arch", platform::ArchName()},     {"commit", s.commit},
               {"compiler", platform::Toolchain()}, {"date", s.date},
               {"executable_path", "/usr/local/bin/tavix"}, {"os", platform::OSName()},
               {"version", s.version}};
  EXPECT_EQ(r.out, want.dump(2) + "\n");
  EXPECT_EQ(r.out.rfind("{\n  \"arch\": ", 0), 0u);
}

}  // namespace
}  // namespace tavix::cmd
