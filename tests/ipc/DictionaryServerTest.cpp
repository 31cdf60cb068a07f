// The dictionary-message server base: hooks on one serial queue, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ipc/DictionaryServer.h"
#include "../common/Harness.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// Records what the server hooks see. They run on the server's queue while the test thread polls
// events(), so the list is guarded by a mutex and handed out as a copy.
class RecordingServer : public ipc::DictionaryServer {
 public:
  using DictionaryServer::DictionaryServer;

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 protected:
  void record(const std::string& e) {
    EXPECT_TRUE(serverQueue()->isCurrent()) << e;
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
  }
  void queue_clientAdded(const ClientPtr& c) override {
    EXPECT_EQ(c->pid(), ::getpid());
    record("added");
  }
  void queue_handleMessage(const ipc::DictionaryMessagePtr& m, const ClientPtr&) override {
    // A message without an integer type counts as type 0 and would thus be answered.
    int64_t type = m->operator[]("type").integerValue().value_or(0);
    record("message " + std::to_string(type));
    if (type == 0) m->sendReply({{"answer", Value(int64_t(42))}, {"echo", m->operator[]("payload")}});
    // other types: no reply
  }
  void queue_clientRemoved(const ClientPtr&) override { record("removed"); }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

TEST(DictionaryServerTest, HooksRunInOrderOnTheServerQueue) {
  harness::TempRoot root("velmo-ipc-dict");
  // The process id in the name keeps test runs in parallel from claiming the same service.
  std::string name = "com.velmo.test.dict" + std::to_string(::getpid());
  auto server = std::make_shared<RecordingServer>(name);
  ASSERT_TRUE(server->run().ok());

  auto client = ipc::DictionaryClient::withServiceName(name);
  auto reply = client->sendMessageWithReplySync({{"type", Value(int64_t(0))}, {"payload", Value::data("abc")}});
  ASSERT_TRUE(reply.ok()) << reply.error().description();
  EXPECT_EQ(reply.value()["answer"], Value(int64_t(42)));
  EXPECT_EQ(reply.value()["echo"], Value::data("abc"));

  // A message the server does not answer: a waiting sender gets an error, not a hang.
  auto none = client->sendMessageWithReplySync({{"type", Value(int64_t(2))}});
  EXPECT_FALSE(none.ok());
  client->sendMessage({{"type", Value(int64_t(1))}});
  client.reset();  // ends the connection

  // The last message asks for no reply and the disconnect is handled on the server's own queue, so
  // the test has to wait for the five events before comparing their order.
  harness::waitUntil([&] { return server->events().size() >= 5; });
  EXPECT_EQ(server->events(), (std::vector<std::string>{"added", "message 0", "message 2", "message 1", "removed"}));
  server->invalidate();
}

TEST(DictionaryServerTest, SecurelyCodedObjectsTravelAsData) {
  // An error is a registered archivable class; it survives as data in a message.
  Error e("com.velmo.test", 7, {{"k", Value("v")}});
  auto bytes = KeyedArchiver::archivedData(e.toValue());
  ASSERT_TRUE(bytes.ok());
  Value asData(bytes.value());
  // The bytes hold an error, so asking for another class name must fail even though the data
  // itself is intact.
  auto wrongClass = ipc::decodeObjectFromData<Codable>(asData, "SomethingElse");
  EXPECT_FALSE(wrongClass.ok());
  EXPECT_FALSE(ipc::decodeObjectFromData<Codable>(Value("not data"), kErrorClassName).ok());
  // The error carries a dictionary of its own, so the property list classes are passed along with
  // the error's class name for its contents to decode.
  auto ok = ipc::decodeObjectFromData<Codable>(asData, kErrorClassName, propertyListClasses());
  ASSERT_TRUE(ok.ok()) << ok.error().description();
}

}  // namespace
