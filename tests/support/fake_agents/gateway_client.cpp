// gateway-client PATH MODEL [abort-after=N] [key=KEY]: what a shared-billing agent
// program does with its gateway: one streamed model request (POST PATH with a small
// messages body naming MODEL) to $TAVIX_CLAUDE_GATEWAY_BASE_URL with the bearer
// credential $TAVIX_CLAUDE_GATEWAY_KEY (or KEY instead). Prints "status N" and then
// the answer's body exactly as it came, between lines "--- body" and "--- end".
// With abort-after, it stops reading once N bytes of the body arrived and closes the
// connection, as a program that was stopped mid-answer; the status line then reads
// "status N aborted". Exits 1 when no answer came at all.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/strings.h"
#include "net/http_client.h"

int main(int argc, char** argv) {
  using namespace tavix;
  if (argc < 3) {
    std::fprintf(stderr, "usage: gateway-client PATH MODEL [abort-after=N] [key=KEY]\n");
    return 2;
  }
  std::string key = LookupEnv("TAVIX_CLAUDE_GATEWAY_KEY").value_or("");
  std::size_t abortAfter = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (HasPrefix(arg, "abort-after=")) abortAfter = std::strtoul(arg.c_str() + 12, nullptr, 10);
    if (HasPrefix(arg, "key=")) key = arg.substr(4);
  }
  net::HttpRequest req;
  req.method = "POST";
  req.url = LookupEnv("TAVIX_CLAUDE_GATEWAY_BASE_URL").value_or("") + argv[1];
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Anthropic-Version", "2023-06-01");
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Authorization", "Bearer " + key);
  req.body = std::string(R"({"model":")") + argv[2] +
             R"(","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]})";
  int status = 0;
  std::string body;
  bool aborted = false;
  req.head_sink = [&](int st, const net::HttpHeaders&) -> Error {
    status = st;
    return {};
  };
  req.body_sink = [&](std::string_view chunk) -> Error {
    body.append(chunk);
    if (abortAfter > 0 && body.size() >= abortAfter) {
      aborted = true;
      return NewError("stopped reading");
    }
    return {};
  };
  auto resp = net::HttpClient(std::chrono::seconds(60)).Do(Context::Background(), req);
  if (status == 0) {
    std::fprintf(stderr, "gateway-client: %s\n", resp ? "no status" : resp.error().Message().c_str());
    return 1;
  }
  std::printf("status %d%s\n--- body\n%s\n--- end\n", status, aborted ? " aborted" : "", body.c_str());
  return 0;
}
