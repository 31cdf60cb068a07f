// Backend that talks to velmo-kerneld over its unix socket (framing in Wire.h).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/UniqueFd.h"
#include "kernel/KernelBackend.h"
#include "kernel/Wire.h"

namespace velmo::kernel {

namespace {

using wire::Msg;

// The pool keeps as many idle sockets as calls have been in flight at once,
// at least kMinIdleSockets and at most kMaxIdleSockets, so that concurrent
// callers do not each connect afresh (and cost the daemon a thread).
constexpr std::size_t kMinIdleSockets = 8;
constexpr std::size_t kMaxIdleSockets = 256;
constexpr auto kWatchPollInterval = std::chrono::milliseconds(50);
constexpr int kIoTimeoutSeconds = 120;

// The daemon's socket is trusted only as a socket (not a link) in a
// directory of this user with mode 0700.
bool trustedSocketPath(const std::filesystem::path& path) {
  struct stat st;
  const std::string dir = path.parent_path().string();
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
    return false;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

UniqueFd connectTo(const std::filesystem::path& path) {
  if (!trustedSocketPath(path)) return UniqueFd();
  const std::string p = path.string();
  sockaddr_un addr{};
  if (p.size() >= sizeof(addr.sun_path)) return UniqueFd();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  // A daemon that stops answering must not hang its clients forever.
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

// How an exchange on a socket ended. Unsent: the request never got whole to
// the daemon (it may have closed an idle socket), so it was not carried out.
enum class Exchange { Done, Unsent, Broken };

// Sends a request and reads the reply; checks the reply's type byte and
// hands the rest to parse (false: the reply is malformed).
template <class Parse>
Exchange transact(int fd, Msg type, const wire::Writer& req, Parse parse) {
  if (!wire::sendFrame(fd, req.data())) return Exchange::Unsent;
  Bytes body;
  if (!wire::recvReplyFrame(fd, body, kIoTimeoutSeconds * 1000)) return Exchange::Broken;
  wire::Reader rd{std::span<const std::uint8_t>(body)};
  std::uint8_t t = 0;
  if (!rd.u8(t) || t != (static_cast<std::uint8_t>(type) | wire::kReplyBit)) return Exchange::Broken;
  return parse(rd) ? Exchange::Done : Exchange::Broken;
}

class DaemonBackend : public Backend {
 public:
  explicit DaemonBackend(std::filesystem::path sock) : sock_(std::move(sock)) {}

  ~DaemonBackend() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  kernel_return_t lookupPath(const std::string& path, std::string& serviceName) override {
    kernel_return_t rc = KERNEL_RETURN_NOT_FOUND;
    withSocket([&](int fd) {
      wire::Writer w;
      w.u8(static_cast<std::uint8_t>(Msg::LookupPath));
      w.str(path);
      return transact(fd, Msg::LookupPath, w, [&](wire::Reader& rd) {
        std::uint32_t code = 0;
        std::string name;
        if (!rd.u32(code) || !rd.str(name, KERNEL_MAX_NAME_LENGTH)) return false;
        rc = static_cast<kernel_return_t>(code);
        if (rc == KERNEL_RETURN_SUCCESS) serviceName = name;
        return true;
      });
    });
    return rc;
  }

  kernel_return_t match(const std::string& name) override {
    kernel_return_t rc = KERNEL_RETURN_NOT_FOUND;
    withSocket([&](int fd) {
      wire::Writer w;
      w.u8(static_cast<std::uint8_t>(Msg::Match));
      w.str(name);
      return transact(fd, Msg::Match, w, [&](wire::Reader& rd) {
        std::uint32_t code = 0;
        if (!rd.u32(code)) return false;
        rc = static_cast<kernel_return_t>(code);
        return true;
      });
    });
    return rc;
  }

  kernel_return_t open(const std::string& serviceName, std::uint32_t type, std::uint64_t& handle) override {
    Client c;
    c.service = serviceName;
    c.type = type;
    if (auto rc = openOn(c); rc != KERNEL_RETURN_SUCCESS) return rc;
    std::lock_guard lock(mu_);
    handle = nextHandle_++;
    clients_[handle] = std::move(c);
    return KERNEL_RETURN_SUCCESS;
  }

  kernel_return_t close(std::uint64_t handle) override {
    Client c;
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(handle);
      if (it == clients_.end()) return KERNEL_RETURN_NOT_OPEN;
      c = it->second;
      clients_.erase(it);
    }
    // A daemon that went away took the user client with it: nothing is
    // left to close.
    if (daemonGone(c.fd->get())) return KERNEL_RETURN_SUCCESS;
    wire::Writer w;
    w.u8(static_cast<std::uint8_t>(Msg::Close));
    w.u32(c.id);
    w.u64(c.secret);
    std::uint32_t code = 0;
    if (transact(c.fd->get(), Msg::Close, w, [&](wire::Reader& rd) { return rd.u32(code); }) != Exchange::Done)
      return KERNEL_RETURN_IPC_ERROR;
    return static_cast<kernel_return_t>(code);
  }

  kernel_return_t call(std::uint64_t handle, const sim::MethodCall& call, sim::MethodReply& reply) override {
    Client c;
    if (auto rc = liveClient(handle, c); rc != KERNEL_RETURN_SUCCESS) return rc;
    reply = sim::MethodReply::error(KERNEL_RETURN_IPC_ERROR);
    withSocket([&](int fd) {
      wire::Writer w;
      w.u8(static_cast<std::uint8_t>(Msg::Call));
      w.u32(c.id);
      w.u64(c.secret);
      w.u32(call.selector);
      w.u32(static_cast<std::uint32_t>(call.scalarsIn.size()));
      for (auto s : call.scalarsIn) w.u64(s);
      w.u32(call.scalarOutCapacity);
      w.u32(static_cast<std::uint32_t>(call.outputCapacity));
      w.bytes(call.input);
      if (!call.memory.empty()) {
        w.u32(static_cast<std::uint32_t>(call.memory.size()));
        for (const auto& m : call.memory) {
          w.u64(m.address);
          w.bytes(m.bytes);
        }
      }
      return transact(fd, Msg::Call, w, [&](wire::Reader& rd) {
        std::uint32_t code = 0, n = 0;
        if (!rd.u32(code) || !rd.u32(n) || n > call.scalarOutCapacity) return false;
        sim::MethodReply r;
        r.code = static_cast<kernel_return_t>(code);
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint64_t v = 0;
          if (!rd.u64(v)) return false;
          r.scalarsOut.push_back(v);
        }
        std::span<const std::uint8_t> out;
        if (!rd.bytes(out, call.outputCapacity) || !rd.atEnd()) return false;
        r.output = toBytes(out);
        reply = std::move(r);
        return true;
      });
    });
    return reply.code;
  }

  std::uint64_t watch(const std::string& name, std::function<void()> onAppear) override {
    std::lock_guard lock(mu_);
    std::uint64_t id = nextWatch_++;
    watches_[id] = {name, std::move(onAppear)};
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watchLoop(); });
    cv_.notify_all();
    return id;
  }

