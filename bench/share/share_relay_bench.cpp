// The share endpoint's relay of a streamed answer of 1 MiB: a consumer fetches the same
// event stream from a loopback upstream once directly and once through the endpoint (a
// token check answered from the cache, the relay with its usage counting), and the
// benchmark reports what the endpoint adds: to the time of the first byte and to the
// whole answer, the latter also as a share of the direct fetch's time, and the processor
// time that each fetch costs the whole process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/share/listener.h"
#include "daemon/share/server.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace se = tavix::shareendpoint;

constexpr std::size_t kAnswerBytes = std::size_t{1} << 20;
constexpr std::size_t kPieceBytes = 16 * 1024;

// 1 MiB of text-delta events, their usage in the first and the last event.
std::string EventStream() {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":900,\"output_tokens\":1}}}\n\n";
  const std::string delta =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"a few words of the answer, streamed as the model writes them \"}}\n\n";
  while (out.size() + delta.size() < kAnswerBytes - 200) out += delta;
  out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":20000}}\n\n";
  return out;
}

class AlwaysActive : public se::Introspector {
 public:
  tavix::Result<se::Introspection> Introspect(const std::string&) override {
    return se::Introspection{true, "ws-bench", "u-bench", "task-bench", {}};
  }
};

struct Fetch {
  double firstByteUs = 0;
  double totalUs = 0;
  double cpuUs = 0;   // of the whole process (consumer, endpoint and upstream threads)
  double sleeps = 0;  // times a thread of the process waited for another (voluntary switches)
};

struct ProcessUse {
  double cpuUs = 0;
  double sleeps = 0;
};

ProcessUse ProcessNow() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec),
          static_cast<double>(ru.ru_nvcsw)};
}

struct Rig {
  Rig() : stream(EventStream()) {
    upstream.Handle("POST", "/v1/messages", [this](const tavix::net::ServerRequest&) {
      tavix::net::ServerResponse r;
      r.headers.Set("Content-Type", "text/event-stream");
      r.stream = [this](tavix::net::ResponseStream& w) {
        for (std::size_t i = 0; i < stream.size(); i += kPieceBytes) {
          if (!w.Write(std::string_view(stream).substr(i, kPieceBytes)) || !w.Flush()) return;
        }
      };
      return r;
    });
    if (!upstream.Start()) std::abort();
    se::Config c;
    c.Enabled = true;
    c.WorkspaceID = "ws-bench";
    c.Providers = {se::Provider{"bench", upstream.BaseURL(), "", "sk-bench", {"claude-bench"}, ""}};
    server = std::make_shared<se::Server>(c, std::make_shared<AlwaysActive>());
    server->Log = tavix::Logger();
    auto l = se::Listen(server, 0, {"127.0.0.1"});
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
      std::abort();
    }
    listener = std::move(*l);
  }

  Fetch Get(const std::string& base) {
    tavix::net::HttpRequest req;
    req.method = "POST";
    req.url = base + "/v1/messages";
    req.headers.Set("Authorization", std::string("Bearer ") + se::kShareTokenPrefix + "bench");
    req.body = R"({"model":"claude-bench","stream":true})";
    std::size_t got = 0;
    Clock::time_point first{};
    const ProcessUse useStart = ProcessNow();
    const Clock::time_point start = Clock::now();
    req.body_sink = [&](std::string_view chunk) {
      if (got == 0) first = Clock::now();
      got += chunk.size();
      return tavix::Error();
    };
    auto resp = client.Do(tavix::Context::Background(), req);
    const Clock::time_point end = Clock::now();
    const ProcessUse useEnd = ProcessNow();
    if (!resp || resp->status != 200 || got != stream.size()) {
      std::fprintf(stderr, "fetch from %s failed\n", base.c_str());
      std::abort();
    }
    return {std::chrono::duration<double, std::micro>(first - start).count(),
            std::chrono::duration<double, std::micro>(end - start).count(), useEnd.cpuUs - useStart.cpuUs,
            useEnd.sleeps - useStart.sleeps};
  }

  std::string stream;
  tavix::net::HttpServer upstream;
  std::shared_ptr<se::Server> server;
  std::unique_ptr<se::ShareListener> listener;
  tavix::net::HttpClient client{30s};
};

void BM_ShareRelayVersusDirect(benchmark::State& state) {
  Rig rig;
  rig.Get(rig.upstream.BaseURL());  // warm both paths: connections, token cache
  rig.Get(rig.listener->Endpoints()[0]);
  double directFirst = 0, directTotal = 0, relayFirst = 0, relayTotal = 0, directCPU = 0, relayCPU = 0;
  double directSleeps = 0, relaySleeps = 0;
  for (auto _ : state) {
    Fetch d = rig.Get(rig.upstream.BaseURL());
    Fetch r = rig.Get(rig.listener->Endpoints()[0]);
    directFirst += d.firstByteUs;
    directTotal += d.totalUs;
    relayFirst += r.firstByteUs;
    relayTotal += r.totalUs;
    directCPU += d.cpuUs;
    relayCPU += r.cpuUs;
    directSleeps += d.sleeps;
    relaySleeps += r.sleeps;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_total_us"] = directTotal / n;
  state.counters["relay_total_us"] = relayTotal / n;
  state.counters["added_total_pct"] = 100.0 * (relayTotal - directTotal) / directTotal;
  state.counters["direct_first_byte_us"] = directFirst / n;
  state.counters["relay_first_byte_us"] = relayFirst / n;
  state.counters["added_first_byte_us"] = (relayFirst - directFirst) / n;
  // The work the endpoint adds, apart from waiting for a processor: on a busy machine the
  // times above are mostly the extra thread hand-offs of a relay (consumer, endpoint,
  // upstream) waiting their turn.
  state.counters["direct_cpu_us"] = directCPU / n;
  state.counters["relay_cpu_us"] = relayCPU / n;
  // The hand-offs between threads that a fetch costs, the measure that a busy machine
  // does not change: each one waits for a processor to be free.
  state.counters["direct_sleeps"] = directSleeps / n;
  state.counters["relay_sleeps"] = relaySleeps / n;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rig.stream.size()) * 2);
}
BENCHMARK(BM_ShareRelayVersusDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The counting alone, over the same stream in the relay's pieces.
void BM_UsageMeter(benchmark::State& state) {
  const std::string stream = EventStream();
  for (auto _ : state) {
    se::UsageMeter meter;
    for (std::size_t i = 0; i < stream.size(); i += kPieceBytes) meter.Write(std::string_view(stream).substr(i, kPieceBytes));
    meter.Finish();
    benchmark::DoNotOptimize(meter.Counted());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_UsageMeter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
