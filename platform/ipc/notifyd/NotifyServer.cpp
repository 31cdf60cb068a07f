/*
 * Relays named notifications and stream events between connected clients. start() reads the
 * launch-event configuration and binds the service; accept() gives a connection a client record
 * and a table of handlers that run on queue_, which is what guards the shared maps in place of a
 * lock. A posted notification goes to its registrations and, through launchEvents_, may also
 * become an event on a stream. An event goes to the stream's handlers or, when there are none, is
 * held until registerStream() collects it. Held events are tracked in undelivered_, heldOrder_ and
 * heldBytes_, which must change together.
 */
#include "notifyd/NotifyServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Root.h"
#include "ipc/Notify.h"

namespace velmo::notifyd {

namespace {

const Log& log() {
  static const Log l("com.velmo.notifyd", "broker");
  return l;
}

constexpr size_t kMaxUndelivered = 64;  // per stream
// Any client may post to any stream name, so what is held for streams
// nobody handles is bounded as a whole too; the oldest events go first.
constexpr size_t kMaxUndeliveredStreams = 256;
constexpr size_t kMaxUndeliveredBytes = 16u << 20;
constexpr size_t kMaxStreamsPerClient = 256;
constexpr size_t kMaxRegistrationsPerClient = 4096;
constexpr size_t kMaxConfigSize = 1 << 20;

void deliverEvent(const ipc::ConnectionPtr& c, const std::string& stream, const Value::Dictionary& event) {
  using C = ipc::notifyprotocol::Client;
  ipc::Remote<C>(c).send<C::deliverEvent>(stream, Value(event));
}

// A null or empty name is refused; one of exactly kNotifyMaxNameLength bytes is still accepted.
bool validName(const std::string* n) { return n && !n->empty() && n->size() <= ipc::kNotifyMaxNameLength; }

// Roughly what a value holds in memory; decoded values are depth-bounded.
size_t approximateSize(const Value& v) {
  // Containers add up their elements recursively, so a dictionary with the one entry "a" -> "xyz"
  // counts 2 * sizeof(Value) + 4: the dictionary itself, one key byte, the string value and its
  // three bytes.
  size_t n = sizeof(Value);
  if (const std::string* s = v.string()) n += s->size();
  if (const auto* d = v.data()) n += d->size();
  if (const auto* a = v.array())
    for (const auto& e : *a) n += approximateSize(e);
  if (const auto* d = v.dictionary())
    for (const auto& [k, e] : *d) n += k.size() + approximateSize(e);
  return n;
}

}  // namespace

NotifyServer::NotifyServer() : queue_(DispatchQueue::create("com.velmo.notifyd.broker")) {}

Result<void> NotifyServer::start() {
  loadLaunchEvents();
  auto l = ipc::Listener::withServiceName(ipc::kNotifyServiceName);
  if (!l) return l.error();
  listener_ = l.value();
  // The server owns the listener, so a strong reference in the handler would keep both alive
  // forever. This relies on the server being held by a shared_ptr; otherwise the lock fails and
  // every connection is refused.
  std::weak_ptr<NotifyServer> ws = weak_from_this();
  listener_->setAcceptHandler([ws](const ipc::ConnectionPtr& c) {
    auto self = ws.lock();
    return self && self->accept(c);
  });
  // Resumed last, with the configuration loaded and the accept handler in place.
  listener_->resume();
  return {};
}

bool NotifyServer::accept(const ipc::ConnectionPtr& c) {
  auto client = std::make_shared<Client>();
  // Held weakly, because the handlers set on the connection below own the client record; a strong
  // pointer back would form a cycle.
  client->connection = c;
  std::weak_ptr<NotifyServer> ws = weak_from_this();
  using B = ipc::notifyprotocol::Broker;
  auto table = std::make_shared<ipc::Receiver<B>>();
  table->on<B::post>([ws](ipc::Call<B::post> call, const std::string& name) {
    auto self = ws.lock();
    if (!self) return;
    uint32_t st = validName(&name) ? self->post(name) : ipc::kNotifyStatusInvalidName;
    call.reply(int64_t(st));
  });
  table->on<B::registerName>([ws, client](ipc::Call<B::registerName> call, const std::string& name, int64_t token) {
    auto self = ws.lock();
    if (!self) return;
    // The reply follows even when the name is invalid or the client is at its limit: it says that
    // the request was processed, not that a registration exists.
    if (validName(&name)) self->registerName(client, name, token);
    call.reply();
  });
  table->on<B::cancel>([ws, client](ipc::Call<B::cancel>, int64_t token) {
    if (auto self = ws.lock()) self->cancel(client, token);
  });
  table->on<B::registerStream>([ws, client](ipc::Call<B::registerStream> call, const std::string& stream) {
    auto self = ws.lock();
    if (!self) return;
    if (validName(&stream)) self->registerStream(client, stream);
    call.reply();
  });
  table->on<B::postEvent>([ws](ipc::Call<B::postEvent> call, const std::string& stream, const Value& event) {
    auto self = ws.lock();
    if (!self) return;
    const Value::Dictionary* dictionary = event.dictionary();
    // An event that is not a dictionary gets the same status as a bad stream name.
    uint32_t st =
        (validName(&stream) && dictionary) ? self->postEvent(stream, *dictionary) : ipc::kNotifyStatusInvalidName;
    call.reply(int64_t(st));
  });
  c->setQueue(queue_);
  ipc::Receiver<B>::exportOn(c, table);
  c->setRemoteInterface(ipc::interfaceOf<ipc::notifyprotocol::Client>());
  c->setInvalidationHandler([ws, client] {
    if (auto self = ws.lock()) self->removeClient(client);
  });
  // clients_ belongs to queue_, so the insert is queued there instead of done here, and before
  // resume() lets the connection deliver anything.
  queue_->async([ws, client] {
    if (auto self = ws.lock()) self->clients_.insert(client);
  });
  c->resume();
  return true;
}

uint32_t NotifyServer::post(const std::string& name) {
  auto it = registrations_.find(name);
  if (it != registrations_.end()) {
    // A client that registered the name under two tokens gets two messages, one for each token.
    for (const auto& [client, token] : it->second)
      if (auto c = client->connection.lock())
        ipc::Remote<ipc::notifyprotocol::Client>(c).send<ipc::notifyprotocol::Client::deliverNotification>(name, token);
  }
  auto range = launchEvents_.equal_range(name);
  // One notification may feed several streams. Going through postEvent() means the event waits if
  // its stream has no handler yet.
  for (auto e = range.first; e != range.second; ++e) {
    Value::Dictionary event{{ipc::kEventKeyName, Value(e->second.second)}, {ipc::kEventKeyNotification, Value(name)}};
    postEvent(e->second.first, event);
  }
  return ipc::kNotifyStatusOK;
}

void NotifyServer::registerName(const ClientPtr& client, const std::string& name, int64_t token) {
  if (client->tokens.size() >= kMaxRegistrationsPerClient) {
    log().error("client pid %d holds too many registrations; ignoring %{public}s",
                int(client->connection.lock() ? client->connection.lock()->processIdentifier() : 0), name);
    return;
  }
  // A token stands for one name per client: registering token 7 for "a" and then for "b" leaves
  // only "b".
  if (client->tokens.count(token)) cancel(client, token);
  client->tokens.insert(token);
  registrations_[name].insert({client, token});
}

void NotifyServer::cancel(const ClientPtr& client, int64_t token) {
  // Tokens are looked up in the client's own set, so an unknown one ends here and equal numbers of
  // other clients are untouched.
  if (!client->tokens.erase(token)) return;
  // The token does not tell its name, so all names are searched; names left without registrations
  // are removed on the way.
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    it->second.erase({client, token});
    it = it->second.empty() ? registrations_.erase(it) : std::next(it);
  }
}

