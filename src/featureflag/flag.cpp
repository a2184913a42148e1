/*
 * Carries the subject of an evaluation in a context under a private key and reads its fields by
 * name. EvalContextFrom returns a copy, so a caller can change the result without affecting the
 * context.
 */
#include "featureflag/flag.h"

#include <any>
#include <memory>

namespace tavix::featureflag {
namespace {
// Only its address matters: it keys the subject among the context's values.
const char kEvalContextKey = 0;
}  // namespace

std::string_view ReasonText(Reason reason) {
  switch (reason) {
    case Reason::Static:
      return "static";
    case Reason::Percent:
      return "percent";
    case Reason::Error:
      return "error";
    case Reason::Default:
      break;
  }
  return "default";
}

std::optional<std::string> EvalContext::Lookup(std::string_view name) const {
  const std::string* value = nullptr;
  // The fixed names are tested first, so an attribute called "user_id" cannot stand in for the
  // field, even when the field is empty.
  if (name == "user_id") {
    value = &UserID;
  } else if (name == "workspace_id") {
    value = &WorkspaceID;
  } else if (auto it = Attributes.find(name); it != Attributes.end()) {
    value = &it->second;
  }
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

Context WithEvalContext(const Context& parent, EvalContext ec) {
  return WithValue(parent, &kEvalContextKey, std::make_shared<const EvalContext>(std::move(ec)));
}

EvalContext EvalContextFrom(const Context& ctx) {
  std::any v = ctx.Value(&kEvalContextKey);
  // The pointer form of any_cast gives null for a missing value or another type instead of
  // throwing.
  if (auto* p = std::any_cast<std::shared_ptr<const EvalContext>>(&v); p != nullptr && *p) return **p;
  return {};
}

}  // namespace tavix::featureflag
