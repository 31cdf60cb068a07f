// Dictionary-message services: every message is a dictionary with string
// keys (plain values; securely coded objects travel as archived data under
// a key), optionally answered by one reply dictionary.
//
// DictionaryServer is the base of such a server: it listens on a service
// name and calls its three hooks on one serial server queue - a client
// added (before that client's first message), a message, a client removed
// (after its last). DictionaryClient is the other side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Archiver.h"
#include "foundation/Dispatch.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/Protocol.h"

namespace velmo::ipc {

// The protocol that carries the messages: one dictionary in, one
// dictionary back when the sender asked for a reply.
const ClassSet& dictionaryMessageClasses();  // property lists and endpoints

struct DictionaryMessageProtocol {
  static constexpr const char* name = "com.velmo.ipc.dictionary-message";
  using Message = AnyOf<&dictionaryMessageClasses>;
  // (message dictionary) -> [reply dictionary]; also sent without a reply.
  using handleMessage = Method<"handleMessage", Returns<Message>, Args<Message>>;
  using methods = Methods<handleMessage>;
};

// Decodes a securely coded object that a dictionary holds as data.
template <class T>
Result<std::shared_ptr<T>> decodeObjectFromData(const Value& data, const std::string& className,
                                                const ClassSet& extraClasses = {}) {
  if (!data.isData())
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                                  "no archived " + className);
  return KeyedUnarchiver::unarchivedObject<T>(className, *data.data(), extraClasses);
}

class DictionaryMessage {
 public:
  const Value::Dictionary& dictionary() const { return dictionary_; }
  const Value& operator[](std::string_view key) const;
  bool expectsReply() const { return invocation_->expectsReply(); }
  // Sends the reply (once). A message dropped without a reply, when one was
  // asked for, answers the sender with an error.
  void sendReply(Value::Dictionary reply);
  ConnectionPtr connection() const { return invocation_->connection(); }

  explicit DictionaryMessage(InvocationPtr invocation);

 private:
  InvocationPtr invocation_;
  Value::Dictionary dictionary_;
};
using DictionaryMessagePtr = std::shared_ptr<DictionaryMessage>;

class DictionaryServer : public std::enable_shared_from_this<DictionaryServer> {
 public:
  // One connected client. Its identity is the connection's peer.
  class Client {
   public:
    explicit Client(ConnectionPtr c) : connection_(std::move(c)) {}
    ConnectionPtr connection() const { return connection_.lock(); }
    pid_t pid() const { return pid_; }
    // "<client pid=N>"
    std::string description() const;

   private:
    friend class DictionaryServer;
    std::weak_ptr<Connection> connection_;
    pid_t pid_ = 0;
  };
  using ClientPtr = std::shared_ptr<Client>;

  explicit DictionaryServer(std::string serviceName);
  virtual ~DictionaryServer();

  // Binds the service and starts accepting clients.
  Result<void> run();
  void invalidate();
  const DispatchQueuePtr& serverQueue() const { return queue_; }
  const std::string& serviceName() const { return serviceName_; }

 protected:
  virtual void queue_clientAdded(const ClientPtr& client);
  virtual void queue_handleMessage(const DictionaryMessagePtr& message, const ClientPtr& client) = 0;
  virtual void queue_clientRemoved(const ClientPtr& client);

 private:
  std::string serviceName_;
  DispatchQueuePtr queue_;
  ListenerPtr listener_;
};

class DictionaryClient {
 public:
  // Connects to a DictionaryServer by service name.
  static std::shared_ptr<DictionaryClient> withServiceName(std::string name, uint32_t options = Connection::None);
  ~DictionaryClient();

  void sendMessage(Value::Dictionary message);
  // The handler runs once on the connection's queue with the reply or the error.
  void sendMessageWithReply(Value::Dictionary message, std::function<void(Result<Value::Dictionary>)> handler);
  Result<Value::Dictionary> sendMessageWithReplySync(Value::Dictionary message,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const ConnectionPtr& connection() const { return connection_; }

  explicit DictionaryClient(ConnectionPtr c) : connection_(std::move(c)) {}

 private:
  ConnectionPtr connection_;
};

}  // namespace velmo::ipc
