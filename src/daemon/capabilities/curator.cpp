// Knowledge-curator drafts.
#include "daemon/capabilities/curator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/int_bounds.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/proxy.h"
#include "net/url.h"

namespace tavix::daemon {
namespace {

// Members of the evidence as the server names them: a string of another type reads
// as empty, a number as 0, an object of another shape as absent.
std::string str(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindKey(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// Fractions are cut off, so 7.9 reads as 7; infinities and NaN read as 0 before any conversion to
// an integer.
std::int64_t num(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindKey(obj, key) : nullptr;
  if (v == nullptr || !v->is_number()) return 0;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  return TruncToInt64(d);
}
const Json* object(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindKey(obj, key) : nullptr;
  return v != nullptr && v->is_object() ? v : nullptr;
}
const Json* array(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindKey(obj, key) : nullptr;
  return v != nullptr && v->is_array() ? v : nullptr;
}
// A nullable text as the server sends it: {"String": "...", "Valid": true}.
std::string nullableText(const Json& obj, std::string_view key) {
  // Only the String member is read; Valid is not consulted, so a null text counts as absent when
  // its String is empty.
  const Json* v = object(obj, key);
  return v != nullptr ? str(*v, "String") : std::string();
}

// Gives the title, then the description on a new line when there is one. Without an Issue object
// the result is empty.
std::string issueText(const Json& input) {
  const Json* issue = object(input, "Issue");
  if (issue == nullptr) return {};
  std::string text = str(*issue, "title");
  if (std::string description = nullableText(*issue, "description"); !description.empty()) {
    text += "\n" + description;
  }
  return text;
}

// Text from outside (the chat service's answer, a decoder's quote of it) as it may
// appear in a failure report and its log line: a few hundred bytes at most.
constexpr std::size_t kQuotedTextLimit = 300;
std::string outsideText(std::string_view text) { return TruncateUTF8(text, kQuotedTextLimit); }

// Whether the key may travel to this service: https anywhere, http only on loopback.
Error checkKeyDestination(const std::string& baseURL) {
  // The key goes out as a header of the request, so the destination is settled before a request is
  // built. An https URL also needs a host; the refusal quotes the URL in its redacted form.
  Result<net::URL> url = net::ParseURL(baseURL);
  if (!url) return Wrap(url.error(), "curator chat base URL");
  if (url->Scheme == "https" && !url->Hostname().empty()) return {};
  if (url->Scheme == "http" && net::IsLoopbackHost(url->Hostname())) return {};
  return Errorf("curator chat base URL {} must use https (http only on loopback); the API key was not sent",
                Quote(url->Redacted()));
}

}  // namespace

// Trims first, then cuts by bytes; a maxBytes of 0 means no limit. The dots come on top of the
// limit, so a result can be three bytes longer than maxBytes. With a limit of 6, "hello world" is
// cut to "hello ", trimmed again and returned as "hello...".
std::string excerpt(std::string_view text, std::size_t maxBytes) {
  std::string t = TrimSpace(text);
  if (maxBytes == 0 || t.size() <= maxBytes) return t;
  return TrimSpace(std::string_view(t).substr(0, maxBytes)) + "...";
}

std::string curatorOutputLanguageInstruction(std::string_view language) {
  std::string lang = TrimSpace(language);
  if (lang.empty()) lang = "same language as the issue evidence";
  return "Output language: " + lang + ". Use the output language for all human-readable JSON text fields. " +
         "Keep enum values such as type and confidence_status in English. " +
         "Preserve code, commands, error messages, API fields, file paths, identifiers, and proper nouns verbatim "
         "instead of translating them.";
}

// Builds one block per piece of evidence, in a fixed order: comments, agent tasks, pull requests,
// candidate, governance finding. Sections that are missing or of the wrong type add nothing, so
// the result can be empty.
std::string buildCuratorEvidenceText(const Json& input) {
  std::vector<std::string> blocks;
  if (const Json* comments = array(input, "Comments")) {
    for (const Json& c : *comments) {
      if (std::string content = str(c, "content"); !content.empty()) blocks.push_back("Comment:\n" + excerpt(content, 800));
    }
  }
  if (const Json* tasks = array(input, "AgentTasks")) {
    for (const Json& t : *tasks) {
      std::vector<std::string> lines;
      // The status is looked up directly rather than through str(), which could not tell an empty
      // status from an absent one: an empty one still adds a line here.
      if (const Json* status = t.is_object() ? FindKey(t, "status") : nullptr; status != nullptr && status->is_string()) {
        lines.push_back(status->get<std::string>());
      }
      if (std::string err = nullableText(t, "error"); !err.empty()) lines.push_back("error: " + err);
      if (std::string reason = nullableText(t, "failure_reason"); !reason.empty()) lines.push_back("failure: " + reason);
      // The 500 bytes cover status, error and failure reason together, so a long error can push
      // the reason out.
      if (!lines.empty()) blocks.push_back("Agent task:\n" + excerpt(JoinStrings(lines, "\n"), 500));
    }
  }
  if (const Json* prs = array(input, "PullRequests")) {
    for (const Json& pr : *prs) {
      // Every array element yields a line, even with members missing: absent texts print as
      // nothing and an absent number as 0. A full one reads "Pull request: o/r#12 Fix login
      // state=open".
      blocks.push_back(fmt::format("Pull request: {}/{}#{} {} state={}", str(pr, "repo_owner"), str(pr, "repo_name"),
                                   num(pr, "pr_number"), str(pr, "title"), str(pr, "state")));
    }
  }
  if (const Json* c = object(input, "Candidate")) {
    blocks.push_back(fmt::format("Candidate reason={} strength={} score={}", str(*c, "trigger_reason"),
                                 str(*c, "signal_strength"), num(*c, "score")));
  }
  if (const Json* g = object(input, "Governance")) {
    blocks.push_back(fmt::format("Governance finding type={} severity={} reason={} suggested_action={}",
                                 str(*g, "finding_type"), num(*g, "severity"), str(*g, "reason"),
                                 str(*g, "suggested_action")));
  }
  return JoinStrings(blocks, "\n\n");
}

// The parts are joined with blank lines whether or not they hold text, so a heading such as
// "Evidence:" stays in the prompt even when nothing follows it.
std::string buildCuratorDraftPrompt(const Json& input) {
  const std::vector<std::string> parts = {
      "Generate a reusable Tavix knowledge draft from the issue evidence.",
      curatorOutputLanguageInstruction(str(input, "OutputLanguage")),
      "Return ONLY valid JSON with keys: title, type, domain_labels, problem_pattern, trigger_conditions, "
      "diagnostic_steps, recommended_practice, anti_patterns, applicability, confidence_status.",
      "Allowed type values: lesson, playbook, reference. Allowed confidence_status values: low, medium, high.",
      "Issue:",
      issueText(input),
      "Source summary:",
      str(input, "SourceSummary"),
      "Evidence:",
      buildCuratorEvidenceText(input),
  };
  return JoinStrings(parts, "\n\n");
}

// Accepts the bare object or one wrapped in a Markdown code fence, and requires the JSON to be an
// object. Its keys and values are not checked here.
Result<Json> parseCuratorDraftJSON(std::string_view text) {
  std::string t = TrimSpace(text);
  // The longer prefix has to be tried first: stripping just the three backticks would leave the
  // word json in front of the object and the parse would fail.
  if (HasPrefix(t, "```json")) t = t.substr(7);
  if (HasPrefix(t, "```")) t = t.substr(3);
  if (HasSuffix(t, "```")) t.resize(t.size() - 3);
  t = TrimSpace(t);
  Result<Json> parsed = ParseJSON(t);
  if (!parsed) return Fail(NewError("curator returned invalid JSON: " + outsideText(parsed.error().Message())));
  if (!parsed->is_object()) {
    return Fail(Wrap(NewError(fmt::format("cannot unmarshal {} into a draft object", parsed->type_name())),
                     "curator returned invalid JSON"));
  }
  return parsed;
}

// Sends one system and one user message and returns the trimmed content of the first choice. A
// refused URL, a transport failure, a status outside 200 to 299, an undecodable answer, a reported
// error and blank content each come back as an error.
Result<std::string> callLLMAPI(const Context& ctx, const net::HttpClient& http, const std::string& baseURL,
                               const std::string& apiKey, const std::string& model, std::string_view systemPrompt,
                               const std::string& userPrompt) {
  const std::string base = TrimRight(TrimSpace(baseURL), "/");
  if (Error err = checkKeyDestination(base)) return Fail(err);
  OrderedJson body;
  body["model"] = model;
  body["messages"] = OrderedJson::array({OrderedJson{{"role", "system"}, {"content", std::string(systemPrompt)}},
                                         OrderedJson{{"role", "user"}, {"content", userPrompt}}});
  body["temperature"] = 0.2;
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + apiKey);
  req.body = MarshalGo(body);
  req.body_limit = kCuratorAnswerLimit;
  // Only the base URL was checked for carrying the key, so a redirect to some other place must not
  // be followed. A 3xx answer therefore ends in the status error below.
  Result<net::HttpResponse> resp = http.WithoutRedirects().Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "LLM API call"));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("LLM API returned {}: {}", resp->status, outsideText(TrimSpace(resp->body))));
  }
  Result<Json> answer = DecodeFirstJSON(resp->body);
  if (!answer || !answer->is_object()) {
    return Fail(NewError("decode LLM response: " +
                         (answer ? std::string("answer is not a JSON object") : outsideText(answer.error().Message()))));
  }
  // A 2xx answer can still carry an error object. It counts as a failure only with a non-blank
  // message; otherwise the content decides.
  if (const Json* err = object(*answer, "error")) {
    if (std::string message = str(*err, "message"); !TrimSpace(message).empty()) {
      return Fail(Errorf("LLM API error: {}", outsideText(message)));
    }
  }
  // Stays empty when choices, the first message or its content is missing or of the wrong type, so
  // one test below covers all these cases.
  std::string content;
  if (const Json* choices = array(*answer, "choices"); choices != nullptr && !choices->empty()) {
    if (const Json* message = object((*choices)[0], "message")) content = str(*message, "content");
  }
  if (TrimSpace(content).empty()) return Fail(NewError("LLM response contained no content"));
  return TrimSpace(content);
}

