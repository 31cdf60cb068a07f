#include <condition_variable>
#include <thread>
#include <unistd.h>

#include "kernel/KernelBackend.h"

namespace velmo::kernel {

struct InProcessBackend::Impl {
  struct Client {
    std::shared_ptr<sim::SimService> service;
    sim::CallContext ctx;
  };
  struct Watch {
    std::string name;
    std::function<void()> fn;
  };

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<sim::SimService>> services;
  std::map<std::string, kernel_return_t> openFailures;
  std::optional<Value::Dictionary> callerEntitlements;
  std::map<std::uint64_t, Client> clients;
  std::map<std::uint64_t, Watch> watches;
  std::vector<std::thread> timers;
  std::vector<RecordedCall> log;
  std::uint64_t nextClient = 1;
  std::uint64_t nextWatch = 1;

  void record(RecordedCall c) {
    std::lock_guard lock(mu);
    log.push_back(std::move(c));
  }

  // Takes the watches that wait for `name`, for running outside the lock.
  std::vector<std::function<void()>> takeWatches(const std::string& name) {
    std::vector<std::function<void()>> fire;
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second.name == name) {
        fire.push_back(std::move(it->second.fn));
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
    return fire;
  }
};

InProcessBackend::InProcessBackend(std::filesystem::path stateDir) : impl_(std::make_unique<Impl>()) {
  env_.stateDir = stateDir.empty() ? kernelStateDir() : std::move(stateDir);
}

InProcessBackend::~InProcessBackend() {
  std::vector<std::thread> timers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    timers.swap(impl_->timers);
  }
  impl_->stopCv.notify_all();
  for (auto& t : timers) t.join();
  std::map<std::uint64_t, Impl::Client> clients;
  {
    std::lock_guard lock(impl_->mu);
    clients.swap(impl_->clients);
  }
  for (auto& [id, c] : clients) c.service->closeUserClient(c.ctx);
}

void InProcessBackend::addService(std::shared_ptr<sim::SimService> service) {
  if (!service) return;
  std::vector<std::function<void()>> fire;
  {
    std::lock_guard lock(impl_->mu);
    const std::string name = service->name();
    impl_->services[name] = std::move(service);
    fire = impl_->takeWatches(name);
  }
  for (auto& f : fire) f();
}

void InProcessBackend::addServiceAfter(std::shared_ptr<sim::SimService> service, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->timers.emplace_back([this, service = std::move(service), delay]() mutable {
    {
      std::unique_lock lock(impl_->mu);
      if (impl_->stopCv.wait_for(lock, delay, [this] { return impl_->stopping; })) return;
    }
    addService(std::move(service));
  });
}

void InProcessBackend::removeService(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->services.erase(name);
}

int InProcessBackend::addSimServices() {
  std::error_code ec;
  std::filesystem::create_directories(env_.stateDir, ec);
  std::filesystem::permissions(env_.stateDir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  int n = 0;
  for (auto& s : sim::makeSimServices(env_)) {
    addService(std::shared_ptr<sim::SimService>(std::move(s)));
    ++n;
  }
  return n;
}

void InProcessBackend::failOpen(const std::string& name, kernel_return_t code) {
  std::lock_guard lock(impl_->mu);
  if (code == 0)
    impl_->openFailures.erase(name);
  else
    impl_->openFailures[name] = code;
}

std::vector<RecordedCall> InProcessBackend::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedCall> InProcessBackend::calls(RecordedCall::Kind kind) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->log)
    if (c.kind == kind) out.push_back(c);
  return out;
}

void InProcessBackend::clearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::size_t InProcessBackend::openClients() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clients.size();
}

kernel_return_t InProcessBackend::lookupPath(const std::string& path, std::string& serviceName) {
  kernel_return_t rc = KERNEL_RETURN_NOT_FOUND;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [name, s] : impl_->services) {
      if (s->registryPath() == path) {
        serviceName = name;
        rc = KERNEL_RETURN_SUCCESS;
        break;
      }
    }
  }
  RecordedCall c;
  c.kind = RecordedCall::Kind::LookupPath;
  c.service = path;
  c.result = rc;
  impl_->record(std::move(c));
  return rc;
}

kernel_return_t InProcessBackend::match(const std::string& name) {
  kernel_return_t rc;
  {
    std::lock_guard lock(impl_->mu);
    rc = impl_->services.count(name) ? KERNEL_RETURN_SUCCESS : KERNEL_RETURN_NOT_FOUND;
  }
  RecordedCall c;
  c.kind = RecordedCall::Kind::Match;
  c.service = name;
  c.result = rc;
  impl_->record(std::move(c));
  return rc;
}

void InProcessBackend::setCallerEntitlements(std::optional<Value::Dictionary> entitlements) {
  std::lock_guard lock(impl_->mu);
  impl_->callerEntitlements = std::move(entitlements);
}

