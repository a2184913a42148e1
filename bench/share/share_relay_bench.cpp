// The share endpoint's relay of a streamed answer of 1 MiB: a consumer fetches the same
// event stream from a loopback upstream once directly and once through the endpoint (a
// token check answered from the cache, the relay with its usage counting), and the
// benchmark reports what the endpoint adds: to the time of the first byte and to the
// whole answer, the latter also as a share of the direct fetch's time, and the processor
// time that each fetch costs the whole process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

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

// `bytes` (1 MiB unless told) of text-delta events, their usage in the first and the
// last event.
std::string EventStream(std::size_t bytes = kAnswerBytes) {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":900,\"output_tokens\":1}}}\n\n";
  const std::string delta =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"a few words of the answer, streamed as the model writes them \"}}\n\n";
  while (out.size() + delta.size() < bytes - 200) out += delta;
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

// The sums of a benchmark's fetches of one kind, for per-fetch means at the end.
struct FetchTotals {
  Fetch sum;
  void Add(const Fetch& f) {
    sum.firstByteUs += f.firstByteUs;
    sum.totalUs += f.totalUs;
    sum.cpuUs += f.cpuUs;
    sum.sleeps += f.sleeps;
  }
};

// The counters both benchmarks report of a direct fetch beside one through `name`
// (the relay, the raw hop): per-fetch means and what the second adds.
void ReportPair(benchmark::State& state, const FetchTotals& direct, const std::string& name,
                const FetchTotals& other) {
  const double n = static_cast<double>(state.iterations());
  const Fetch& d = direct.sum;
  const Fetch& o = other.sum;
  state.counters["direct_total_us"] = d.totalUs / n;
  state.counters[name + "_total_us"] = o.totalUs / n;
  state.counters["added_total_pct"] = 100.0 * (o.totalUs - d.totalUs) / d.totalUs;
  state.counters["added_first_byte_us"] = (o.firstByteUs - d.firstByteUs) / n;
  // The hand-offs between threads that a fetch costs, the measure that a busy machine
  // does not change: each one waits for a processor to be free.
  state.counters["direct_sleeps"] = d.sleeps / n;
  state.counters[name + "_sleeps"] = o.sleeps / n;
}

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
  explicit Rig(std::string answer = EventStream()) : stream(std::move(answer)) {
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
  FetchTotals direct, relay;
  for (auto _ : state) {
    direct.Add(rig.Get(rig.upstream.BaseURL()));
    relay.Add(rig.Get(rig.listener->Endpoints()[0]));
  }
  ReportPair(state, direct, "relay", relay);
  const double n = static_cast<double>(state.iterations());
  const Fetch& d = direct.sum;
  const Fetch& r = relay.sum;
  state.counters["direct_first_byte_us"] = d.firstByteUs / n;
  state.counters["relay_first_byte_us"] = r.firstByteUs / n;
  // The work the endpoint adds, apart from waiting for a processor: on a busy machine the
  // times above are mostly the extra thread hand-offs of a relay (consumer, endpoint,
  // upstream) waiting their turn.
  state.counters["direct_cpu_us"] = d.cpuUs / n;
  state.counters["relay_cpu_us"] = r.cpuUs / n;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rig.stream.size()) * 2);
}
BENCHMARK(BM_ShareRelayVersusDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor under any relay on this machine: the same 1 MiB in the same pieces over raw
// loopback sockets, fetched directly and through a thread that only passes the bytes
// on (one read and one write per read, no HTTP, no counting). What this hop adds is
// the most the endpoint could get down to; on a busy machine it is mostly the two
// more threads that must wake up on the way.
class RawHop {
 public:
  explicit RawHop(const std::string& stream) : stream_(stream) {
    upstream_ = Listen(upstreamPort_);
    hop_ = Listen(hopPort_);
    threads_.emplace_back([this] { ServeUpstream(::accept(upstream_, nullptr, nullptr)); });
    threads_.emplace_back([this] { ServeUpstream(::accept(upstream_, nullptr, nullptr)); });
    threads_.emplace_back([this] { Forward(::accept(hop_, nullptr, nullptr), Connect(upstreamPort_)); });
    direct_ = Connect(upstreamPort_);
    relayed_ = Connect(hopPort_);
  }
  ~RawHop() {
    for (int fd : {direct_, relayed_, upstream_, hop_}) {
      ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : {direct_, relayed_, upstream_, hop_}) ::close(fd);
  }

  Fetch Get(bool throughHop) {
    const int fd = throughHop ? relayed_ : direct_;
    std::vector<char> buf(64 * 1024);
    const ProcessUse useStart = ProcessNow();
    const Clock::time_point start = Clock::now();
    Clock::time_point first{};
    (void)!::send(fd, "g", 1, MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < stream_.size()) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) std::abort();
      if (got == 0) first = Clock::now();
      got += static_cast<std::size_t>(n);
    }
    const Clock::time_point end = Clock::now();
    const ProcessUse useEnd = ProcessNow();
    return {std::chrono::duration<double, std::micro>(first - start).count(),
            std::chrono::duration<double, std::micro>(end - start).count(), useEnd.cpuUs - useStart.cpuUs,
            useEnd.sleeps - useStart.sleeps};
  }

 private:
  static int Listen(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port = ntohs(a.sin_port);
    return fd;
  }
  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    NoDelay(fd);
    return fd;
  }
  static void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // One request byte, one answer, in the endpoint benchmark's pieces.
  void ServeUpstream(int fd) {
    NoDelay(fd);
    char b;
    while (::recv(fd, &b, 1, 0) == 1) {
      for (std::size_t i = 0; i < stream_.size(); i += kPieceBytes) {
        const std::size_t n = std::min(kPieceBytes, stream_.size() - i);
        if (::send(fd, stream_.data() + i, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
    }
    ::close(fd);
  }
  void Forward(int consumer, int upstream) {
    NoDelay(consumer);
    std::vector<char> buf(64 * 1024);
    char b;
    while (::recv(consumer, &b, 1, 0) == 1) {
      (void)!::send(upstream, &b, 1, MSG_NOSIGNAL);
      for (std::size_t got = 0; got < stream_.size();) {
        const ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
        if (n <= 0 || ::send(consumer, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          ::close(consumer);
          ::close(upstream);
          return;
        }
        got += static_cast<std::size_t>(n);
      }
    }
    ::close(consumer);
    ::close(upstream);
  }

  const std::string& stream_;
  int upstreamPort_ = 0, hopPort_ = 0;
  int upstream_ = -1, hop_ = -1, direct_ = -1, relayed_ = -1;
  std::vector<std::thread> threads_;
};

void BM_LoopbackHopFloor(benchmark::State& state) {
  const std::string stream = EventStream();
  RawHop rig(stream);
  rig.Get(false);
  rig.Get(true);
  FetchTotals direct, hop;
  for (auto _ : state) {
    direct.Add(rig.Get(false));
    hop.Add(rig.Get(true));
  }
  ReportPair(state, direct, "hop", hop);
}
BENCHMARK(BM_LoopbackHopFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The endpoint against the floor, for answers of state.range(0) bytes: each iteration
// fetches the answer directly and through the endpoint over HTTP, then directly and
// through the byte-passing thread over raw sockets, alternated so that the four share
// the machine's moment. relay_added_us and floor_added_us are what each hop adds to
// its direct fetch; relay_over_floor their ratio (the goal: at most 2), and
// added_first_byte_us what the endpoint adds to the first byte.
void BM_ShareRelayAgainstFloor(benchmark::State& state) {
  const std::string stream = EventStream(static_cast<std::size_t>(state.range(0)));
  Rig rig(stream);
  RawHop raw(stream);
  rig.Get(rig.upstream.BaseURL());
  rig.Get(rig.listener->Endpoints()[0]);
  raw.Get(false);
  raw.Get(true);
  FetchTotals direct, relay, rawDirect, hop;
  bool relayFirst = false;
  for (auto _ : state) {
    // Each side goes first every other time: the second of two fetches of the same
    // upstream finds it still ending the first.
    if (relayFirst) relay.Add(rig.Get(rig.listener->Endpoints()[0]));
    direct.Add(rig.Get(rig.upstream.BaseURL()));
    if (!relayFirst) relay.Add(rig.Get(rig.listener->Endpoints()[0]));
    if (relayFirst) hop.Add(raw.Get(true));
    rawDirect.Add(raw.Get(false));
    if (!relayFirst) hop.Add(raw.Get(true));
    relayFirst = !relayFirst;
  }
  const double n = static_cast<double>(state.iterations());
  const double relayAdded = (relay.sum.totalUs - direct.sum.totalUs) / n;
  const double floorAdded = (hop.sum.totalUs - rawDirect.sum.totalUs) / n;
  state.counters["direct_total_us"] = direct.sum.totalUs / n;
  state.counters["relay_total_us"] = relay.sum.totalUs / n;
  state.counters["raw_direct_total_us"] = rawDirect.sum.totalUs / n;
  state.counters["hop_total_us"] = hop.sum.totalUs / n;
  state.counters["relay_added_us"] = relayAdded;
  state.counters["floor_added_us"] = floorAdded;
  state.counters["relay_over_floor"] = floorAdded > 0 ? relayAdded / floorAdded : 0;
  state.counters["added_first_byte_us"] = (relay.sum.firstByteUs - direct.sum.firstByteUs) / n;
  state.counters["direct_first_byte_us"] = direct.sum.firstByteUs / n;
  state.counters["relay_first_byte_us"] = relay.sum.firstByteUs / n;
  state.counters["hop_added_first_byte_us"] = (hop.sum.firstByteUs - rawDirect.sum.firstByteUs) / n;
  // The processor time each fetch costs the whole process: what a busy machine turns
  // into waiting.
  state.counters["direct_cpu_us"] = direct.sum.cpuUs / n;
  state.counters["relay_cpu_us"] = relay.sum.cpuUs / n;
  state.counters["raw_direct_cpu_us"] = rawDirect.sum.cpuUs / n;
  state.counters["hop_cpu_us"] = hop.sum.cpuUs / n;
}
BENCHMARK(BM_ShareRelayAgainstFloor)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Arg(32 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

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
