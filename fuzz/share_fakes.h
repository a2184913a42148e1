// The server's side of sharing as the share targets fake it: a token check that finds a
// share token valid when it holds "good" (its member "u-9" when it also holds
// "stranger", else "u-2"), an issuer whose tokens pass it, and the substitution of the
// router session's credential for "@CRED@" in an input.
#pragma once

#include <string>
#include <string_view>

#include "daemon/share/router.h"
#include "daemon/share/server.h"

namespace tavix::fuzz {

class FixedIntrospector : public shareendpoint::Introspector {
 public:
  Result<shareendpoint::Introspection> Introspect(const std::string& token) override {
    shareendpoint::Introspection v;
    v.Active = token.find("good") != std::string::npos;
    v.WorkspaceID = "ws-1";
    v.ConsumerUserID = token.find("stranger") != std::string::npos ? "u-9" : "u-2";
    v.TaskID = "t-1";
    return v;
  }
};

class GoodIssuer : public sharerouter::TokenIssuer {
 public:
  Result<std::string> Issue(const std::string&, const std::string&, const std::string&) override {
    return std::string("tvxshare-good");
  }
};

inline void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace tavix::fuzz
