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
#include <thread>

#include "ipc/Connection.h"
#include "ipc/Listener.h"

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
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([&](const Error& e) {
    state.SkipWithError(e.description().c_str());
  });
  Value msg("echo: a small message");
  for (auto _ : state) {
    bool ok = false;
    proxy->call("echo", {msg}, [&](ipc::Reply r) { ok = r.at(0) == msg; });
    if (!ok) break;
  }
  c->invalidate();
  listener->invalidate();
}

BENCHMARK(BM_RawSocketPairRoundTrip)->UseRealTime();
BENCHMARK(BM_IPCCallRoundTrip)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  // Listeners and logs need a platform root; use a private one.
  char tmpl[] = "/tmp/velmo-ipc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("VELMO_ROOT", tmpl, 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = reporter.perIteration["BM_RawSocketPairRoundTrip/real_time"];
  double call = reporter.perIteration["BM_IPCCallRoundTrip/real_time"];
  if (raw > 0 && call > 0)
    std::printf("ratio: a small IPC call takes %.2f x the raw socket-pair round trip\n", call / raw);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