  void cancelWatch(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    watches_.erase(id);
  }

 private:
  struct Client {
    std::string service;
    std::uint32_t type = 0;
    // The socket the user client lives on, shared by the copies that
    // callers take, so it is closed when the last of them is done.
    std::shared_ptr<const UniqueFd> fd;
    std::uint32_t id = 0;
    std::uint64_t secret = 0;
  };

  // Opens c's user client on a new socket of its own (fd, id, secret).
  kernel_return_t openOn(Client& c) {
    UniqueFd fd = connectTo(sock_);
    if (!fd.valid()) return KERNEL_RETURN_IPC_ERROR;
    wire::Writer w;
    w.u8(static_cast<std::uint8_t>(Msg::Open));
    w.str(c.service);
    w.u32(c.type);
    std::uint32_t code = 0, id = 0;
    std::uint64_t secret = 0;
    if (transact(fd.get(), Msg::Open, w,
                 [&](wire::Reader& rd) { return rd.u32(code) && rd.u32(id) && rd.u64(secret); }) != Exchange::Done)
      return KERNEL_RETURN_IPC_ERROR;
    if (code != 0) return static_cast<kernel_return_t>(code);
    c.fd = std::make_shared<const UniqueFd>(std::move(fd));
    c.id = id;
    c.secret = secret;
    return KERNEL_RETURN_SUCCESS;
  }

