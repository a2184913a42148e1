/*
 * Reads an agent's question tool calls and the user's replies from decoded JSON and shapes them
 * into message text and input objects. A questions array becomes a vector of trimmed questions,
 * and each of these yields its content and input. On the way back, the answer set is looked up in
 * a transcript line or block and matched against the same vector. Pointers from the lookup helpers
 * point into the caller's JSON and hold only while that value lives unchanged.
 */
#include "localrun/questions.h"

#include "base/strings.h"

namespace tavix::localrun {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string firstString(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (std::string_view key : keys) {
    const Json* v = member(object, key);
    // The type test has to come first, since get_ref throws on a value that is not a string.
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return {};
}

const Json* objectMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

// Lowercases the name and drops separators before comparing, so "Request-User_Input" becomes
// "requestuserinput" and matches. The whole name must match; a further prefix or suffix gives
// false.
bool isLocalRunStructuredUserInputTool(std::string_view toolName) {
  std::string name = ToLower(TrimSpace(toolName));
  std::string squeezed;
  for (char c : name) {
    if (c != '_' && c != '-' && c != '/' && c != ' ') squeezed.push_back(c);
  }
  return squeezed == "askuserquestion" || squeezed == "requestuserinput";
}

std::vector<localRunStructuredUserInputQuestion> localRunStructuredUserInputQuestions(const Json& value) {
  std::vector<localRunStructuredUserInputQuestion> out;
  if (!value.is_array()) return out;
  for (const Json& el : value) {
    if (!el.is_object()) continue;
    localRunStructuredUserInputQuestion q;
    q.ID = TrimSpace(firstString(el, {"id", "question_id", "questionId"}));
    q.Header = TrimSpace(firstString(el, {"header", "title"}));
    q.Question = TrimSpace(firstString(el, {"question", "prompt"}));
    // Dropping an entry shifts later questions down, so an index into the result can differ from
    // the place in the JSON array.
    if (q.Header.empty() && q.Question.empty()) continue;
    if (const Json* opts = member(el, "options"); opts && opts->is_array()) {
      for (const Json& o : *opts) {
        std::string label;
        if (o.is_object()) {
          label = TrimSpace(firstString(o, {"label", "description", "value"}));
        } else if (o.is_string()) {
          label = TrimSpace(o.get<std::string>());
        }
        if (!label.empty()) q.Options.push_back(std::move(label));
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::string localRunStructuredUserInputQuestionToken(const localRunStructuredUserInputQuestion& q, std::size_t index) {
  std::string id = TrimSpace(q.ID);
  return id.empty() ? std::to_string(index) : id;
}

namespace {

std::string questionTitle(const localRunStructuredUserInputQuestion& q) {
  std::string title = TrimSpace(q.Header);
  return title.empty() ? TrimSpace(q.Question) : title;
}

}  // namespace

std::string localRunStructuredUserInputQuestionContent(const localRunStructuredUserInputQuestion& q) {
  std::string title = questionTitle(q);
  std::string question = TrimSpace(q.Question);
  // Without a header the title already is the question, and the comparison keeps it from appearing
  // twice.
  if (!question.empty() && question != title) return title + "\n\n" + question;
  return title;
}

Json localRunStructuredUserInputQuestionInput(const localRunStructuredUserInputQuestion& q, std::size_t index) {
  Json input = Json::object();
  // localCLIMessageVisibleInDiscussion passes a "text" message only with one of these two kinds,
  // so the strings must match the ones there.
  input["kind"] = EqualFold(questionTitle(q), "Proposed Plan") ? "localrun_proposed_plan" : "user_input_request";
  input["question_id"] = localRunStructuredUserInputQuestionToken(q, index);
  if (!q.Options.empty()) input["options"] = q.Options;
  return input;
}

const Json* localRunStructuredUserInputAnswerSet(const Json& line, const Json& block) {
  const Json* candidates[] = {
      line.is_object() ? &line : nullptr,
      block.is_object() ? &block : nullptr,
      objectMember(line, "toolUseResult"),
      objectMember(line, "tool_use_result"),
      objectMember(block, "content"),
  };
  // The first holder with an "answers" member wins, whatever that member's type; the line itself
  // comes before its nested results.
  for (const Json* c : candidates) {
    if (!c) continue;
    if (const Json* answers = member(*c, "answers")) return answers;
  }
  return nullptr;
}

namespace {

void collectAnswerTexts(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    std::string t = TrimSpace(value.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  } else if (value.is_array()) {
    for (const Json& el : value) collectAnswerTexts(el, out);
  } else if (value.is_object()) {
    // Only the first key present is read, even if it yields no text: {"answer": "A", "text": "B"}
    // gives just "A".
    for (std::string_view key : {"answers", "answer", "value", "text"}) {
      if (const Json* v = member(value, key)) {
        collectAnswerTexts(*v, out);
        return;
      }
    }
  }
}

}  // namespace

std::string localRunStructuredUserInputAnswerContent(const Json& value) {
  std::vector<std::string> texts;
  collectAnswerTexts(value, texts);
  return JoinStrings(texts, "\n");
}

std::vector<std::string> localRunStructuredUserInputAnswers(const Json* value,
                                                            const std::vector<localRunStructuredUserInputQuestion>& questions) {
  std::vector<std::string> answers(questions.size());
  if (!value || !value->is_object()) return answers;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    // The first key found settles the answer. The position comes last, matching the token given to
    // a question without an id.
    for (const std::string& key :
         {TrimSpace(q.ID), TrimSpace(q.Question), TrimSpace(q.Header), std::to_string(i)}) {
      if (key.empty()) continue;
      if (const Json* v = member(*value, key)) {
        answers[i] = localRunStructuredUserInputAnswerContent(*v);
        break;
      }
    }
    // With one question and one entry the pairing is unambiguous, so the key is ignored: {"other":
    // "Yes"} still gives "Yes".
    if (answers[i].empty() && questions.size() == 1 && value->size() == 1) {
      answers[i] = localRunStructuredUserInputAnswerContent(value->begin().value());
    }
  }
  return answers;
}

// The index must be the one used for the question's input, or the two question_id values differ
// when the question has no id.
Json localRunStructuredUserInputAnswerInput(const localRunStructuredUserInputQuestion& q, std::size_t index) {
  return Json{{"kind", "user_input_answer"}, {"question_id", localRunStructuredUserInputQuestionToken(q, index)}};
}

}  // namespace tavix::localrun
