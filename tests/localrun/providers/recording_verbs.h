// Stand-ins for the server verbs of the reporters that keep what was sent, for tests
// that read the messages and usage a provider produced.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "localrun/message.h"
#include "localrun/reporter.h"
#include "localrun/usage.h"

namespace tavix::localrun::testing {

// mu guards posted and usage; the reporters' sender threads call the verbs.
class RecordingVerbs : public localRunMessagePoster, public localRunUsagePutter {
 public:
  Error PostJSON(const Context&, std::string_view, const OrderedJson& body, cli::DecodeInto out) const override {
    std::lock_guard lock(mu);
    posted.push_back(Json::parse(body.dump()));
    if (out) (void)out.Decode(Json{{"id", "m" + std::to_string(posted.size())}});
    return {};
  }
  Error PutJSON(const Context&, std::string_view, const OrderedJson& body, cli::DecodeInto) const override {
    std::lock_guard lock(mu);
    usage.push_back(Json::parse(body.dump()));
    return {};
  }
  std::vector<Json> Posted() const {
    std::lock_guard lock(mu);
    return posted;
  }
  // "type|source_key|content" of every posted message, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Json& m : Posted()) {
      out.push_back(m.value("type", "") + "|" + m.value("source_key", "") + "|" + m.value("content", ""));
    }
    return out;
  }
  std::vector<Json> Usage() const {
    std::lock_guard lock(mu);
    return usage;
  }

 private:
  mutable std::mutex mu;
  mutable std::vector<Json> posted;
  mutable std::vector<Json> usage;
};

}  // namespace tavix::localrun::testing
