// ipc_test_peer: the other process of the cross-process IPC tests.
//
//   serve <service>                      serve the test interface by name
//   publish-endpoint <service>           store an anonymous listener's endpoint at <service>, serve it
//   client-entitlement <service> <key>   print what the service sees of our entitlement
//   notify-wait <name>                   print "got <name>" on the first post (10 s at most)
//   notify-post <name>                   post, exit with the status
//   stream-wait <stream>                 print "event <name>" on the first event (10 s at most)
//   garbage <service> <kind>             send a malformed frame; exit 0 once the service closed us
//   relay <endpoint-fd> <keep-fd> <send-fd>   offer a socket made by another process; exit 0 if refused
//   fork-speak <service>                 connect, let a forked child speak; exit 0 if closed
//   policy-call <service> <selector> <text>   call a PolicyTestProtocol method, print "reply <text>",
//                                        "error <domain> <code>", or "sent" for a one-way method
// Every serving mode prints "ready" once it serves.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "TestProtocol.h"
#include "foundation/Dispatch.h"
#include "ipc/Codec.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/Notify.h"
#include "ipc/SocketPath.h"
#include "ipc/Wire.h"

using namespace velmo;
using velmo::ipctest::testInterface;

namespace {

std::mutex gMutex;
ipc::EndpointPtr gStored;
std::vector<ipc::ListenerPtr> gListeners;

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

void serveOn(const ipc::ListenerPtr& l);

std::shared_ptr<ipc::MethodTable> serviceObject() {
  auto t = std::make_shared<ipc::MethodTable>();
  t->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({inv->argument(0)}); });
  t->on("whoami", [](const ipc::InvocationPtr& inv) { inv->reply({Value(int64_t(::getpid()))}); });
  t->on("entitlement", [](const ipc::InvocationPtr& inv) {
    auto c = ipc::Connection::current();
    inv->reply({c ? c->valueForEntitlement(*inv->argument(0).string()) : Value()});
  });
  t->on("sleepFor", [](const ipc::InvocationPtr& inv) {
    // Announced, so that a test knows the call is in progress here.
    const int64_t ms = inv->argument(0).integerValue().value_or(0);
    std::printf("sleeping %lld\n", static_cast<long long>(ms));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the slow call a test asked for
    inv->reply({});
  });
  t->on("makeEndpoint", [](const ipc::InvocationPtr& inv) {
    auto l = ipc::Listener::anonymous();
    serveOn(l);
    inv->reply({Value(l->endpoint())});
  });
  t->on("storeEndpoint", [](const ipc::InvocationPtr& inv) {
    std::lock_guard<std::mutex> g(gMutex);
    gStored = inv->argument(0).objectAs<ipc::Endpoint>();
    inv->reply({});
  });
  t->on("fetchEndpoint", [](const ipc::InvocationPtr& inv) {
    std::lock_guard<std::mutex> g(gMutex);
    inv->reply({gStored ? Value(gStored) : Value()});
  });
  t->on("echoThroughEndpoint", [](const ipc::InvocationPtr& inv) {
    auto c = ipc::Connection::withEndpoint(inv->argument(0).objectAs<ipc::Endpoint>());
    c->setRemoteInterface(testInterface());
    c->resume();
    Value out = Value("failed");
    c->synchronousRemoteObjectProxyWithErrorHandler([](const Error&) {
     })->call("echo", {inv->argument(1)}, [&](ipc::Reply r) { out = r.at(0); });
    c->invalidate();
    inv->reply({out});
  });
  t->on("callBack", [](const ipc::InvocationPtr& inv) {
    // Asks the caller's own exported object, while the caller waits for us.
    auto c = ipc::Connection::current();
    c->setRemoteInterface(testInterface());
    c->remoteObjectProxyWithErrorHandler([inv](const Error&) {
       inv->reply({Value("callback failed")});
     })->call("echo", {inv->argument(0)}, [inv](ipc::Reply r) { inv->reply({r.at(0)}); });
  });
  t->on("neverReply", [](const ipc::InvocationPtr&) {});
  t->on("ping", [](const ipc::InvocationPtr&) {});
  return t;
}

