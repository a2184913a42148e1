/*
 * Runs tables of raw settings text through the resolvers and checks the value each falls back to.
 * A resolver reports no error: text that does not parse, a missing key, a wrong type or an unknown
 * value leads to that setting's default. Keys match in any letter case, string values only
 * exactly.
 */
#include "protocol/task_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::protocol {
namespace {

struct Case {
  const char* raw;
  const char* want;
};

// A valid object followed by other text counts as unparsable as a whole, so plan in front of
// trailing still gives normal. Other keys, such as goal, do not matter.
TEST(ResolveTaskRunModeTest, Table) {
  for (const Case& c : std::vector<Case>{
           {"", "normal"},
           {"not json", "normal"},
           {R"({"run_mode":"plan"})", "plan"},
           {R"({"RUN_MODE":"plan"})", "plan"},  // the key matches ignoring case
           {R"({"run_mode":"PLAN"})", "normal"},  // the value does not
           {R"({"run_mode":"normal"})", "normal"},
           {R"({"run_mode":1})", "normal"},
           {R"({"run_mode":"plan"} trailing)", "normal"},
           {R"(["plan"])", "normal"},
           {"null", "normal"},
           {R"({"goal":true,"run_mode":"plan"})", "plan"},
       }) {
    EXPECT_EQ(ResolveTaskRunMode(c.raw), c.want) << c.raw;
  }
}

// The two values that change the result are prompt and deny. The value never looks like a policy
// but falls back to auto, as Deny does.
TEST(ResolveApprovalPolicyTest, Table) {
  for (const Case& c : std::vector<Case>{
           {"", "auto"},
           {"{", "auto"},
           {"{}", "auto"},
           {R"({"approval_policy":""})", "auto"},
           {R"({"approval_policy":"prompt"})", "prompt"},
           {R"({"approval_policy":"deny"})", "deny"},
           {R"({"approval_policy":"Deny"})", "auto"},
           {R"({"approval_policy":"auto"})", "auto"},
           {R"({"approval_policy":"never"})", "auto"},
           {R"({"Approval_Policy":"prompt"})", "prompt"},
           {R"({"approval_policy":["deny"]})", "auto"},
       }) {
    EXPECT_EQ(ResolveApprovalPolicy(c.raw), c.want) << c.raw;
  }
}

// Tracing is on unless the value is the JSON boolean false: 0, the string no and null leave it on.
TEST(ResolveTraceEnabledTest, Table) {
  struct BoolCase {
    const char* raw;
    bool want;
  };
  for (const BoolCase& c : std::vector<BoolCase>{
           {"", true},
           {"garbage", true},
           {"{}", true},
           {R"({"trace_enabled":null})", true},
           {R"({"trace_enabled":true})", true},
           {R"({"trace_enabled":false})", false},
           {R"({"TRACE_ENABLED":false})", false},
           {R"({"trace_enabled":"no"})", true},
           {R"({"trace_enabled":0})", true},
       }) {
    EXPECT_EQ(ResolveTraceEnabled(c.raw), c.want) << c.raw;
  }
}

// The fallback is the empty string. bypassPermissions gets it too, so this setting cannot select
// that mode, and acceptedits fails on letter case alone.
TEST(ResolveClaudePermissionModeTest, Table) {
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"[", ""},
           {R"({"claude_permission_mode":"plan"})", "plan"},
           {R"({"claude_permission_mode":"default"})", "default"},
           {R"({"claude_permission_mode":"acceptEdits"})", "acceptEdits"},
           {R"({"claude_permission_mode":"acceptedits"})", ""},
           {R"({"claude_permission_mode":"bypassPermissions"})", ""},
           {R"({"claude_permission_mode":true})", ""},
       }) {
    EXPECT_EQ(ResolveClaudePermissionMode(c.raw), c.want) << c.raw;
  }
}

TEST(PlanDecisionEntersExecutionTest, OnlyTheTwoAllowDecisions) {
  EXPECT_TRUE(PlanDecisionEntersExecution("allow"));
  EXPECT_TRUE(PlanDecisionEntersExecution("allow_clear_context"));
  // Comparison is on the whole string: allow_once shares the prefix and "allow " differs by one
  // trailing space, yet neither enters execution.
  for (const char* d : {"", "allow_once", "Allow", "deny", "allow "}) {
    EXPECT_FALSE(PlanDecisionEntersExecution(d)) << d;
  }
}

}  // namespace
}  // namespace tavix::protocol
