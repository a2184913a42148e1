// The messages of one decoded "assistant" or "user" line (see line_pipeline.h): what
// the line gives without regard to the run it is in. Traced, they are made on the
// applying thread in line order, since the trace is part of the run; untraced, on a
// decoder thread ahead of it.
#include "agent/claude/line_pipeline.h"
#include "agent/diagnostics.h"

namespace tavix::agent {

namespace {

// Whether claudeCommandInput(input) is non-empty, without making the trimmed copy for
// the usual ASCII command.
bool hasCommandInput(const Json& input) {
  if (!input.is_object()) return false;
  for (std::string_view key : kClaudeCommandKeys) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && claudeIsNonBlank(it->get_ref<const std::string&>()))
      return true;
  }
  return false;
}

}  // namespace

int claudeAssistantMessages(claudeMessageContent& mc, std::vector<Message>& out, std::string& text,
                            const TraceCallback& trace) {
  text.clear();
  int toolUses = 0;
  // The blocks are used up: their texts and inputs move into the messages.
  for (claudeContentBlock& b : mc.content) {
    if (b.type == "text" && !b.text.empty()) {
      text += b.text;
      if (trace) {
        trace("normalized", b.text, "");
        emitDisplayEvent(trace, "assistant_text", "Claude", b.text);
      }
      Message& m = out.emplace_back();
      m.Type = MessageText;
      m.Content = std::move(b.text);
    } else if (b.type == "thinking" && !b.text.empty()) {
      if (trace) emitDisplayEvent(trace, "thinking", "Thinking", b.text);
      Message& m = out.emplace_back();
      m.Type = MessageThinking;
      m.Content = std::move(b.text);
    } else if (b.type == "tool_use") {
      ++toolUses;
      ToolInput input;
      if (!b.inputText.empty()) {
        // The one-pass decoder's text: the document is made only if someone asks.
        if (b.name == "Bash" && !b.inputHasCommand) continue;
        input = ToolInput::FromText(std::move(b.inputText));
      } else {
        Json doc = b.input.is_object() ? std::move(b.input) : Json::object();
        if (b.name == "Bash" && !hasCommandInput(doc)) continue;
        input = std::move(doc);
      }
      if (trace) {
        emitClaudeToolUse([&out](Message m) { out.push_back(std::move(m)); }, trace, b.name, b.id,
                          input.Doc(), Json());
        continue;
      }
      // Untraced, the message is all there is to it: made in place.
      Message& m = out.emplace_back();
      m.Type = MessageToolUse;
      m.Tool = std::move(b.name);
      m.CallID = std::move(b.id);
      m.Input = std::move(input);
    }
  }
  return toolUses;
}

std::pair<bool, bool> claudeUserMessages(
    claudeMessageContent& mc, const std::function<std::vector<std::string>&()>& resultTexts,
    std::vector<Message>& out, const TraceCallback& trace) {
  bool denied = false, async = false;
  std::size_t idx = 0;
  for (claudeContentBlock& b : mc.content) {
    if (b.type != "tool_result") continue;
    std::vector<std::string>& texts = resultTexts();  // each text is taken once
    std::string output = idx < texts.size() ? std::move(texts[idx])
                                            : (b.content.is_null() ? "" : MarshalGo(b.content));
    ++idx;
    if (claudeToolResultHasAsyncLaunch(b.content)) async = true;
    if (isClaudePermissionNotGranted(output)) denied = true;
    if (trace) {
      trace("normalized", "[tool_result: " + b.tool_use_id + "]", output);
      emitDisplayEvent(trace, "tool_result", "Tool result", output,
                       Json{{"call_id", b.tool_use_id}});
    }
    Message& m = out.emplace_back();
    m.Type = MessageToolResult;
    m.CallID = std::move(b.tool_use_id);
    m.Output = std::move(output);
  }
  return {denied, async};
}

void claudeBuildLineMessages(claudeDecodedLine& l, std::vector<Message>& out) {
  claudeLineEvent& ev = l.event;
  if (ev.type == "assistant") {
    l.toolUses = claudeAssistantMessages(ev.message, out, l.text, TraceCallback());
  } else {
    l.userOutcome = claudeUserMessages(
        ev.message, [&]() -> std::vector<std::string>& { return ev.toolResultTexts; }, out,
        TraceCallback());
  }
  // The used-up blocks go now, while they are still in the cache, rather than when
  // the line's place is next decoded into.
  ev.message.content.clear();
  ev.toolResultTexts.clear();
  l.built = true;
  l.messagesEnd = out.size();
}

}  // namespace tavix::agent