void serveOn(const ipc::ListenerPtr& l) {
  l->setAcceptHandler([](const ipc::ConnectionPtr& c) {
    c->setExportedInterface(testInterface());
    c->setExportedObject(serviceObject());
    c->resume();
    return true;
  });
  l->resume();
  std::lock_guard<std::mutex> g(gMutex);
  gListeners.push_back(l);
}

int serve(const std::string& name) {
  auto l = ipc::Listener::withServiceName(name);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().description().c_str());
    return 2;
  }
  serveOn(l.value());
  ready();
  MainLoop::run();
  return 0;
}

ipc::ConnectionPtr connectTo(const std::string& name) {
  auto c = ipc::Connection::withServiceName(name);
  c->setRemoteInterface(testInterface());
  c->resume();
  return c;
}

int publishEndpoint(const std::string& name) {
  auto l = ipc::Listener::anonymous();
  serveOn(l);
  auto c = connectTo(name);
  bool ok = false;
  c->synchronousRemoteObjectProxyWithErrorHandler([](const Error&) {
   })->call("storeEndpoint", {Value(l->endpoint())}, [&](ipc::Reply) { ok = true; });
  if (!ok) return 3;
  ready();
  MainLoop::run();
  return 0;
}

int clientEntitlement(const std::string& name, const std::string& key) {
  auto c = connectTo(name);
  std::string out = "error";
  c->synchronousRemoteObjectProxyWithErrorHandler([](const Error&) {
   })->call("entitlement", {Value(key)}, [&](ipc::Reply r) { out = r.at(0).description(); });
  std::printf("%s\n", out.c_str());
  return 0;
}

int notifyWait(const std::string& name) {
  DispatchSemaphore sem;
  int token = 0;
  uint32_t st =
      ipc::notify::registerDispatch(name, &token, DispatchQueue::create("notify-wait"), [&](int) { sem.signal(); });
  if (st != ipc::kNotifyStatusOK) return 3;
  ready();
  if (!sem.waitFor(10.0)) return 4;
  std::printf("got %s\n", name.c_str());
  return 0;
}

int streamWait(const std::string& stream) {
  DispatchSemaphore sem;
  std::string eventName;
  uint32_t st =
      ipc::notify::setEventStreamHandler(stream, DispatchQueue::create("stream-wait"), [&](const Value::Dictionary& e) {
        auto it = e.find(ipc::kEventKeyName);
        if (it != e.end() && it->second.string()) eventName = *it->second.string();
        sem.signal();
      });
  if (st != ipc::kNotifyStatusOK) return 3;
  ready();
  if (!sem.waitFor(10.0)) return 4;
  std::printf("event %s\n", eventName.c_str());
  return 0;
}

// Waits until the other end closes; true when it did within 10 s.
bool waitClosed(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

std::vector<uint8_t> echoCall(uint64_t serial) {
  auto body = ipc::detail::encodeCall("echo", {Value("hi")}, nullptr);
  auto h = ipc::wire::encodeHeader({ipc::wire::Kind::Call, 0, uint32_t(body->bytes.size()), serial});
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), body->bytes.begin(), body->bytes.end());
  return out;
}

int garbage(const std::string& name, const std::string& kind) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!ipc::detail::connectToService(fd.get(), name)) return 3;
  std::vector<uint8_t> bytes;
  if (kind == "magic") {
    bytes = echoCall(1);
    bytes[0] ^= 0xff;
  } else if (kind == "oversized") {
    bytes = echoCall(1);
    bytes[8] = 0xff, bytes[9] = 0xff, bytes[10] = 0xff, bytes[11] = 0x7f;
  } else if (kind == "truncated") {
    bytes = echoCall(1);
    bytes.resize(bytes.size() - 3);
  } else if (kind == "selector") {
    auto body = ipc::detail::encodeCall("noSuchMethod", {}, nullptr);
    auto h = ipc::wire::encodeHeader({ipc::wire::Kind::Call, 0, uint32_t(body->bytes.size()), 1});
    bytes.assign(h.begin(), h.end());
    bytes.insert(bytes.end(), body->bytes.begin(), body->bytes.end());
  } else if (kind == "class") {
    // echo takes a string; send a dictionary.
    auto body = ipc::detail::encodeCall("echo", {Value(Value::Dictionary{{"a", Value(1)}})}, nullptr);
    auto h = ipc::wire::encodeHeader({ipc::wire::Kind::Call, 0, uint32_t(body->bytes.size()), 1});
    bytes.assign(h.begin(), h.end());
    bytes.insert(bytes.end(), body->bytes.begin(), body->bytes.end());
  } else if (kind == "descriptors") {
    // Announces descriptors that never come.
    bytes = echoCall(1);
    bytes[6] = 3;
  } else {
    return 5;
  }
  ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (kind == "truncated") ::shutdown(fd.get(), SHUT_WR);
  return waitClosed(fd.get()) ? 0 : 1;
}

