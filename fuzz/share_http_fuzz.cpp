// What the share endpoint and the share router read off a request and an answer. The
// input is one request: "METHOD target", header lines, a blank line and the body ("@CRED@"
// in a header stands for the router session's credential). Both head checks take any
// head; the model read and rewritten from any body keeps every other member as the client
// wrote it; the usage of any answer body is the same however its stream is cut.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz_check.h"
#include "share_fakes.h"
#include "daemon/share/request_fields.h"
#include "daemon/share/router.h"
#include "daemon/share/server.h"
#include "daemon/share/usage.h"
#include "net/http_server.h"
#include "net/url.h"

using namespace tavix;

namespace {

// The request as the HTTP server hands it on: method, target, path and query, headers.
net::ServerRequest requestOf(std::string_view input, const std::string& credential) {
  net::ServerRequest req;
  req.remote_addr = "10.0.0.2:51000";
  std::size_t end = input.find("\n\n");
  std::string_view head = input.substr(0, end);
  req.body = end == std::string_view::npos ? std::string() : std::string(input.substr(end + 2));
  std::size_t nl = head.find('\n');
  std::string_view first = head.substr(0, nl);
  std::size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    req.raw_query = req.target.substr(q + 1);
    req.query = net::ParseQuery(req.raw_query);
  }
  while (nl != std::string_view::npos) {
    std::size_t next = head.find('\n', nl + 1);
    std::string_view line = head.substr(nl + 1, next == std::string_view::npos ? std::string_view::npos : next - nl - 1);
    nl = next;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value = TrimSpace(line.substr(colon + 1));
    tavix::fuzz::ReplaceAll(value, "@CRED@", credential);
    req.headers.Add(std::string(line.substr(0, colon)), value);
  }
  return req;
}

void checkRewrite(const std::string& body) {
  const std::string model = "mapped-<model>";
  Result<std::string> out = sharerouter::RewriteModel(body, model);
  if (!out) return;
  Result<Json> before = ParseJSON(body);
  Result<Json> after = ParseJSON(*out);
  FUZZ_CHECK(before.has_value(), "a body that does not parse was rewritten");
  FUZZ_CHECK(after.has_value() && after->is_object(), "the rewritten body does not parse: " + *out);
  Json want = *before;
  want["model"] = model;
  FUZZ_CHECK(*after == want, "the rewrite changed more than the model: " + *out);
  FUZZ_CHECK(shareendpoint::requestModel(*out) == model, "the rewritten body names another model");
  Result<std::string> again = sharerouter::RewriteModel(*out, model);
  FUZZ_CHECK(again && *again == *out, "a second rewrite to the same model changed the body");
}

void checkUsage(std::string_view body, std::size_t piece) {
  shareendpoint::Usage whole = shareendpoint::ParseUsageSSE(body);
  shareendpoint::UsageMeter meter;
  for (std::size_t at = 0; at < body.size(); at += piece) meter.Write(body.substr(at, piece));
  meter.Finish();
  FUZZ_CHECK(meter.Counted() == whole, "the cut of the event stream changed its usage");
  (void)shareendpoint::ParseUsageJSON(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  static tavix::fuzz::GoodIssuer issuer;
  static sharerouter::Router router(&issuer);
  static const std::string credential = [] {
    Result<std::string> c = router.SetSource(
        "ws-1", "t-1", {{"u-1", "claude-x", "", "http://10.0.0.5:47821", false}, {"u-3", "any", "gpt-y", "http://10.0.0.6:47821", true}});
    FUZZ_CHECK(c.has_value(), "no router session");
    return *c;
  }();

  net::ServerRequest req = requestOf(input, credential);
  {
    net::ServerRequest head = req;
    head.body.clear();
    (void)router.CheckHead(head);
  }
  shareendpoint::Config config;
  config.Enabled = true;
  config.WorkspaceID = "ws-1";
  config.WhitelistMode = "whitelist";
  config.WhitelistUserIDs = {"u-2"};
  config.Providers = {{"main", "http://127.0.0.1:9", "api_key", "sk-test", {"claude-x"}, "up-1"}};
  shareendpoint::Server server(config, std::make_shared<tavix::fuzz::FixedIntrospector>());
  server.WorkspaceID = "ws-1";
  server.Limits = std::make_shared<shareendpoint::Limiter>();
  {
    net::ServerRequest head = req;
    head.body.clear();
    (void)server.CheckHead(head);
  }

  (void)shareendpoint::bearerCredential(req);
  std::string model = shareendpoint::requestModel(req.body);
  (void)router.Eligible(shareendpoint::bearerCredential(req), model);
  checkRewrite(req.body);
  checkUsage(req.body, size == 0 ? 1 : 1 + data[size - 1] % 17);
  return 0;
}
