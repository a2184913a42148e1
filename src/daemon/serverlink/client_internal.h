// Pieces shared by the files of the daemon REST client; not for its callers.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon::client_detail {

// The body of the calls that send nothing but "{}".
const OrderedJson& emptyBody();

// A claim or listing answer must be of the expected JSON type, so that an answer
// that does not decode is never taken for an empty one.
Error expectType(const Json& j, Json::value_t type, std::string_view what);

// {"task": record or null}: the answer of the per-runtime and curator claims.
template <class T>
Error decodeClaimed(const Json& j, std::optional<T>& out) {
  if (Error err = expectType(j, Json::value_t::object, "claim answer")) return err;
  return Wrap(wire::ReadOptionalRecord(j, "task", out), "task");
}

}  // namespace tavix::daemon::client_detail
