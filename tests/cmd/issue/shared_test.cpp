/*
 * Pins which status and priority words the validators accept, the full error text for others, and
 * the ordered list of sort columns that take a direction.
 */
#include "cmd/issue/shared.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::cmd {
namespace {

TEST(IssueEnumTest, ExactValuesOnly) {
  EXPECT_FALSE(validateIssueStatus("in_review"));
  EXPECT_FALSE(validateIssuePriority("none"));
  // Matching is case-sensitive: "Done" fails although "done" is valid.
  EXPECT_EQ(validateIssueStatus("Done").Message(),
            "invalid status \"Done\"; valid values: backlog, todo, in_progress, in_review, done, "
            "blocked, cancelled");
  EXPECT_EQ(validateIssuePriority("").Message(),
            "invalid priority \"\"; valid values: urgent, high, medium, low, none");
  EXPECT_EQ(directionalIssueSortColumns(),
            (std::vector<std::string>{"title", "created_at", "start_date", "due_date", "priority"}));
}

}  // namespace
}  // namespace tavix::cmd