// The CA file is read from deps_ because the parameter has been moved from by then. This relies on
// deps_ being declared before http_, since members are initialised in declaration order.
CuratorDrafts::CuratorDrafts(CuratorDraftDeps deps)
    : deps_(std::move(deps)), http_(net::HttpClient().WithExtraCAFile(deps_.extraCAFile)) {}

// Runs one job from start to finish: parse the config, require the key, parse the input, ask the
// model, parse its draft, report. Each failing step logs, sends a failure report and returns, so
// no later step runs on bad data.
void CuratorDrafts::handleCuratorDraft(const Context& parent, const std::string& runtimeID,
                                       const CuratorDraftTask& job) {
  const Logger& log = deps_.logger;
  const std::string shortTask = job.ID.substr(0, 8);
  log.Info("curator draft task received", {{"task", shortTask}, {"kind", job.DraftKind}});
  // The whole job, its reports included, stays within the bound: it holds up claiming.
  // Not a structured binding: the lambda below captures the context.
  std::pair<Context, CancelFunc> bounded = WithTimeout(parent, deps_.timeout);
  const Context& ctx = bounded.first;
  const CancelFunc& cancel = bounded.second;
  // Reports travel on the bounded context, so each exit path calls cancel only after its report.
  // The result of the failure report is dropped.
  auto fail = [&](const std::string& text) {
    (void)deps_.client->FailCuratorDraft(ctx, runtimeID, job.ID, text);
  };

  CuratorDraftConfig config;
  Result<Json> configJSON = ParseJSON(job.Config);
  Error configErr = configJSON ? FromJSON(*configJSON, config) : configJSON.error();
  if (configErr) {
    const std::string why = outsideText(configErr.Message());
    log.Error("failed to parse curator draft config", {{"task", job.ID}, {"error", why}});
    fail("invalid task config: " + why);
    cancel();
    return;
  }
  if (deps_.apiKey.empty()) {
    log.Error("curator draft task claimed but TAVIX_CURATOR_CHAT_API_KEY is not set", {{"task", job.ID}});
    fail("daemon curator API key is not configured");
    cancel();
    return;
  }
  Result<Json> input = ParseJSON(job.DraftInput);
  // Valid JSON of another type is turned into an error here. The prompt helpers would read it as
  // empty throughout, and the model would be asked for a draft with no evidence.
  if (input && !input->is_object()) input = Fail(NewError("draft input is not a JSON object"));
  if (!input) {
    const std::string why = outsideText(input.error().Message());
    log.Error("failed to parse curator draft input", {{"task", job.ID}, {"error", why}});
    fail("invalid task draft input: " + why);
    cancel();
    return;
  }

  // The model call leaves part of the bound for the report that follows it.
  const Duration reserve = std::min<Duration>(std::chrono::seconds(10), deps_.timeout / 4);
  auto [callCtx, cancelCall] = WithTimeout(ctx, deps_.timeout - reserve);
  Result<std::string> answer = callLLMAPI(callCtx, http_, config.BaseURL, deps_.apiKey, config.Model,
                                          kCuratorSystemPrompt, buildCuratorDraftPrompt(*input));
  // True only when the call's own shorter limit ran out while the job's context is still live. A
  // cancel from the parent keeps the error that the call returned.
  const bool timedOut = !answer && Is(callCtx.Err(), ErrDeadlineExceeded) && !ctx.Err();
  cancelCall();
  if (!answer) {
    const std::string text = timedOut ? "LLM API call: no answer within " + FormatDuration(deps_.timeout - reserve)
                                      : answer.error().Message();
    log.Error("curator draft LLM call failed", {{"task", job.ID}, {"error", text}});
    fail(text);
    cancel();
    return;
  }
  Result<Json> draft = parseCuratorDraftJSON(*answer);
  if (!draft) {
    log.Error("curator draft JSON parse failed", {{"task", job.ID}, {"error", draft.error()}});
    fail(draft.error().Message());
    cancel();
    return;
  }
  // A failed completion report is only logged; no failure report follows it.
  if (Error err = deps_.client->CompleteCuratorDraft(ctx, runtimeID, job.ID, OrderedJson(*draft))) {
    log.Error("failed to report curator draft completion", {{"task", job.ID}, {"error", err}});
  } else {
    log.Info("curator draft completed", {{"task", shortTask}});
  }
  cancel();
}

}  // namespace tavix::daemon
