/*
 * Holds what the channel commands have in common: the route of a channel, the text of table cells,
 * the printing of a single record and the builder for read verbs. The cell helpers turn missing or
 * wrongly typed fields into a fallback text instead of failing, so one odd record does not stop a
 * table.
 */
#include "cmd/channel/shared.h"

#include <cmath>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/path_segment.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

std::string channelRoute(std::string_view channelID) { return "/api/channels/" + pathSegment(channelID); }

std::string boolMark(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_boolean() && it->get<bool>() ? "✓" : "";
}

Error printChannelRecord(std::ostream& out, std::string_view output, const Json& record,
                         const std::vector<std::string>& headers, const std::vector<std::string>& keys) {
  // Any form other than "table" prints JSON. Headers and keys pair up by position, so both lists
  // need the same length and order.
  if (output != "table") return PrintJSON(out, record);
  std::vector<std::string> row;
  for (const std::string& k : keys) {
    const Json* v = record.is_object() && record.contains(k) ? &record.at(k) : nullptr;
    row.push_back(v && v->is_boolean() ? boolMark(record, k) : fieldText(record, k));
  }
  PrintTable(out, headers, {row});
  return {};
}

std::string truncatedCount(const Json& object, std::string_view key, std::string_view otherwise) {
  if (!object.is_object()) return std::string(otherwise);
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return std::string(otherwise);
  // Integers are written from their own digits: a double would round large ones.
  if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
  // This test is true of unsigned values too, so the unsigned one has to stay ahead of it:
  // 18446744073709551615 read as a long long would print as -1.
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  // Fractions are cut toward zero, not rounded: 2.9 gives 2. A value of -0.4 becomes -0, which the
  // format below would print with its sign.
  double d = std::trunc(it->get<double>());
  if (d == 0) return "0";  // also -0
  return fmt::format("{:.0f}", d);
}

std::unique_ptr<cmdkit::Command> channelReadLeaf(const char* use, const char* shortDesc,
                                                 Error (*run)(const CommandEnv&, const ChannelReadOptions&),
                                                 cmdkit::RunFunc<ChannelReadOptions> runF) {
  auto o = std::make_shared<ChannelReadOptions>();
  auto c = leaf(use, shortDesc, 1, [o, run, runF](cmdkit::Command& c, const std::vector<std::string>& args) {
    o->ChannelID = args[0];
    return runF ? runF(*o) : run(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, kChannelFullIDHelp);
  return c;
}

}  // namespace tavix::cmd
