// Structured user-input questions: the tool calls by which an agent puts questions
// with offered answers to the user (AskUserQuestion and request-user-input, in any
// spelling), the question and answer messages built from them, and reading the
// user's answers back from a tool result. All pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavix::localrun {

// The first value under one of `keys` (in order) that is a non-empty string; a value
// of another type or an empty string is passed over. Empty when none qualifies or
// `object` is no object.
std::string firstString(const Json& object, std::initializer_list<std::string_view> keys);
// The member `key` of an object, matched exactly (decoded agent files are Go maps,
// not records); null when absent or `object` is no object.
const Json* member(const Json& object, std::string_view key);
// The member `key` when it is an object, else null.
const Json* objectMember(const Json& object, std::string_view key);

struct localRunStructuredUserInputQuestion {
  std::string ID;
  std::string Header;
  std::string Question;
  std::vector<std::string> Options;
};

bool isLocalRunStructuredUserInputTool(std::string_view toolName);
// `value` is the decoded "questions" member of the tool call's input.
std::vector<localRunStructuredUserInputQuestion> localRunStructuredUserInputQuestions(const Json& value);
// The question's id, else its 0-based position in decimal.
std::string localRunStructuredUserInputQuestionToken(const localRunStructuredUserInputQuestion& q, std::size_t index);
std::string localRunStructuredUserInputQuestionContent(const localRunStructuredUserInputQuestion& q);
Json localRunStructuredUserInputQuestionInput(const localRunStructuredUserInputQuestion& q, std::size_t index);
// The answers value of a tool result in a transcript; null pointer when none.
const Json* localRunStructuredUserInputAnswerSet(const Json& line, const Json& block);
// One answer per question, in question order, empty where none was found.
std::vector<std::string> localRunStructuredUserInputAnswers(const Json* value,
                                                            const std::vector<localRunStructuredUserInputQuestion>& questions);
std::string localRunStructuredUserInputAnswerContent(const Json& value);
Json localRunStructuredUserInputAnswerInput(const localRunStructuredUserInputQuestion& q, std::size_t index);

}  // namespace tavix::localrun
