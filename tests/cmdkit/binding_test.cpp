// The bound forms of flags, through which a verb declares each flag once and finds
// its value in its options record, and the run seam through which a test reads that
// record without running the verb.
#include <sstream>

#include <gtest/gtest.h>

#include "cmdkit/command.h"
#include "cmdkit/flags.h"

namespace tavix::cmdkit {
namespace {

struct CreateOptions {
  std::string ID;
  std::string Title;
  std::string Output = "json";
  bool Draft = false;
  int64_t Limit = 0;
  double Ratio = 0;
  std::chrono::nanoseconds Wait{};
  std::vector<std::string> Labels;
  std::vector<std::string> Bodies;
  std::optional<std::string> Description;
  std::optional<bool> Pinned;
  std::optional<int64_t> Position;
  std::optional<double> Weight;
  std::optional<std::chrono::nanoseconds> Timeout;
};

// A verb in the shape the command groups use: the record is made with the command and
// bound into its flags; the action fills in the positional argument and hands the
// record to the verb's run, or to the test's when one is given.
std::unique_ptr<Command> newCreateCmd(RunFunc<CreateOptions> runF, int* ownRuns) {
  auto o = std::make_shared<CreateOptions>();
  auto c = std::make_unique<Command>("create <id>", "Create");
  c->args = ExactArgs(1);
  c->run = [o, runF, ownRuns](Command&, const std::vector<std::string>& args) -> Error {
    o->ID = args[0];
    if (runF) return runF(*o);
    ++*ownRuns;
    return {};
  };
  FlagSet& f = c->Flags();
  f.String(&o->Title, "title", "", "Title", "t");
  f.String(&o->Output, "output", "json", "Output format");
  f.Bool(&o->Draft, "draft", false, "Draft");
  f.Int(&o->Limit, "limit", 20, "Limit", "l");
  f.Float(&o->Ratio, "ratio", 0.5, "Ratio");
  f.Duration(&o->Wait, "wait", std::chrono::seconds(30), "Wait");
  f.StringSlice(&o->Labels, "label", {"triage"}, "Labels");
  f.StringArray(&o->Bodies, "body", {}, "Bodies");
  f.String(&o->Description, "description", "", "Description");
  f.Bool(&o->Pinned, "pinned", false, "Pinned");
  f.Int(&o->Position, "position", 0, "Position");
  f.Float(&o->Weight, "weight", 1.5, "Weight");
  f.Duration(&o->Timeout, "timeout", std::chrono::seconds(5), "Timeout");
  return c;
}

struct Outcome {
  Error err;
  std::optional<CreateOptions> got;  // what the test's run received
  int ownRuns = 0;
  std::string errText;
};

Outcome exec(std::vector<std::string> args, bool override = true) {
  Outcome r;
  auto c = newCreateCmd(override ? RunFunc<CreateOptions>([&r](CreateOptions& o) -> Error {
                                     r.got = o;
                                     return {};
                                   })
                                 : RunFunc<CreateOptions>(),
                        &r.ownRuns);
  std::istringstream in;
  std::ostringstream out, err;
  Invocation inv;
  inv.io = {&in, &out, &err};
  r.err = c->Execute(inv, args);
  r.errText = err.str();
  return r;
}

TEST(BindingTest, DefaultsAndGivenValuesLandInTheRecord) {
  Outcome r = exec({"ISS-1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.got->ID, "ISS-1");
  EXPECT_EQ(r.got->Title, "");
  EXPECT_EQ(r.got->Output, "json");
  EXPECT_FALSE(r.got->Draft);
  EXPECT_EQ(r.got->Limit, 20);
  EXPECT_EQ(r.got->Ratio, 0.5);
  EXPECT_EQ(r.got->Wait, std::chrono::seconds(30));
  EXPECT_EQ(r.got->Labels, std::vector<std::string>{"triage"});
  EXPECT_TRUE(r.got->Bodies.empty());
  // Optional fields stay empty while their flag is not given, whatever help shows.
  EXPECT_FALSE(r.got->Description);
  EXPECT_FALSE(r.got->Pinned);
  EXPECT_FALSE(r.got->Position);
  EXPECT_FALSE(r.got->Weight);
  EXPECT_FALSE(r.got->Timeout);

  r = exec({"-t", "Crash", "ISS-2", "--output=table", "--draft", "-l0x10", "--ratio", "2",
            "--wait=1m30s", "--label", "a,b", "--label=c", "--body", "x,y", "--body", "z",
            "--description=", "--pinned=false", "--position", "-3", "--weight", "0",
            "--timeout", "0"});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.got->ID, "ISS-2");
  EXPECT_EQ(r.got->Title, "Crash");
  EXPECT_EQ(r.got->Output, "table");
  EXPECT_TRUE(r.got->Draft);
  EXPECT_EQ(r.got->Limit, 16);
  EXPECT_EQ(r.got->Ratio, 2);
  EXPECT_EQ(r.got->Wait, std::chrono::seconds(90));
  // The first use replaces the default; later uses add to it.
  EXPECT_EQ(r.got->Labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.got->Bodies, (std::vector<std::string>{"x,y", "z"}));
  // Given is given, even empty, false or zero.
  EXPECT_EQ(r.got->Description, std::optional<std::string>(""));
  EXPECT_EQ(r.got->Pinned, std::optional<bool>(false));
  EXPECT_EQ(r.got->Position, std::optional<int64_t>(-3));
  EXPECT_EQ(r.got->Weight, std::optional<double>(0));
  EXPECT_EQ(r.got->Timeout, std::optional<std::chrono::nanoseconds>(0));
}

TEST(BindingTest, BadValuesFailBeforeAnyRunAndLeaveOptionalsEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"X", "--limit", "ten"},
            "invalid argument \"ten\" for \"-l, --limit\" flag: not a whole number"},
           {{"X", "--position", "1.5"},
            "invalid argument \"1.5\" for \"--position\" flag: not a whole number"},
           {{"X", "--pinned=maybe"},
            "invalid argument \"maybe\" for \"--pinned\" flag: expected true or false"},
           {{"X", "--weight", "heavy"},
            "invalid argument \"heavy\" for \"--weight\" flag: not a number"},
           {{"X", "--wait", "soon"},
            "invalid argument \"soon\" for \"--wait\" flag: not a duration (a number and a unit, "
            "such as 90s, 5m or 1h30m)"},
           {{"X", "--timeout", "later"},
            "invalid argument \"later\" for \"--timeout\" flag: not a duration (a number and a "
            "unit, such as 90s, 5m or 1h30m)"},
       }) {
    Outcome r = exec(c.args);
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_FALSE(r.got);
    EXPECT_EQ(r.ownRuns, 0);
  }
}

