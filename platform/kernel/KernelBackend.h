// Backends behind KernelService.h, and how a process chooses one.
//
// Default: velmo-kerneld at $VELMO_ROOT/run/velmo-kerneld.sock. Setting the
// environment variable VELMO_KERNEL_BACKEND=inprocess makes the default an
// in-process backend hosting every registered simulated service instead.
// Unit tests install a backend of their own with setBackend or
// useInProcessBackend. Connections opened earlier stay on the backend that
// opened them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/KernelService.h"
#include "kernel/ServiceHost.h"

namespace velmo::kernel {

class Backend {
 public:
  virtual ~Backend() = default;

  // Name of the service at a registry path, or KERNEL_RETURN_NOT_FOUND.
  virtual kernel_return_t lookupPath(const std::string& path, std::string& serviceName) = 0;
  // 0 when a service of that name exists, else KERNEL_RETURN_NOT_FOUND.
  virtual kernel_return_t match(const std::string& name) = 0;
  virtual kernel_return_t open(const std::string& serviceName, std::uint32_t type, std::uint64_t& handle) = 0;
  virtual kernel_return_t close(std::uint64_t handle) = 0;
  // Must keep within call.outputCapacity and call.scalarOutCapacity.
  virtual kernel_return_t call(std::uint64_t handle, const sim::MethodCall& call, sim::MethodReply& reply) = 0;
  // Runs onAppear once, on any thread, as soon as a service of that name
  // exists (possibly before returning). Returns an id for cancelWatch.
  virtual std::uint64_t watch(const std::string& name, std::function<void()> onAppear) = 0;
  virtual void cancelWatch(std::uint64_t id) = 0;
};

// The backend new lookups and opens go to (created on first use).
std::shared_ptr<Backend> currentBackend();
// Installs a backend; nullptr goes back to the default.
void setBackend(std::shared_ptr<Backend> backend);

// The foundation's platform root, its kernel/ directory, the daemon's socket.
std::filesystem::path velmoRoot();
std::filesystem::path kernelStateDir();
std::filesystem::path kernelSocketPath();

// velmo-kerneld over its socket (default path: kernelSocketPath() now).
std::shared_ptr<Backend> makeDaemonBackend(std::filesystem::path socketPath = {});

// One record per backend operation, in order.
struct RecordedCall {
  enum class Kind { LookupPath, Match, Open, Close, Call };
  Kind kind = Kind::Call;
  std::string service;         // path for LookupPath, else the service name
  std::uint32_t type = 0;      // Open
  std::uint64_t handle = 0;    // Open (result), Close, Call
  std::uint32_t selector = 0;  // Call
  std::vector<std::uint64_t> scalarsIn;
  Bytes input;
  std::vector<std::pair<std::uint64_t, Bytes>> memory;  // exposed ranges: address, bytes
  std::uint32_t scalarOutCapacity = 0;
  std::size_t outputCapacity = 0;
  kernel_return_t result = 0;
  std::vector<std::uint64_t> scalarsOut;
  Bytes output;
};

// Services hosted in this process. Every operation is recorded.
class InProcessBackend : public Backend, public std::enable_shared_from_this<InProcessBackend> {
 public:
  // stateDir empty: kernelStateDir().
  explicit InProcessBackend(std::filesystem::path stateDir = {});
  ~InProcessBackend() override;

  // The service exists from now on (wakes watchers).
  void addService(std::shared_ptr<sim::SimService> service);
  // The service appears after `delay`, from a timer thread.
  void addServiceAfter(std::shared_ptr<sim::SimService> service, std::chrono::milliseconds delay);
  void removeService(const std::string& name);
  // Adds one instance of every registered simulated service; returns how many.
  int addSimServices();
  // Open of that service fails with `code` (0 clears).
  void failOpen(const std::string& name, kernel_return_t code);
  // Clients opened from now on hold exactly these entitlements, as a
  // caller of velmo-kerneld would; nullopt (the default) makes them this
  // process's own, which hosts the services and so holds everything.
  void setCallerEntitlements(std::optional<Value::Dictionary> entitlements);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(RecordedCall::Kind kind) const;
  void clearCalls();
  std::size_t openClients() const;
  const sim::ServiceEnvironment& environment() const { return env_; }

  kernel_return_t lookupPath(const std::string& path, std::string& serviceName) override;
  kernel_return_t match(const std::string& name) override;
  kernel_return_t open(const std::string& serviceName, std::uint32_t type, std::uint64_t& handle) override;
  kernel_return_t close(std::uint64_t handle) override;
  kernel_return_t call(std::uint64_t handle, const sim::MethodCall& call, sim::MethodReply& reply) override;
  std::uint64_t watch(const std::string& name, std::function<void()> onAppear) override;
  void cancelWatch(std::uint64_t id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  sim::ServiceEnvironment env_;
};

// Installs a fresh InProcessBackend and returns it.
std::shared_ptr<InProcessBackend> useInProcessBackend(std::filesystem::path stateDir = {});

// A service for tests: replies come from scripts, every call is recorded.
// Selectors without a script answer KERNEL_RETURN_UNSUPPORTED.
class ScriptedService : public sim::SimService {
 public:
  using Handler = std::function<sim::MethodReply(const sim::CallContext&, const sim::MethodCall&)>;

  explicit ScriptedService(std::string name, std::string registryPath = {});

  std::string name() const override { return name_; }
  std::string registryPath() const override;

  // Handler used for every call of the selector.
  void onCall(std::uint32_t selector, Handler handler);
  // Fixed reply for every call of the selector.
  void reply(std::uint32_t selector, sim::MethodReply reply);
  // One-shot replies, used (in order) before the handler or fixed reply.
  void pushReply(std::uint32_t selector, sim::MethodReply reply);
  void failOpen(kernel_return_t code);

  struct Call {
    std::uint32_t selector = 0;
    std::vector<std::uint64_t> scalarsIn;
    Bytes input;
    std::uint32_t scalarOutCapacity = 0;
    std::size_t outputCapacity = 0;
  };
  std::vector<Call> calls() const;
  std::size_t opens() const;
  std::size_t closes() const;

  kernel_return_t openUserClient(const sim::CallContext&) override;
  void closeUserClient(const sim::CallContext&) override;
  sim::MethodReply call(const sim::CallContext&, const sim::MethodCall&) override;

 private:
  mutable std::mutex mu_;
  std::string name_, path_;
  std::map<std::uint32_t, Handler> handlers_;
  std::map<std::uint32_t, std::vector<sim::MethodReply>> queued_;
  std::vector<Call> calls_;
  kernel_return_t openResult_ = KERNEL_RETURN_SUCCESS;
  std::size_t opens_ = 0, closes_ = 0;
};

}  // namespace velmo::kernel