void NotifyServer::registerStream(const ClientPtr& client, const std::string& stream) {
  // Read again at each stream registration, so configuration files added or changed since start()
  // take effect without a restart.
  loadLaunchEvents();
  // A stream the client already handles passes even at the limit, since it adds nothing.
  if (!client->streams.count(stream) && client->streams.size() >= kMaxStreamsPerClient) {
    log().error("client pid %d handles too many streams; ignoring %{public}s",
                int(client->connection.lock() ? client->connection.lock()->processIdentifier() : 0), stream);
    return;
  }
  client->streams.insert(stream);
  streams_[stream].insert(client);
  auto pending = undelivered_.find(stream);
  if (pending == undelivered_.end()) return;
  // The events leave the held state, with their order entries and byte counts, before they are
  // sent. The first client to register gets them all, oldest first; later ones get none of them.
  auto events = std::move(pending->second);
  undelivered_.erase(pending);
  for (const auto& h : events) {
    heldOrder_.erase(h.serial);
    heldBytes_ -= h.bytes;
  }
  if (auto c = client->connection.lock())
    for (const auto& h : events) deliverEvent(c, stream, h.event);
}

void NotifyServer::dropOldestHeld() {
  // Serials grow with each held event, so the first key is the oldest overall and also the front
  // of its stream's queue. With serials 0 and 3 held for A and 1 for B, two calls drop 0 and then
  // 1, and B's entry goes with it. At least one event must be held.
  auto oldest = heldOrder_.begin();
  auto q = undelivered_.find(oldest->second);
  log().error("dropping an undelivered event of stream %{public}s: too many events held for streams nobody handles",
              oldest->second);
  heldBytes_ -= q->second.front().bytes;
  q->second.pop_front();
  if (q->second.empty()) undelivered_.erase(q);
  // Erased last, because the stream name used above lives in this entry.
  heldOrder_.erase(oldest);
}