TEST(BindingTest, TheSeamReplacesOnlyTheRun) {
  // Without a test's run the verb runs its own, with the same parsing in front.
  Outcome own = exec({"ISS-1", "--draft"}, /*override=*/false);
  ASSERT_FALSE(own.err) << own.err.Message();
  EXPECT_EQ(own.ownRuns, 1);
  Outcome seam = exec({"ISS-1", "--draft"});
  EXPECT_EQ(seam.ownRuns, 0);
  ASSERT_TRUE(seam.got);
  // The argument check still comes first.
  Outcome none = exec({});
  EXPECT_EQ(none.err.Message(), "accepts 1 arg(s), received 0");
  EXPECT_FALSE(none.got);
}

TEST(BindingTest, BoundFlagsReadAndListAsTheirUnboundForms) {
  auto o = std::make_shared<CreateOptions>();
  FlagSet bound, plain;
  bound.String(&o->Output, "output", "json", "Output format", "o");
  bound.Int(&o->Limit, "limit", 20, "Limit");
  bound.StringSlice(&o->Labels, "label", {"triage"}, "Labels");
  bound.Bool(&o->Pinned, "pinned", true, "Pinned");
  bound.String(&o->Description, "description", "none", "Description");
  bound.Duration(&o->Timeout, "timeout", std::chrono::seconds(5), "Timeout");
  plain.String("output", "json", "Output format", "o");
  plain.Int("limit", 20, "Limit");
  plain.StringSlice("label", {"triage"}, "Labels");
  plain.Bool("pinned", true, "Pinned");
  plain.String("description", "none", "Description");
  plain.Duration("timeout", std::chrono::seconds(5), "Timeout");
  EXPECT_EQ(bound.Usages(), plain.Usages());
  // Reads by name see the record's values, so code that asks the command by name
  // (whether a flag was given, a shared check) keeps working on bound flags.
  ASSERT_FALSE(bound.Lookup("output")->value->Set("table"));
  EXPECT_EQ(o->Output, "table");
  EXPECT_EQ(FlagString(*bound.Lookup("output")), "table");
  ASSERT_FALSE(bound.Lookup("description")->value->Set("x"));
  EXPECT_EQ(FlagString(*bound.Lookup("description")), "x");
  EXPECT_EQ(o->Description, std::optional<std::string>("x"));
  EXPECT_EQ(FlagInt(*bound.Lookup("limit")), 20);
  EXPECT_EQ(FlagStrings(*bound.Lookup("label")), std::vector<std::string>{"triage"});
}

}  // namespace
}  // namespace tavix::cmdkit
