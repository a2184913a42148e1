// Shared pieces of the JSON forms of this folder's records.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::protocol {

// The first error of a list of field reads, or none.
inline Error FirstError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return {};
}

// A record may be decoded from an object or from null (which leaves it unchanged).
inline Error CheckRecordJSON(const Json& j, std::string_view record) {
  if (j.is_null() || j.is_object()) return {};
  return Errorf("json: cannot unmarshal {} into {}", j.type_name(), record);
}

// A record decoded from an object or null: CheckRecordJSON's error for anything else,
// else the first error of its field reads. The reads look into objects alone, so on
// any other value they leave their fields as they were.
inline Error ReadRecordFields(const Json& j, std::string_view record, std::initializer_list<Error> reads) {
  if (Error err = CheckRecordJSON(j, record)) return err;
  return FirstError(reads);
}

// Reads the member `key`, a list of records each decoded with FromJSON, into `out`; a
// missing member or null leaves `out` unchanged, anything but a list is an error.
template <class T>
Error ReadRecordList(const Json& object, std::string_view key, std::vector<T>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) {
    return Errorf("json: cannot unmarshal {} into field \"{}\" of type list", v->type_name(), key);
  }
  std::vector<T> items(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (Error err = FromJSON((*v)[i], items[i])) return err;
  }
  out = std::move(items);
  return {};
}

// Sets `key` unless `value` is empty (a JSON "omitempty" field).
template <class V>
void PutOmitEmpty(OrderedJson& j, const char* key, const V& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace tavix::protocol