  // The daemon never writes on a client's own socket after the open, so
  // anything to read there is its end: velmo-kerneld went away (restarted),
  // and the user client with it.
  static bool daemonGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // The client of a handle. When its daemon has gone away since, it is
  // opened again on the daemon now serving, before anything is sent, so no
  // call is ever carried out twice and the caller never sees the restart.
  kernel_return_t liveClient(std::uint64_t handle, Client& out) {
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(handle);
      if (it == clients_.end()) return KERNEL_RETURN_NOT_OPEN;
      out = it->second;
    }
    if (!daemonGone(out.fd->get())) return KERNEL_RETURN_SUCCESS;
    std::lock_guard reopening(reopenMu_);
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(handle);
      if (it == clients_.end()) return KERNEL_RETURN_NOT_OPEN;
      if (it->second.fd != out.fd) {  // another thread reopened it
        out = it->second;
        return KERNEL_RETURN_SUCCESS;
      }
    }
    Client fresh = out;
    if (auto rc = openOn(fresh); rc != KERNEL_RETURN_SUCCESS) return rc;
    std::lock_guard lock(mu_);
    auto it = clients_.find(handle);
    if (it == clients_.end()) return KERNEL_RETURN_NOT_OPEN;  // closed meanwhile
    it->second = fresh;
    out = fresh;
    return KERNEL_RETURN_SUCCESS;
  }
  struct Watch {
    std::string name;
    std::function<void()> fn;
  };

  // Runs fn on a pooled socket (or a new one). The daemon closes sockets
  // that stay idle; a request that could not be sent on a pooled socket was
  // not carried out and goes again on the next one (at last a new socket).
  // One that was sent is never repeated.
  template <class F>
  void withSocket(F&& fn) {
    for (;;) {
      UniqueFd fd = takeIdle();
      const bool pooled = fd.valid();
      if (!pooled) fd = connectTo(sock_);
      if (!fd.valid()) return;
      {
        std::lock_guard lock(mu_);
        peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
      }
      const Exchange x = fn(fd.get());
      {
        std::lock_guard lock(mu_);
        --inFlight_;
        if (x == Exchange::Done && idle_.size() < std::clamp(peakInFlight_, kMinIdleSockets, kMaxIdleSockets)) {
          idle_.push_back(std::move(fd));
          return;
        }
      }
      // A failed exchange leaves the stream in an unknown state.
      fd.reset();
      if (x != Exchange::Unsent || !pooled) return;
    }
  }

  // A pooled socket the daemon has not closed, or none.
  UniqueFd takeIdle() {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      UniqueFd fd = std::move(idle_.back());
      idle_.pop_back();
      // An idle socket with something to read has been closed by the
      // daemon (idle or restarted): drop it.
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return fd;
    }
    return UniqueFd();
  }

  // Polls velmo-kerneld until each watched service exists (the daemon may
  // start after its clients).
  void watchLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      std::vector<std::pair<std::uint64_t, std::string>> names;
      for (auto& [id, w] : watches_) names.emplace_back(id, w.name);
      lock.unlock();
      std::vector<std::uint64_t> found;
      for (auto& [id, name] : names)
        if (match(name) == KERNEL_RETURN_SUCCESS) found.push_back(id);
      lock.lock();
      std::vector<std::function<void()>> fire;
      for (auto id : found) {
        auto it = watches_.find(id);
        if (it != watches_.end()) {
          fire.push_back(std::move(it->second.fn));
          watches_.erase(it);
        }
      }
      if (!fire.empty()) {
        lock.unlock();
        for (auto& f : fire) f();
        lock.lock();
        continue;
      }
      cv_.wait_for(lock, kWatchPollInterval, [this] { return stopping_; });
    }
  }

  std::filesystem::path sock_;
  std::mutex mu_;
  std::mutex reopenMu_;  // one reopen at a time; taken before mu_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<UniqueFd> idle_;
  std::size_t inFlight_ = 0, peakInFlight_ = 0;  // calls on sockets now, and at most
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t nextHandle_ = 1;
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t nextWatch_ = 1;
  std::thread watcher_;
};

}  // namespace

std::shared_ptr<Backend> makeDaemonBackend(std::filesystem::path socketPath) {
  return std::make_shared<DaemonBackend>(socketPath.empty() ? kernelSocketPath() : std::move(socketPath));
}

}  // namespace velmo::kernel
