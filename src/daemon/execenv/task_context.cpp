/*
 * Turns a project resource into a JSON object, embedding its raw reference as parsed JSON rather
 * than as a string.
 */
#include "daemon/execenv/task_context.h"

#include "daemon/execenv/json_value.h"

namespace tavix::execenv {

Result<OrderedJson> projectResourceJSON(const ProjectResourceForEnv& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["resource_type"] = r.ResourceType;
  // An empty reference becomes {}, whereas text that does not parse fails the whole conversion.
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

Result<std::string> ProjectResourceForEnv::MarshalJSON() const {
  auto j = projectResourceJSON(*this);
  if (!j) return Fail(j.error());
  return MarshalGo(*j);
}

}  // namespace tavix::execenv