kernel_return_t InProcessBackend::open(const std::string& serviceName, std::uint32_t type, std::uint64_t& handle) {
  std::shared_ptr<sim::SimService> service;
  kernel_return_t rc = KERNEL_RETURN_SUCCESS;
  sim::CallContext ctx;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->services.find(serviceName);
    if (it == impl_->services.end()) {
      rc = KERNEL_RETURN_NOT_FOUND;
    } else if (auto f = impl_->openFailures.find(serviceName); f != impl_->openFailures.end()) {
      rc = f->second;
    } else {
      service = it->second;
      id = impl_->nextClient++;
      if (impl_->callerEntitlements)
        ctx.entitlements = std::make_shared<const Value::Dictionary>(*impl_->callerEntitlements);
      else
        ctx.hostProcess = true;
    }
  }
  if (service) {
    ctx.client = static_cast<std::uint32_t>(id);
    ctx.type = type;
    ctx.pid = ::getpid();
    ctx.uid = ::getuid();
    ctx.serviceName = serviceName;
    std::error_code ec;
    ctx.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    rc = service->openUserClient(ctx);
    if (rc == KERNEL_RETURN_SUCCESS) {
      std::lock_guard lock(impl_->mu);
      impl_->clients[id] = {service, ctx};
      handle = id;
    }
  }
  RecordedCall c;
  c.kind = RecordedCall::Kind::Open;
  c.service = serviceName;
  c.type = type;
  c.handle = rc == KERNEL_RETURN_SUCCESS ? id : 0;
  c.result = rc;
  impl_->record(std::move(c));
  return rc;
}

kernel_return_t InProcessBackend::close(std::uint64_t handle) {
  Impl::Client client;
  bool found = false;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->clients.find(handle);
    if (it != impl_->clients.end()) {
      client = std::move(it->second);
      impl_->clients.erase(it);
      found = true;
    }
  }
  if (found) client.service->closeUserClient(client.ctx);
  RecordedCall c;
  c.kind = RecordedCall::Kind::Close;
  c.service = found ? client.ctx.serviceName : std::string();
  c.handle = handle;
  c.result = found ? KERNEL_RETURN_SUCCESS : KERNEL_RETURN_NOT_OPEN;
  impl_->record(std::move(c));
  return c.result;
}

kernel_return_t InProcessBackend::call(std::uint64_t handle, const sim::MethodCall& call, sim::MethodReply& reply) {
  Impl::Client client;
  bool found = false;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->clients.find(handle);
    if (it != impl_->clients.end()) {
      client = it->second;
      found = true;
    }
  }
  reply =
      found ? sim::invokeService(*client.service, client.ctx, call) : sim::MethodReply::error(KERNEL_RETURN_NOT_OPEN);
  RecordedCall c;
  c.kind = RecordedCall::Kind::Call;
  c.service = client.ctx.serviceName;
  c.handle = handle;
  c.selector = call.selector;
  c.scalarsIn = call.scalarsIn;
  c.input = toBytes(call.input);
  for (const auto& m : call.memory) c.memory.emplace_back(m.address, toBytes(m.bytes));
  c.scalarOutCapacity = call.scalarOutCapacity;
  c.outputCapacity = call.outputCapacity;
  c.result = reply.code;
  c.scalarsOut = reply.scalarsOut;
  c.output = reply.output;
  impl_->record(std::move(c));
  return reply.code;
}

std::uint64_t InProcessBackend::watch(const std::string& name, std::function<void()> onAppear) {
  std::uint64_t id;
  bool present;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->nextWatch++;
    present = impl_->services.count(name) != 0;
    if (!present) impl_->watches[id] = {name, std::move(onAppear)};
  }
  if (present) onAppear();
  return id;
}

void InProcessBackend::cancelWatch(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->watches.erase(id);
}

// ---- ScriptedService ----

ScriptedService::ScriptedService(std::string name, std::string registryPath)
    : name_(std::move(name)), path_(std::move(registryPath)) {}

std::string ScriptedService::registryPath() const { return path_.empty() ? sim::SimService::registryPath() : path_; }

void ScriptedService::onCall(std::uint32_t selector, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[selector] = std::move(handler);
}

void ScriptedService::reply(std::uint32_t selector, sim::MethodReply r) {
  onCall(selector, [r](const sim::CallContext&, const sim::MethodCall&) { return r; });
}

void ScriptedService::pushReply(std::uint32_t selector, sim::MethodReply r) {
  std::lock_guard lock(mu_);
  queued_[selector].push_back(std::move(r));
}

void ScriptedService::failOpen(kernel_return_t code) {
  std::lock_guard lock(mu_);
  openResult_ = code;
}

std::vector<ScriptedService::Call> ScriptedService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t ScriptedService::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::size_t ScriptedService::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

kernel_return_t ScriptedService::openUserClient(const sim::CallContext&) {
  std::lock_guard lock(mu_);
  if (openResult_ == KERNEL_RETURN_SUCCESS) ++opens_;
  return openResult_;
}

void ScriptedService::closeUserClient(const sim::CallContext&) {
  std::lock_guard lock(mu_);
  ++closes_;
}

sim::MethodReply ScriptedService::call(const sim::CallContext& ctx, const sim::MethodCall& call) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({call.selector, call.scalarsIn, toBytes(call.input), call.scalarOutCapacity, call.outputCapacity});
    auto q = queued_.find(call.selector);
    if (q != queued_.end() && !q->second.empty()) {
      sim::MethodReply r = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return r;
    }
    auto h = handlers_.find(call.selector);
    if (h == handlers_.end()) return sim::MethodReply::error(KERNEL_RETURN_UNSUPPORTED);
    handler = h->second;
  }
  return handler(ctx, call);
}

}  // namespace velmo::kernel
