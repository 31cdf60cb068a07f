// The C API over the current backend: handle tables for services, iterators
// and connections, notification ports, and a minimal per-thread run loop
// whose only sources are notification ports.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "foundation/NeverDestroyed.h"
#include "kernel/KernelBackend.h"

using namespace velmo::kernel;

namespace {

struct PortState;

struct Registration {
  std::shared_ptr<Backend> backend;
  std::string name;
  std::uint64_t watchId = 0;
  bool watching = false;
  kernel_service_matching_callback_t callback = nullptr;
  void* refcon = nullptr;
  kernel_object_t iterator = 0;
  std::weak_ptr<PortState> port;
  std::deque<std::string> pending;  // guarded by gMu
};

struct PortState {
  std::vector<std::shared_ptr<Registration>> registrations;  // guarded by gMu
  bool fired = false;                                        // guarded by gMu
  bool destroyed = false;
};

struct ServiceObject {
  std::shared_ptr<Backend> backend;
  std::string name;
};
using IteratorObject = std::shared_ptr<Registration>;
using Object = std::variant<ServiceObject, IteratorObject>;

struct Connection {
  std::shared_ptr<Backend> backend;
  std::uint64_t handle = 0;
};

// One lock for the handle tables and the ports; run loops wait on gCv.
// The tables are never destroyed: connections live to the end of the process
// (the key-store client never closes its own), and tearing them down during
// exit would run service destructors after other libraries' statics are gone.
velmo::NeverDestroyed<std::mutex> gMu;
velmo::NeverDestroyed<std::condition_variable> gCv;
velmo::NeverDestroyed<std::map<kernel_object_t, Object>> gObjects;
velmo::NeverDestroyed<std::map<kernel_connect_t, Connection>> gConnections;
kernel_object_t gNextObject = 0x101;
kernel_connect_t gNextConnect = 0x1001;

kernel_object_t addObjectLocked(Object o) {
  kernel_object_t id = gNextObject++;
  if (gNextObject == 0) gNextObject = 0x101;
  gObjects->emplace(id, std::move(o));
  return id;
}

kernel_object_t newServiceObject(std::shared_ptr<Backend> backend, std::string name) {
  std::lock_guard lock(*gMu);
  return addObjectLocked(ServiceObject{std::move(backend), std::move(name)});
}

bool validName(const char* s) { return s != nullptr && *s != '\0' && std::strlen(s) <= KERNEL_MAX_NAME_LENGTH; }

void cancelRegistration(const std::shared_ptr<Registration>& reg) {
  bool watching;
  {
    std::lock_guard lock(*gMu);
    watching = reg->watching;
    reg->watching = false;
  }
  if (watching) reg->backend->cancelWatch(reg->watchId);
}

// The calling thread's run loop: mode -> sources.
struct RunLoop {
  std::map<std::string, std::vector<std::shared_ptr<PortState>>> modes;
};
thread_local RunLoop tRunLoop;

}  // namespace

struct kernel_run_loop_source_s {
  std::weak_ptr<PortState> port;
};

struct kernel_notification_port_s {
  std::shared_ptr<PortState> state;
  kernel_run_loop_source_s source;
};

