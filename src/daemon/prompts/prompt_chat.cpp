// The prompt of a chat task, from the web app or from an outside chat platform.
#include <map>
#include <set>

#include "base/quote.h"
#include "daemon/execenv/brief_sections.h"
#include "daemon/prompts/prompt.h"
#include "daemon/prompts/slash_skill.h"

namespace tavix::daemon {

namespace {

// Tells the agent where the conversation lives and how, if at all, it can read more of it. The
// caller runs this only for a non-empty ChatChannelType.
void writePlatformBlock(std::string& b, const Task& task) {
  const std::string d = execenv::ChannelDisplayName(task.ChatChannelType);
  b += "You are operating inside a " + d + " conversation — not the Tavix web app. This conversation and its "
       "history live in " + d + ", NOT in Tavix; never look in Tavix issues or comments for it.\n";
  // The match is exact. For any other platform the agent is told that no reader exists, so
  // supporting history on another one means adding a branch here.
  if (task.ChatChannelType == "slack") {
    b += "The message below may be only what triggered you. Read the conversation with:\n";
    b += "- `tavix chat history --output json` — the channel overview: recent top-level messages, each thread "
         "tagged with a `thread_id` and `reply_count`. It does NOT expand thread contents.\n";
    b += "- `tavix chat thread [<thread_id>] --output json` — read one thread's messages; omit the id to read the "
         "thread you are in, or pass a `thread_id` from the overview to read a specific thread.\n";
    // Only the starting command differs. Inside a thread the bare thread command already reads the
    // right one; at the top level the overview must come first, since it supplies the thread ids.
    if (task.ChatInThread) {
      b += "You were @mentioned inside a thread: start with `tavix chat thread` to read it; if you need the wider "
           "channel, run `tavix chat history` and open a specific thread with `tavix chat thread <thread_id>`.\n";
    } else {
      b += "You were @mentioned at the channel top level: start with `tavix chat history` to see the channel, then "
           "read a specific thread's contents with `tavix chat thread <thread_id>`.\n";
    }
    b += "Do these reads SILENTLY, as an internal step: they gather context and are no part of your answer. Do not "
         "begin your reply by narrating what you are about to read or have just read (not \"我先看一下频道记录……\", "
         "not \"Let me check the thread first…\") — give the user the answer only.\n";
  } else {
    // No read command is offered here, which keeps the agent from trying the slack ones.
    b += "Work from the context already provided to you below — Tavix has no history reader for " + d +
         ", so there is no command that can fetch more of this conversation. If you genuinely need earlier context "
         "that is not here, ask the user for it rather than guessing.\n";
  }
  b += "\n";
}

// The names of the agent's skills the message links to, in the message's order.
std::vector<std::string> selectedSkillNames(const Task& task) {
  // Returns early, without parsing the message, when there is no skill to match against.
  if (!task.Agent || task.Agent->Skills.empty()) return {};
  std::vector<SlashSkillRef> refs = ExtractSlashSkills(task.ChatMessage);
  if (refs.empty()) return {};
  std::map<std::string, std::string> names;
  // emplace keeps the first entry, so if two skills share an id the earlier one supplies the name.
  for (const auto& s : task.Agent->Skills) names.emplace(s.ID, s.Name);
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (const auto& r : refs) {
    // A link to an id the agent lacks is dropped, and a repeated link counts once. Links to s2,
    // s9, s2, s1, with only s1 and s2 owned, give the names of s2 and then s1. The name comes from
    // the agent's record, not from the message.
    auto it = names.find(r.ID);
    if (it != names.end() && kept.insert(r.ID).second) out.push_back(it->second);
  }
  return out;
}

}  // namespace

// General rules come first, then platform and skill context, then the message, and last the file
// rules, which depend on the platform.
std::string buildChatPrompt(const Task& task) {
  std::string b = "You are running as a chat assistant for a Tavix workspace.\n";
  b += "A user is chatting with you directly. Respond to their message.\n\n";
  writeLanguageInstruction(b);
  writeRetryInstruction(b, task);
  if (!task.ChatChannelType.empty()) writePlatformBlock(b, task);
  if (std::vector<std::string> skills = selectedSkillNames(task); !skills.empty()) {
    b += "Explicitly selected skills:\n";
    for (const auto& name : skills) b += "- " + name + "\n";
    b += "\n";
  }
  b += "User message:\n" + task.ChatMessage + "\n";
  if (!task.ChatMessageAttachments.empty()) {
    b += "\nAttachments on this message:\n";
    for (const auto& a : task.ChatMessageAttachments) {
      // Quoted because a filename may hold spaces that would blur it into the next field.
      b += "- id=" + a.ID + " filename=" + Quote(a.Filename);
      if (!a.ContentType.empty()) b += " content_type=" + a.ContentType;
      b += "\n";
    }
    b += "Use `tavix attachment download <id>` to fetch each file locally before referring to it.\n";
    b += "When creating an issue that should preserve one of these attachments, pass `--attachment-id <id>` to "
         "`tavix issue create` in addition to keeping the attachment markdown inline.\n";
  }
  // The upload command binds a file only to a reply in the web app, so on an outside platform the
  // agent must describe the file instead of sending it.
  if (!task.ChatChannelType.empty()) {
    b += "\nThis reply is delivered to " + execenv::ChannelDisplayName(task.ChatChannelType) +
         " as text. No file can be attached to it: `tavix attachment upload` binds to a chat reply in the Tavix "
         "app, which this is not. Describe any file you produced in words; never write its local path as a link, "
         "and never upload it and then write as though it had arrived.\n";
  } else {
    b += "\nIf you produce a file or image for your reply, include it by running `tavix attachment upload "
         "<local-path>`. The file binds to your reply by itself and shows as an attachment card below it even when "
         "you paste nothing; the command also returns a `markdown` snippet you may paste on a line of its own to "
         "place the item (files render as a card, images inline).\n";
  }
  return b;
}

}  // namespace tavix::daemon
