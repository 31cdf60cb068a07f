// Round trip of a small synchronous call through velmo_ipc, beside the raw
// round trip of a socket pair with an echo thread, measured in the same run.
// The figure that matters is the ratio printed at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/Protocol.h"
#include "Median.h"

using namespace velmo;

namespace {

void BM_RawSocketPairRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
  std::thread echo([fd = sv[1]] {
    char b[64];
    for (;;) {
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return;
      if (::write(fd, b, size_t(n)) != n) return;
    }
  });
  char msg[64] = "echo: a small message";
  char back[64];
  for (auto _ : state) {
    if (::write(sv[0], msg, sizeof msg) != sizeof msg) return state.SkipWithError("write");
    size_t got = 0;
    while (got < sizeof back) {
      ssize_t n = ::read(sv[0], back + got, sizeof back - got);
      if (n <= 0) return state.SkipWithError("read");
      got += size_t(n);
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

void BM_IPCCallRoundTrip(benchmark::State& state) {
  auto iface = std::make_shared<ipc::Interface>("BenchEcho");
  iface->method("echo", {{kClassString}}, ipc::Interface::Reply{{kClassString}});
  auto listener = ipc::Listener::anonymous();
  listener->setAcceptHandler([iface](const ipc::ConnectionPtr& c) {
    auto t = std::make_shared<ipc::MethodTable>();
    t->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({inv->argument(0)}); });
    c->setExportedInterface(iface);
    c->setExportedObject(t);
    c->resume();
    return true;
  });
  listener->resume();
  auto c = ipc::Connection::withEndpoint(listener->endpoint());
  c->setRemoteInterface(iface);
  c->resume();
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const Error& e) { state.SkipWithError(e.description().c_str()); });
  Value msg("echo: a small message");
  for (auto _ : state) {
    bool ok = false;
    proxy->call("echo", {msg}, [&](ipc::Reply r) { ok = r.at(0) == msg; });
    if (!ok) break;
  }
  c->invalidate();
  listener->invalidate();
}

struct BenchEchoProtocol {
  static constexpr const char* name = "BenchEcho";
  using echo = ipc::Method<"echo", ipc::Returns<std::string>, ipc::Args<std::string>>;
  using methods = ipc::Methods<echo>;
};

// A listener serving echo through the declared protocol's receiver table,
// or (untyped) through a method table.
ipc::ListenerPtr echoListener(bool typed) {
  using P = BenchEchoProtocol;
  auto receiver = std::make_shared<ipc::Receiver<P>>();
  receiver->on<P::echo>([](ipc::Call<P::echo> call, const std::string& text) { call.reply(text); });
  auto table = std::make_shared<ipc::MethodTable>();
  table->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({inv->argument(0)}); });
  auto listener = ipc::Listener::anonymous();
  listener->setAcceptHandler([receiver, table, typed](const ipc::ConnectionPtr& c) {
    c->setExportedInterface(ipc::interfaceOf<P>());
    if (typed)
      c->setExportedObject(receiver);
    else
      c->setExportedObject(table);
    c->resume();
    return true;
  });
  listener->resume();
  return listener;
}

// The round trip of BM_IPCCallRoundTrip, served by the receiver table (the
// argument checked and handed over as a view, not copied).
void BM_TypedReceiverRoundTrip(benchmark::State& state) {
  auto listener = echoListener(true);
  auto c = ipc::Connection::withEndpoint(listener->endpoint());
  c->setRemoteInterface(ipc::interfaceOf<BenchEchoProtocol>());
  c->resume();
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const Error& e) { state.SkipWithError(e.description().c_str()); });
  Value msg("echo: a small message");
  for (auto _ : state) {
    bool ok = false;
    proxy->call("echo", {msg}, [&](ipc::Reply r) { ok = r.at(0) == msg; });
    if (!ok) break;
  }
  c->invalidate();
  listener->invalidate();
}

// The synchronous call with a time-out (its reply runs on the connection's
// queue, after the peer's calls), untyped on both sides ...
void BM_SyncCallRoundTrip(benchmark::State& state) {
  auto listener = echoListener(false);
  auto c = ipc::Connection::withEndpoint(listener->endpoint());
  c->setRemoteInterface(ipc::interfaceOf<BenchEchoProtocol>());
  c->resume();
  Value msg("echo: a small message");
  for (auto _ : state) {
    auto r = ipc::detail::syncCall(c, "echo", {msg}, std::chrono::seconds(10));
    if (r.timedOut || r.error || r.values.empty() || r.values[0] != msg) {
      state.SkipWithError("call failed");
      break;
    }
  }
  c->invalidate();
  listener->invalidate();
}

// ... and typed on both sides (Remote<P>::callSync, Receiver<P>).
void BM_TypedCallRoundTrip(benchmark::State& state) {
  using P = BenchEchoProtocol;
  auto listener = echoListener(true);
  auto c = ipc::Connection::withEndpoint(listener->endpoint());
  ipc::Remote<P> remote(c);
  c->resume();
  const std::string msg = "echo: a small message";
  for (auto _ : state) {
    auto r = remote.callSync<P::echo>(std::chrono::seconds(10), msg);
    if (!r || r->get<0>() != msg) {
      state.SkipWithError("typed call failed");
      break;
    }
  }
  c->invalidate();
  listener->invalidate();
}

