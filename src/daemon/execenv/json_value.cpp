/*
 * Turns project resources into ordered JSON and text. MarshalJSON builds the object through
 * projectResourceJSON, which parses the embedded reference, and a parser exception becomes an
 * error result that each caller passes on.
 */
#include "daemon/execenv/json_value.h"

namespace tavix::execenv {

Result<OrderedJson> parseOrderedJSON(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

Result<OrderedJson> projectResourceJSON(const ProjectResourceForEnv& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["resource_type"] = r.ResourceType;
  // Empty text is not valid JSON and would fail in the parser, so it is handled first.
  if (r.ResourceRef.empty()) {
    j["resource_ref"] = OrderedJson::object();
  } else {
    auto ref = parseOrderedJSON(r.ResourceRef);
    if (!ref) return Fail(ref.error());
    j["resource_ref"] = std::move(*ref);
  }
  if (!r.Label.empty()) j["label"] = r.Label;
  return j;
}

Result<std::string> MarshalJSON(const ProjectResourceForEnv& r) {
  auto j = projectResourceJSON(r);
  if (!j) return Fail(j.error());
  return MarshalGo(*j);
}

std::string marshalIndented(const OrderedJson& j) { return MarshalGo(j, MarshalOptions{.indent = "  "}); }

}  // namespace tavix::execenv