uint32_t NotifyServer::postEvent(const std::string& stream, const Value::Dictionary& event) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.empty()) {
    auto& q = undelivered_[stream];
    // At the limit the stream's own oldest event makes room: the 65th pushes out the first,
    // whatever other streams hold.
    if (q.size() >= kMaxUndelivered) {
      heldOrder_.erase(q.front().serial);
      heldBytes_ -= q.front().bytes;
      q.pop_front();
    }
    Held h{nextHeldSerial_++, approximateSize(Value(event)), event};
    heldOrder_.emplace(h.serial, stream);
    heldBytes_ += h.bytes;
    // The overall limits are applied after the append, so the loop below can drop even the new
    // event if it alone exceeds the byte limit. It may also erase the queue q refers to, so q must
    // not be used past this line.
    q.push_back(std::move(h));
    while (undelivered_.size() > kMaxUndeliveredStreams || heldBytes_ > kMaxUndeliveredBytes) dropOldestHeld();
    return ipc::kNotifyStatusOK;
  }
  for (const auto& client : it->second)
    if (auto c = client->connection.lock()) deliverEvent(c, stream, event);
  return ipc::kNotifyStatusOK;
}

void NotifyServer::removeClient(const ClientPtr& client) {
  // Iterates over a copy, as cancel() erases from client->tokens.
  for (int64_t t : std::set<int64_t>(client->tokens)) cancel(client, t);
  for (const auto& s : client->streams) {
    auto it = streams_.find(s);
    if (it == streams_.end()) continue;
    it->second.erase(client);
    if (it->second.empty()) streams_.erase(it);
  }
  clients_.erase(client);
}

void NotifyServer::loadLaunchEvents() {
  // Cleared first, so a missing directory means no launch events rather than the previous ones.
  launchEvents_.clear();
  std::string dir = root::path() + "/launchevents";
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given; the duplicate leaves dirfd open for the
  // openat() calls below.
  if (DIR* d = ::fdopendir(::dup(dirfd))) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n[0] != '.' && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir() has no defined order. Sorting fixes the order of insertion, which the multimap keeps
  // for equal notifications and post() follows.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    std::string text;
    // A file that is too large or not regular leaves text empty, which fails to parse and is
    // logged below like any malformed one.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxConfigSize) {
      text.resize(size_t(st.st_size));
      ssize_t r = ::read(fd, text.data(), text.size());
      text.resize(r > 0 ? size_t(r) : 0);
    }
    ::close(fd);
    // With exceptions off, a syntax error yields a discarded value, so one bad file cannot stop
    // the broker.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("stream") || !j["stream"].is_string() ||
        !j.contains("events") || !j["events"].is_object()) {
      log().error("ignoring malformed launch-event configuration %{public}s", n);
      continue;
    }
    std::string stream = j["stream"].get<std::string>();
    // For stream "s", an event "e" whose spec names notification "n" becomes n -> (s, e). Entries
    // without a notification string are skipped, the others of the file still count.
    for (auto it = j["events"].begin(); it != j["events"].end(); ++it) {
      const auto& spec = it.value();
      if (spec.is_object() && spec.contains(ipc::kEventKeyNotification) && spec[ipc::kEventKeyNotification].is_string())
        launchEvents_.emplace(spec[ipc::kEventKeyNotification].get<std::string>(), std::make_pair(stream, it.key()));
    }
  }
  ::close(dirfd);
}

}  // namespace velmo::notifyd