extern "C" {

kernel_object_t kernel_registry_entry_from_path(const char* path) {
  if (!validName(path)) return 0;
  auto backend = currentBackend();
  std::string name;
  if (backend->lookupPath(path, name) != KERNEL_RETURN_SUCCESS) return 0;
  return newServiceObject(std::move(backend), std::move(name));
}

kernel_object_t kernel_service_get_matching_service(const char* name) {
  if (!validName(name)) return 0;
  auto backend = currentBackend();
  if (backend->match(name) != KERNEL_RETURN_SUCCESS) return 0;
  return newServiceObject(std::move(backend), name);
}

kernel_return_t kernel_object_release(kernel_object_t object) {
  IteratorObject reg;
  {
    std::lock_guard lock(*gMu);
    auto it = gObjects->find(object);
    if (it == gObjects->end()) return KERNEL_RETURN_SUCCESS;
    if (auto* r = std::get_if<IteratorObject>(&it->second)) reg = *r;
    gObjects->erase(it);
  }
  if (reg) cancelRegistration(reg);
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t kernel_object_get_name(kernel_object_t object, char* buf, size_t size) {
  std::lock_guard lock(*gMu);
  auto it = gObjects->find(object);
  if (it == gObjects->end() || buf == nullptr) return KERNEL_RETURN_BAD_ARGUMENT;
  auto* s = std::get_if<ServiceObject>(&it->second);
  if (s == nullptr || s->name.size() + 1 > size) return KERNEL_RETURN_BAD_ARGUMENT;
  std::memcpy(buf, s->name.c_str(), s->name.size() + 1);
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t kernel_service_open(kernel_object_t service, uint32_t type, kernel_connect_t* connect) {
  if (connect == nullptr) return KERNEL_RETURN_BAD_ARGUMENT;
  ServiceObject svc;
  {
    std::lock_guard lock(*gMu);
    auto it = gObjects->find(service);
    if (it == gObjects->end()) return KERNEL_RETURN_BAD_ARGUMENT;
    auto* s = std::get_if<ServiceObject>(&it->second);
    if (s == nullptr) return KERNEL_RETURN_BAD_ARGUMENT;
    svc = *s;
  }
  std::uint64_t handle = 0;
  kernel_return_t rc = svc.backend->open(svc.name, type, handle);
  if (rc != KERNEL_RETURN_SUCCESS) return rc;
  std::lock_guard lock(*gMu);
  kernel_connect_t id = gNextConnect++;
  if (gNextConnect == 0) gNextConnect = 0x1001;
  (*gConnections)[id] = {svc.backend, handle};
  *connect = id;
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t kernel_service_close(kernel_connect_t connect) {
  Connection c;
  {
    std::lock_guard lock(*gMu);
    auto it = gConnections->find(connect);
    if (it == gConnections->end()) return KERNEL_RETURN_NOT_OPEN;
    c = it->second;
    gConnections->erase(it);
  }
  return c.backend->close(c.handle);
}

kernel_return_t kernel_connect_call_method(kernel_connect_t connect, uint32_t selector, const uint64_t* scalar_in,
                                           uint32_t scalar_in_count, const void* struct_in, size_t struct_in_size,
                                           uint64_t* scalar_out, uint32_t* scalar_out_count, void* struct_out,
                                           size_t* struct_out_size) {
  return kernel_connect_call_method_memory(connect, selector, scalar_in, scalar_in_count, nullptr, 0, struct_in,
                                           struct_in_size, scalar_out, scalar_out_count, struct_out, struct_out_size);
}

kernel_return_t kernel_connect_call_method_memory(kernel_connect_t connect, uint32_t selector,
                                                  const uint64_t* scalar_in, uint32_t scalar_in_count,
                                                  const kernel_memory_range_t* ranges, uint32_t range_count,
                                                  const void* struct_in, size_t struct_in_size, uint64_t* scalar_out,
                                                  uint32_t* scalar_out_count, void* struct_out,
                                                  size_t* struct_out_size) {
  if (range_count > KERNEL_MAX_MEMORY_RANGES || (range_count > 0 && ranges == nullptr))
    return KERNEL_RETURN_BAD_ARGUMENT;
  size_t exposed = 0;
  for (uint32_t i = 0; i < range_count; ++i) {
    if ((ranges[i].length > 0 && ranges[i].address == nullptr) || ranges[i].length > KERNEL_MAX_STRUCT_SIZE)
      return KERNEL_RETURN_BAD_ARGUMENT;
    exposed += ranges[i].length;
  }
  // One frame carries the input and the ranges together.
  if (exposed > KERNEL_MAX_STRUCT_SIZE || struct_in_size > KERNEL_MAX_STRUCT_SIZE - exposed)
    return KERNEL_RETURN_BAD_ARGUMENT;
  if ((scalar_in_count > 0 && scalar_in == nullptr) || scalar_in_count > KERNEL_MAX_SCALARS ||
      (struct_in_size > 0 && struct_in == nullptr) || struct_in_size > KERNEL_MAX_STRUCT_SIZE)
    return KERNEL_RETURN_BAD_ARGUMENT;
  const uint32_t scalarCap = scalar_out_count ? *scalar_out_count : 0;
  const size_t structCap = struct_out_size ? *struct_out_size : 0;
  if ((scalarCap > 0 && scalar_out == nullptr) || (structCap > 0 && struct_out == nullptr))
    return KERNEL_RETURN_BAD_ARGUMENT;

  Connection c;
  {
    std::lock_guard lock(*gMu);
    auto it = gConnections->find(connect);
    if (it == gConnections->end()) return KERNEL_RETURN_NOT_OPEN;
    c = it->second;
  }
  sim::MethodCall call;
  call.selector = selector;
  call.scalarsIn.assign(scalar_in, scalar_in + scalar_in_count);
  call.input = {static_cast<const std::uint8_t*>(struct_in), struct_in_size};
  call.scalarOutCapacity = scalarCap > KERNEL_MAX_SCALARS ? KERNEL_MAX_SCALARS : scalarCap;
  call.outputCapacity = structCap > KERNEL_MAX_STRUCT_SIZE ? KERNEL_MAX_STRUCT_SIZE : structCap;
  for (uint32_t i = 0; i < range_count; ++i)
    call.memory.push_back({reinterpret_cast<std::uint64_t>(ranges[i].address),
                           {static_cast<const std::uint8_t*>(ranges[i].address), ranges[i].length}});

  sim::MethodReply reply;
  kernel_return_t rc = c.backend->call(c.handle, call, reply);
  if (rc != KERNEL_RETURN_SUCCESS) return rc;
  // Checked again here: no backend may make us write past a capacity.
  if (reply.output.size() > call.outputCapacity || reply.scalarsOut.size() > call.scalarOutCapacity)
    return KERNEL_RETURN_NO_SPACE;
  if (!reply.output.empty()) std::memcpy(struct_out, reply.output.data(), reply.output.size());
  for (size_t i = 0; i < reply.scalarsOut.size(); ++i) scalar_out[i] = reply.scalarsOut[i];
  if (struct_out_size) *struct_out_size = reply.output.size();
  if (scalar_out_count) *scalar_out_count = static_cast<uint32_t>(reply.scalarsOut.size());
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t kernel_connect_call_struct_method(kernel_connect_t connect, uint32_t selector, const void* struct_in,
                                                  size_t struct_in_size, void* struct_out, size_t* struct_out_size) {
  return kernel_connect_call_method(connect, selector, nullptr, 0, struct_in, struct_in_size, nullptr, nullptr,
                                    struct_out, struct_out_size);
}

kernel_return_t kernel_connect_call_scalar_method(kernel_connect_t connect, uint32_t selector,
                                                  const uint64_t* scalar_in, uint32_t scalar_in_count,
                                                  uint64_t* scalar_out, uint32_t* scalar_out_count) {
  return kernel_connect_call_method(connect, selector, scalar_in, scalar_in_count, nullptr, 0, scalar_out,
                                    scalar_out_count, nullptr, nullptr);
}

kernel_return_t kernel_connect_set_notification_port(kernel_connect_t connect, uint32_t,
                                                     kernel_notification_port_t port, uintptr_t) {
  std::lock_guard lock(*gMu);
  if (gConnections->find(connect) == gConnections->end()) return KERNEL_RETURN_NOT_OPEN;
  return port != nullptr ? KERNEL_RETURN_SUCCESS : KERNEL_RETURN_BAD_ARGUMENT;
}

kernel_notification_port_t kernel_notification_port_create(void) {
  auto* p = new kernel_notification_port_s;
  p->state = std::make_shared<PortState>();
  p->source.port = p->state;
  return p;
}

void kernel_notification_port_destroy(kernel_notification_port_t port) {
  if (port == nullptr) return;
  std::vector<std::shared_ptr<Registration>> regs;
  {
    std::lock_guard lock(*gMu);
    port->state->destroyed = true;
    regs.swap(port->state->registrations);
  }
  for (auto& r : regs) cancelRegistration(r);
  for (auto& [mode, sources] : tRunLoop.modes) std::erase(sources, port->state);
  delete port;
}

kernel_run_loop_source_t kernel_notification_port_get_run_loop_source(kernel_notification_port_t port) {
  return port ? &port->source : nullptr;
}

kernel_return_t kernel_service_add_matching_notification(kernel_notification_port_t port, const char* notification_type,
                                                         const char* name, kernel_service_matching_callback_t callback,
                                                         void* refcon, kernel_object_t* iterator) {
  if (port == nullptr || notification_type == nullptr || !validName(name) || iterator == nullptr ||
      std::strcmp(notification_type, KERNEL_FIRST_MATCH_NOTIFICATION) != 0)
    return KERNEL_RETURN_BAD_ARGUMENT;
  auto reg = std::make_shared<Registration>();
  reg->backend = currentBackend();
  reg->name = name;
  reg->callback = callback;
  reg->refcon = refcon;
  reg->port = port->state;
  {
    std::lock_guard lock(*gMu);
    reg->iterator = addObjectLocked(IteratorObject(reg));
    port->state->registrations.push_back(reg);
    reg->watching = true;
  }
  if (reg->backend->match(name) == KERNEL_RETURN_SUCCESS) {
    // Already there: the arming drain yields it.
    std::lock_guard lock(*gMu);
    reg->pending.push_back(reg->name);
    reg->watching = false;
  } else {
    std::weak_ptr<Registration> weak = reg;
    std::uint64_t id = reg->backend->watch(name, [weak] {
      auto r = weak.lock();
      if (!r) return;
      {
        std::lock_guard lock(*gMu);
        r->pending.push_back(r->name);
        if (auto p = r->port.lock()) p->fired = true;
      }
      gCv->notify_all();
    });
    std::lock_guard lock(*gMu);
    reg->watchId = id;
  }
  *iterator = reg->iterator;
  return KERNEL_RETURN_SUCCESS;
}

kernel_object_t kernel_iterator_next(kernel_object_t iterator) {
  std::lock_guard lock(*gMu);
  auto it = gObjects->find(iterator);
  if (it == gObjects->end()) return 0;
  auto* r = std::get_if<IteratorObject>(&it->second);
  if (r == nullptr || (*r)->pending.empty()) return 0;
  auto reg = *r;
  std::string name = std::move(reg->pending.front());
  reg->pending.pop_front();
  return addObjectLocked(ServiceObject{reg->backend, std::move(name)});
}

void kernel_run_loop_add_source(kernel_run_loop_source_t source, const char* mode) {
  if (source == nullptr || mode == nullptr) return;
  auto p = source->port.lock();
  if (!p) return;
  auto& v = tRunLoop.modes[mode];
  if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(std::move(p));
}

void kernel_run_loop_remove_source(kernel_run_loop_source_t source, const char* mode) {
  if (source == nullptr || mode == nullptr) return;
  auto p = source->port.lock();
  auto it = tRunLoop.modes.find(mode);
  if (!p || it == tRunLoop.modes.end()) return;
  std::erase(it->second, p);
}

int kernel_run_loop_run_in_mode(const char* mode, double seconds, int return_after_source_handled) {
  if (mode == nullptr) return KERNEL_RUN_LOOP_FINISHED;
  auto it = tRunLoop.modes.find(mode);
  if (it == tRunLoop.modes.end() || it->second.empty()) return KERNEL_RUN_LOOP_FINISHED;
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e7) seconds = 1e7;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  bool handledAny = false;
  for (;;) {
    std::vector<std::shared_ptr<Registration>> ready;
    {
      std::unique_lock lock(*gMu);
      auto find = [&] {
        for (auto& p : tRunLoop.modes[mode]) {
          if (p->fired && !p->destroyed) {
            p->fired = false;
            for (auto& r : p->registrations)
              if (!r->pending.empty()) ready.push_back(r);
            return true;
          }
        }
        return false;
      };
      if (!find()) {
        if (!gCv->wait_until(lock, deadline, find))
          return handledAny ? KERNEL_RUN_LOOP_HANDLED_SOURCE : KERNEL_RUN_LOOP_TIMED_OUT;
      }
    }
    for (auto& r : ready)
      if (r->callback) r->callback(r->refcon, r->iterator);
    handledAny = true;
    if (return_after_source_handled) return KERNEL_RUN_LOOP_HANDLED_SOURCE;
  }
}

}  // extern "C"
