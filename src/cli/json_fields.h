// Members of the server's generic JSON answers read as the typed records of a Go
// client would read them: a string or a boolean, the zero value when the member is
// missing, null or of another type.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tavix::cli {

inline std::string stringField(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? FindKey(object, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline bool boolField(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? FindKey(object, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace tavix::cli