int relay(int endpointFd, int keepFd, int sendFd) {
  auto h = ipc::wire::Header{ipc::wire::Kind::Connect, 1, 0, 0};
  if (!ipc::wire::sendFrame(endpointFd, h, {}, {sendFd})) return 3;
  ::close(sendFd);
  auto call = echoCall(1);
  ::send(keepFd, call.data(), call.size(), MSG_NOSIGNAL);
  // Refused: the broker closes the socket it was sent without serving it.
  return waitClosed(keepFd) ? 0 : 1;
}

int forkSpeak(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!ipc::detail::connectToService(fd.get(), name)) return 3;
  // Served once first: the service has accepted us before the child speaks.
  auto first = echoCall(1);
  ::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL);
  struct pollfd answered {
    fd.get(), POLLIN, 0
  };
  if (::poll(&answered, 1, 10000) <= 0) return 4;
  pid_t child = ::fork();
  if (child == 0) {
    auto call = echoCall(2);
    ::send(fd.get(), call.data(), call.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status;
  ::waitpid(child, &status, 0);
  return waitClosed(fd.get()) ? 0 : 1;
}

int policyCall(const std::string& name, const std::string& selector, const std::string& text) {
  auto c = ipc::Connection::withServiceName(name);
  c->setRemoteInterface(ipc::interfaceOf<ipctest::PolicyTestProtocol>());
  c->resume();
  const ipc::MethodSpec* spec = ipc::interfaceOf<ipctest::PolicyTestProtocol>()->find(selector);
  if (!spec) return 64;
  if (!spec->hasReply) {
    c->remoteObjectProxy()->send(selector, {Value(text)});
    // Sent once the service answers the next call on the same connection.
    auto r = ipc::detail::syncCall(c, "open", {Value("after")}, std::chrono::seconds(10));
    std::printf("sent\n");
    std::fflush(stdout);
    return r.timedOut ? 3 : 0;
  }
  auto r = ipc::detail::syncCall(c, selector, {Value(text)}, std::chrono::seconds(10));
  if (r.timedOut) return 3;
  if (!r.error)
    std::printf("reply %s\n", r.values.empty() || !r.values[0].string() ? "?" : r.values[0].string()->c_str());
  else
    std::printf("error %s %lld\n", r.error->domain().c_str(), (long long)r.error->code());
  std::fflush(stdout);
  return 0;
}

}  // namespace

void velmo::ipctest::QuietRefusal::report(const ipc::Connection&, const Value::Array&) {}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (mode == "serve") return serve(arg(2));
  if (mode == "publish-endpoint") return publishEndpoint(arg(2));
  if (mode == "client-entitlement") return clientEntitlement(arg(2), arg(3));
  if (mode == "notify-wait") return notifyWait(arg(2));
  if (mode == "notify-post") return int(ipc::notify::post(arg(2)));
  if (mode == "stream-wait") return streamWait(arg(2));
  if (mode == "garbage") return garbage(arg(2), arg(3));
  if (mode == "relay") return relay(std::stoi(arg(2)), std::stoi(arg(3)), std::stoi(arg(4)));
  if (mode == "fork-speak") return forkSpeak(arg(2));
  if (mode == "policy-call") return policyCall(arg(2), arg(3), arg(4));
  return 64;
}