// The raw round trip and the IPC call, interleaved batch by batch on one
// thread so that machine load falls on both alike: "ratio" is the call's
// time over the raw round trip's. Arg 0: synchronous proxy, untyped; arg 1:
// the typed callSync with a time-out. The counters are medians over the
// interleaved pairs.
void BM_CallVsRawInterleaved(benchmark::State& state) {
  using P = BenchEchoProtocol;
  constexpr int kBatch = 64;
  const bool typed = state.range(0) != 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
  std::thread echo([fd = sv[1]] {
    char b[64];
    for (;;) {
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return;
      if (::write(fd, b, size_t(n)) != n) return;
    }
  });
  auto listener = echoListener(typed);
  auto c = ipc::Connection::withEndpoint(listener->endpoint());
  c->setRemoteInterface(ipc::interfaceOf<P>());
  c->resume();
  ipc::Remote<P> remote(c);
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([](const Error&) {});
  const std::string text = "echo: a small message";
  const Value msg(text);
  char out[64] = "echo: a small message";
  char back[64];
  std::vector<double> rawUs, callUs, ratios;
  bool failed = false;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch && !failed; ++i) {
      if (::write(sv[0], out, sizeof out) != sizeof out) failed = true;
      size_t got = 0;
      while (!failed && got < sizeof back) {
        ssize_t n = ::read(sv[0], back + got, sizeof back - got);
        if (n <= 0) failed = true;
        got += size_t(n);
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch && !failed; ++i) {
      if (typed) {
        auto r = remote.callSync<P::echo>(std::chrono::seconds(10), text);
        if (!r || r->get<0>() != text) failed = true;
      } else {
        bool ok = false;
        proxy->call("echo", {msg}, [&](ipc::Reply r) { ok = r.at(0) == msg; });
        if (!ok) failed = true;
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    rawUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch);
    callUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kBatch);
    ratios.push_back(callUs.back() / rawUs.back());
    if (failed) break;
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  c->invalidate();
  listener->invalidate();
  if (failed) return state.SkipWithError("a round trip failed");
  state.counters["raw_us"] = bench::median(rawUs);
  state.counters["call_us"] = bench::median(callUs);
  state.counters["ratio"] = bench::median(ratios);
}

BENCHMARK(BM_RawSocketPairRoundTrip)->UseRealTime();
BENCHMARK(BM_CallVsRawInterleaved)->Arg(0)->Arg(1)->ArgName("typed")->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_IPCCallRoundTrip)->UseRealTime();
BENCHMARK(BM_TypedReceiverRoundTrip)->UseRealTime();
BENCHMARK(BM_SyncCallRoundTrip)->UseRealTime();
BENCHMARK(BM_TypedCallRoundTrip)->UseRealTime();

// Keeps each benchmark's time for the ratios printed at the end, over the
// display reporter asked for: CSV (deprecated upstream, but what bench/run
// asks for, one benchmark per run) or the console's, which, unlike CSV,
// takes runs with different counters in one go.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class Base>
class RatioReporter : public Base {
 public:
  using Run = benchmark::BenchmarkReporter::Run;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) {
        // With repetitions the median stands for the benchmark.
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
          perIteration[r.run_name.str()] = r.GetAdjustedRealTime();
        else if (r.run_type == Run::RT_Iteration && !perIteration.count(r.run_name.str()))
          perIteration[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    Base::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};
#pragma GCC diagnostic pop

std::map<std::string, double> runAll(bool csv) {
  if (csv) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RatioReporter<benchmark::CSVReporter> reporter;
#pragma GCC diagnostic pop
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter.perIteration;
  }
  RatioReporter<benchmark::ConsoleReporter> reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.perIteration;
}

}  // namespace

int main(int argc, char** argv) {
  // Listeners and logs need a platform root; use a private one.
  char tmpl[] = "/tmp/velmo-ipc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("VELMO_ROOT", tmpl, 1);
  bool csv = false;
  for (int i = 1; i < argc; ++i) csv = csv || std::string(argv[i]) == "--benchmark_format=csv";
  benchmark::Initialize(&argc, argv);
  auto times = runAll(csv);
  double raw = times["BM_RawSocketPairRoundTrip/real_time"];
  double call = times["BM_IPCCallRoundTrip/real_time"];
  double receiver = times["BM_TypedReceiverRoundTrip/real_time"];
  double helper = times["BM_SyncCallRoundTrip/real_time"];
  double typed = times["BM_TypedCallRoundTrip/real_time"];
  if (raw > 0 && call > 0)
    std::printf("ratio: a small IPC call takes %.2f x the raw socket-pair round trip\n", call / raw);
  if (call > 0 && receiver > 0)
    std::printf("ratio: served by the receiver table, a call takes %.2f x the method table's\n", receiver / call);
  if (helper > 0 && typed > 0)
    std::printf("ratio: a typed synchronous call takes %.2f x the untyped one\n", typed / helper);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
