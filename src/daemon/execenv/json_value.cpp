#include "daemon/execenv/json_value.h"

namespace tavix::execenv {

Result<OrderedJson> parseOrderedJSON(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

std::string marshalIndented(const OrderedJson& j) { return MarshalGo(j, MarshalOptions{.indent = "  "}); }

}  // namespace tavix::execenv
