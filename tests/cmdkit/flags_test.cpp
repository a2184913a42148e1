/*
 * Parses command lines against one fixed set of flags and compares the values, error texts and
 * usage listing that come out. A parse wraps the fixture's set in a resolver for ParseFlags, and
 * the test then reads the values back from that same set by name, while positional words arrive in
 * the returned result. Because values and changed marks stay in the set, a test that parses twice
 * builds a second Fixture.
 */
#include "cmdkit/flags.h"

#include <gtest/gtest.h>

namespace tavix::cmdkit {
namespace {

// Keeps a reference, so the set must outlive the resolver; parse() below holds to that by creating
// one for each call.
class SetResolver : public FlagResolver {
 public:
  explicit SetResolver(FlagSet& s) : s_(s) {}
  Flag* FindLong(std::string_view n) override { return s_.Lookup(n); }
  Flag* FindShort(std::string_view n) override { return s_.LookupShorthand(n); }

 private:
  FlagSet& s_;
};

// The limit and tag flags have defaults that are not zero or empty, so a test can tell an
// untouched flag from one that was given.
struct Fixture {
  FlagSet set;
  Fixture() {
    set.String("name", "", "Name", "n");
    set.Bool("all", false, "All", "a");
    set.Bool("yes", false, "Yes", "y");
    set.Int("limit", 10, "Limit", "l");
    set.Duration("wait", std::chrono::seconds(0), "Wait");
    set.StringSlice("tag", {"x"}, "Tags");
    set.StringArray("body", {}, "Bodies");
  }
  Result<ParsedArgs> parse(std::vector<std::string> args) {
    SetResolver r(set);
    return ParseFlags(args, r);
  }
  // Dereferences the lookup unchecked, so the name must be a flag registered above.
  Flag& f(const char* n) { return *set.Lookup(n); }
};

TEST(FlagsTest, AcceptsEveryUsualForm) {
  Fixture fx;
  auto p = fx.parse({"pos1", "--name=a b", "-ay", "--limit", "0x10", "pos2", "--wait=1m30s",
                     "--tag", "p,q", "--tag=r", "--body", "a,b", "--body", "c", "-lx7"});
  // The shorthand l takes a value, so the rest of its word, x7, becomes that value instead of more
  // shorthands. In -ay both are booleans and both get set.
  ASSERT_FALSE(p) << "-lx7 is not a number";
  EXPECT_EQ(p.error().Message(),
            "invalid argument \"x7\" for \"-l, --limit\" flag: not a whole number");

  // A second fixture keeps anything the failed parse stored out of these checks.
  Fixture ok;
  p = ok.parse({"pos1", "--name=a b", "-ay", "--limit", "0x10", "pos2", "--wait=1m30s", "--tag",
                "p,q", "--tag=r", "--body", "a,b", "--body", "c", "-l7", "--", "--name", "-a"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->positional, (std::vector<std::string>{"pos1", "pos2", "--name", "-a"}));
  // Only pos1 and pos2 stand before the double dash. The --name and -a after it are positional
  // words although they look like flags.
  EXPECT_EQ(p->argsLenAtDash, 2);
  EXPECT_EQ(FlagString(ok.f("name")), "a b");
  EXPECT_TRUE(FlagBool(ok.f("all")));
  EXPECT_TRUE(FlagBool(ok.f("yes")));
  // The last one given wins: 0x10 is accepted first, then -l7 replaces it.
  EXPECT_EQ(FlagInt(ok.f("limit")), 7);
  EXPECT_EQ(FlagDuration(ok.f("wait")), std::chrono::seconds(90));
  // The first --tag drops the default x and later ones append, with commas splitting values. The
  // body flag keeps "a,b" whole.
  EXPECT_EQ(FlagStrings(ok.f("tag")), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(FlagStrings(ok.f("body")), (std::vector<std::string>{"a,b", "c"}));
}

TEST(FlagsTest, GivenCountsEvenWhenEmptyAndBooleansTakeFalse) {
  Fixture fx;
  auto p = fx.parse({"--name=", "--all=false"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(fx.f("name").changed);
  EXPECT_EQ(FlagString(fx.f("name")), "");
  EXPECT_TRUE(fx.f("all").changed);
  EXPECT_FALSE(FlagBool(fx.f("all")));
  EXPECT_FALSE(fx.f("limit").changed);
  EXPECT_EQ(FlagInt(fx.f("limit")), 10);
}

TEST(FlagsTest, ReportsBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In -az the a is consumed first, so the message quotes only the remaining -z.
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"-az"}, "unknown shorthand flag: 'z' in -z"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: expected true or false"},
      // Plain words, not a library's idiom, for every kind of value.
      {{"--wait", "5"},
       "invalid argument \"5\" for \"--wait\" flag: not a duration (a number and a unit, such as 90s, 5m or 1h30m)"},
      {{"--wait=fast"},
       "invalid argument \"fast\" for \"--wait\" flag: not a duration (a number and a unit, such as 90s, 5m or "
       "1h30m)"},
      {{"--limit", "abc"}, "invalid argument \"abc\" for \"-l, --limit\" flag: not a whole number"},
      {{"--limit=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-l, --limit\" flag: out of range"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto p = fx.parse(c.args);
    ASSERT_FALSE(p) << c.args[0];
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(FlagsTest, UsagesAreSortedAlignedAndShowNonZeroDefaults) {
  Fixture fx;
  fx.set.String("secret", "", "Hidden").hidden = true;
  fx.set.String("format", "table", "Output format");
  fx.set.Bool("on", true, "Defaults to on");
  // Rows are sorted by long name, and those without a shorthand are indented to line up. Zero,
  // false and empty defaults are left out, as is the hidden flag.
  EXPECT_EQ(fx.set.Usages(),
            "  -a, --all                All\n"
            "      --body stringArray   Bodies\n"
            "      --format string      Output format (default \"table\")\n"
            "  -l, --limit int          Limit (default 10)\n"
            "  -n, --name string        Name\n"
            "      --on                 Defaults to on (default true)\n"
            "      --tag strings        Tags (default [x])\n"
            "      --wait duration      Wait\n"
            "  -y, --yes                Yes\n");
}

}  // namespace
}  // namespace tavix::cmdkit
