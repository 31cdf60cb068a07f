/*
 * Passes whole dictionaries between processes as the single argument and reply of one protocol
 * method. On the server, the accept handler gives each incoming connection a client record and a
 * receiver, and puts them all on the server's one serial queue, so the queue_ callbacks never
 * overlap. The client side wraps one service-name connection and offers one-way, asynchronous and
 * blocking sends over it.
 */
#include "ipc/DictionaryServer.h"

#include "foundation/Format.h"

namespace velmo::ipc {

using P = DictionaryMessageProtocol;

// Property-list classes plus endpoints, so a message can also hand over a connection endpoint.
const ClassSet& dictionaryMessageClasses() {
  static const ClassSet classes = [] {
    ClassSet s = propertyListClasses();
    s.insert(kEndpointClassName);
    return s;
  }();
  return classes;
}

// A missing or non-dictionary argument leaves the message empty, so every lookup then yields null.
DictionaryMessage::DictionaryMessage(InvocationPtr invocation) : invocation_(std::move(invocation)) {
  if (auto* d = invocation_->argument(0).dictionary()) dictionary_ = *d;
}

// The reference points into this message, or to the shared null value for an absent key; copy it
// to outlive the message.
const Value& DictionaryMessage::operator[](std::string_view key) const {
  auto it = dictionary_.find(key);
  return it == dictionary_.end() ? nullValue() : it->second;
}

void DictionaryMessage::sendReply(Value::Dictionary reply) { invocation_->reply({Value(std::move(reply))}); }

std::string DictionaryServer::Client::description() const { return format("<client pid=%d>", int(pid_)); }

DictionaryServer::DictionaryServer(std::string serviceName)
    : serviceName_(std::move(serviceName)), queue_(DispatchQueue::create(serviceName_ + ".server")) {}

DictionaryServer::~DictionaryServer() { invalidate(); }

void DictionaryServer::queue_clientAdded(const ClientPtr&) {}
void DictionaryServer::queue_clientRemoved(const ClientPtr&) {}

Result<void> DictionaryServer::run() {
  auto l = Listener::withServiceName(serviceName_);
  if (!l) return l.error();
  listener_ = l.value();
  // Weak, because the server owns the listener that stores this handler. The server must itself be
  // held by a shared_ptr, or lock() fails and every peer is refused.
  std::weak_ptr<DictionaryServer> ws = weak_from_this();
  listener_->setAcceptHandler([ws](const ConnectionPtr& c) {
    auto self = ws.lock();
    if (!self) return false;
    auto client = std::make_shared<Client>(c);
    client->pid_ = c->processIdentifier();
    auto table = std::make_shared<Receiver<P>>();
    table->on<P::handleMessage>([ws, client](Call<P::handleMessage> call, const Value&) {
      auto self = ws.lock();
      if (!self) return;
      self->queue_handleMessage(std::make_shared<DictionaryMessage>(call.invocation()), client);
    });
    c->setQueue(self->queue_);
    Receiver<P>::exportOn(c, table);
    c->setInvalidationHandler([ws, client] {
      if (auto self = ws.lock()) self->queue_clientRemoved(client);
    });
    // Queued before resume() starts delivery, so queue_clientAdded runs ahead of this client's
    // first message and its removal.
    self->queue_->async([ws, client] {
      if (auto self = ws.lock()) self->queue_clientAdded(client);
    });
    c->resume();
    return true;
  });
  listener_->resume();
  return {};
}

// The listener is empty if run() was never called or failed.
void DictionaryServer::invalidate() {
  if (listener_) listener_->invalidate();
}

std::shared_ptr<DictionaryClient> DictionaryClient::withServiceName(std::string name, uint32_t options) {
  auto c = Connection::withServiceName(std::move(name), options);
  c->setRemoteInterface(interfaceOf<P>());
  c->resume();
  return std::make_shared<DictionaryClient>(c);
}

// Calls still waiting for a reply fail with ConnectionInvalid.
DictionaryClient::~DictionaryClient() { connection_->invalidate(); }

void DictionaryClient::sendMessage(Value::Dictionary message) {
  Remote<P>(connection_).send<P::handleMessage>(Value(std::move(message)));
}

void DictionaryClient::sendMessageWithReply(Value::Dictionary message,
                                            std::function<void(Result<Value::Dictionary>)> handler) {
  Remote<P>(connection_)
      .call<P::handleMessage>(Value(std::move(message)), [handler](Result<TypedReply<P::handleMessage>> r) {
        if (!r) return handler(r.error());
        const auto* d = r->get<0>().dictionary();
        // A reply that is not a dictionary reaches the handler as an empty one, not as an error.
        handler(d ? *d : Value::Dictionary{});
      });
}

Result<Value::Dictionary> DictionaryClient::sendMessageWithReplySync(Value::Dictionary message,
                                                                     std::chrono::milliseconds timeout) {
  auto r = Remote<P>(connection_).callSync<P::handleMessage>(timeout, Value(std::move(message)));
  if (!r) return r.error();
  const auto* d = r->get<0>().dictionary();
  return d ? *d : Value::Dictionary{};
}

}  // namespace velmo::ipc
