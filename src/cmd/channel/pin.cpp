/*
 * Pins and unpins channels for the current user and lists the pinned ones. Pin and unpin first
 * resolve the typed reference to a channel, then send their request with the resolved id through
 * the same scope. Listing needs no lookup: it fetches the pins, checks their shape and keeps those
 * of channels. Status lines go to the error stream, which leaves standard output to the JSON or
 * the table.
 */
#include "cmd/channel/pin.h"

#include <ostream>
#include <vector>

#include "base/byte_cut.h"
#include "cmd/channel/shared.h"
#include "cli/errors.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/path_segment.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;
namespace {

// Keeps the open scope together with the channel found through it, so the caller's request runs on
// the same client and context as the lookup.
struct ChannelScope {
  RequestScope scope;
  resolvedID channel;
};

Result<ChannelScope> openChannelScope(const CommandEnv& env, const std::string& ref) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  auto channel = resolveChannelRef(scope->ctx(), scope->client(), ref);
  // A failed lookup is worded by wrapResolve, while a scope that would not open reports its own
  // error.
  if (!channel) return Fail(wrapResolve(channel.error(), "channel"));
  return ChannelScope{std::move(*scope), std::move(*channel)};
}

}  // namespace

Error runChannelPin(const CommandEnv& env, const ChannelPinOptions& opts) {
  auto s = openChannelScope(env, opts.ChannelRef);
  if (!s) return s.error();
  // The id sent is the resolved one, never the slug or prefix that was typed.
  OrderedJson body = {{"item_type", "channel"}, {"item_id", s->channel.ID}};
  Json answer;
  if (Error err = s->scope.client().PostJSON(s->scope.ctx(), "/api/pins", body, &answer)) {
    // Pinning twice is not a failure: a 409 ends in success with a note on the error stream.
    // Standard output stays empty then, even with JSON output, because there is no new record to
    // print.
    if (const auto* http = As<HTTPError>(err); http && http->StatusCode == 409) {
      env.Err() << "Channel " << TerminalSafe(s->channel.Display) << " is already pinned.\n";
      return {};
    }
    return Wrap(err, "pin channel");
  }
  env.Err() << "Pinned channel " << TerminalSafe(s->channel.Display) << ".\n";
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  return {};
}

Error runChannelUnpin(const CommandEnv& env, const ChannelPinOptions& opts) {
  auto s = openChannelScope(env, opts.ChannelRef);
  if (!s) return s.error();
  // No status gets special treatment here, unlike the 409 in pin: whatever DeleteJSON reports as
  // an error fails the command.
  if (Error err = s->scope.client().DeleteJSON(s->scope.ctx(), "/api/pins/channel/" + pathSegment(s->channel.ID))) {
    return Wrap(err, "unpin channel");
  }
  env.Err() << "Unpinned channel " << TerminalSafe(s->channel.Display) << ".\n";
  return {};
}

Error runChannelPins(const CommandEnv& env, const ChannelPinOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json pins;
  Error err = scope->client().GetJSON(scope->ctx(), "/api/pins", &pins);
  // A null answer passes as an empty list; an object, string or number is an error. Shape errors
  // are stored in `err` so that they get the same prefix as a failed request.
  if (!err && !pins.is_array() && !pins.is_null()) {
    err = Errorf("json: cannot unmarshal {} into a list of pins", pins.type_name());
  }
  if (!err && pins.is_array()) {
    for (const Json& p : pins) {
      // Null entries are let through here and dropped by the filter below: [null] lists nothing,
      // while [null, 5] fails on the 5.
      if (!p.is_object() && !p.is_null()) {
        err = Errorf("json: cannot unmarshal {} into a pin", p.type_name());
        break;
      }
    }
  }
  if (err) return Wrap(err, "list pins");
  // Starting from an array makes the JSON output [] and not null when no channel is pinned.
  Json kept = Json::array();
  if (pins.is_array()) {
    for (const Json& p : pins) {
      if (p.is_object() && strVal(p, "item_type") == "channel") kept.push_back(p);
    }
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), kept);
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : kept) {
    // Sixteen bytes is the length of 2024-05-01T10:20, so a timestamp in that form ends at its
    // minutes.
    rows.push_back({strVal(p, "title"), strVal(p, "channel_slug"), shortID(strVal(p, "item_id"), opts.FullID),
                    strVal(p, "channel_access_mode"), firstBytesWhole(strVal(p, "created_at"), 16)});
  }
  PrintTable(env.Out(), {"NAME", "SLUG", "ID", "ACCESS", "PINNED_AT"}, rows);
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newChannelPinCmd(cmdkit::RunFunc<ChannelPinOptions> runF) {
  auto o = std::make_shared<ChannelPinOptions>();
  auto c = leaf("pin <id|slug>", "Pin a channel to the sidebar for the current user", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ChannelRef = args[0];
                  return runF ? runF(*o) : runChannelPin(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelUnpinCmd(cmdkit::RunFunc<ChannelPinOptions> runF) {
  auto o = std::make_shared<ChannelPinOptions>();
  o->Output.clear();  // unpin prints no record
  return leaf("unpin <id|slug>", "Unpin a channel from the sidebar for the current user", 1,
              [o, runF](Command& c, const Args& args) {
                o->ChannelRef = args[0];
                return runF ? runF(*o) : runChannelUnpin(commandEnv(c), *o);
              });
}

std::unique_ptr<Command> newChannelPinsCmd(cmdkit::RunFunc<ChannelPinOptions> runF) {
  auto o = std::make_shared<ChannelPinOptions>();
  auto c = leaf("pins", "List the channels the current user has pinned", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runChannelPins(commandEnv(c), *o);
  });
  // The options type starts out with JSON output, which suits pin; the default given here makes
  // this verb print a table.
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, "Show the full channel UUID alongside the slug");
  return c;
}

}  // namespace tavix::cmd
