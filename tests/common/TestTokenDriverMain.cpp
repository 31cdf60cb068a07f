// velmo-test-token-driver: a token-driver extension whose behaviour a test
// scripts (TestTokenDriver.h), for tokens by instance ID and for cards.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TestExtensionProtocol.h"
#include "TestTokenDriver.h"
#include "brellix/BXError.h"
#include "brellix/driver/BXTokenDriver.h"
#include "brellix/driver/BXTokenDriverProtocol.h"
#include "brellix/smartcard/BXSmartCard.h"
#include "brellix/smartcard/BXSmartCardSlot.h"
#include "extensions/ExtensionMain.h"
#include "ipc/Connection.h"

using namespace velmo;

namespace {

// A file that cannot be opened loses the event without an error. The line format is a contract
// with readEvents and countEvents, which strip the "identifier " prefix and compare the rest of
// the line exactly.
void recordEvent(const std::string& identifier, const std::string& event) {
  std::string l = identifier + " " + event + "\n";
  int fd = ::open(testdriver::eventsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, l.data(), l.size());  // one write: lines of several processes never mix
  (void)ignored;
  ::close(fd);
}

Error driverError(const std::string& what) {
  return Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter, what);
}

// Anything that is not an array counts as an empty list, and elements that are not strings are
// skipped. An absent key therefore matches nothing, and a caller for whom absence means "any" must
// test for the array itself.
bool contains(const Value& list, const std::string& s) {
  if (const Value::Array* a = list.array())
    for (const Value& v : *a)
      if (v.isString() && *v.string() == s) return true;
  return false;
}

class TestToken : public BXToken {
 public:
  using BXToken::BXToken;

 protected:
  bool acceptTokenConnection(const ipc::ConnectionPtr& connection) override {
    using P = testdriver::TokenProtocol;
    // The handlers are registered and exported before resume(), so that no call can arrive while
    // there is nothing to answer it. The lambda holds its own copy of the instance ID and does not
    // depend on the token staying alive.
    auto methods = std::make_shared<ipc::Receiver<P>>();
    std::string instanceID = this->instanceID();
    methods->on<P::tokenInfo>([instanceID](ipc::Call<P::tokenInfo> call) {
      call.reply(
          Value::Dictionary{{"instanceID", Value(instanceID)}, {"pid", Value(static_cast<int64_t>(::getpid()))}});
    });
    ipc::Receiver<P>::exportOn(connection, methods);
    connection->resume();
    return true;
  }
};

// The driver and its own delegate in one object. beginRequestWithExtensionContext stores the
// context and may swap the exported receiver; the delegate callbacks then look up their script
// keys each time they run, and record events that tests read back from the shared file.
class TestTokenDriver : public BXTokenDriver, public BXTokenDriverPrivateDelegate {
 public:
  Result<void> beginRequestWithExtensionContext(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    // Runs before anything else, so a start refused by the script leaves no "start" event.
    if (auto started = testext::applyStartScript(*context); !started) return started.error();
    // Must come before the first script() call, which reads every key as absent while there is no
    // context. The identifier is likewise needed before recordEvent.
    context_ = context;
    identifier_ = context->identifier();
    recordEvent(identifier_, "start " + std::to_string(::getpid()));
    if (auto begun = BXTokenDriver::beginRequestWithExtensionContext(context); !begun) return begun;

    const Value& behavior = script(testext::kBehaviorKey);
    if (behavior.isString() && *behavior.string() == "hang") {
      // Calls are kept unanswered for as long as the process lives.
      using P = BXTokenDriverProtocol;
      auto methods = std::make_shared<ipc::Receiver<P>>();
      // The handlers share ownership of the list rather than pointing into the driver, so the
      // stored invocations stay valid however long the receiver lives.
      auto held = held_;
      // The generic parameters let one lambda fit four methods with different arguments. Only the
      // invocation is kept and no reply is made.
      auto hold = [held](auto call, auto&&...) {
        std::lock_guard lock(held->mutex);
        held->invocations.push_back(call.invocation());
      };
      methods->on<P::acquireTokenWithInstanceID>(hold)
          .on<P::configure>(hold)
          .on<P::releaseTokenWithInstanceID>(hold)
          .on<P::acquireTokenWithSlotAID>(hold);
      // Set after the base class has begun, so this receiver is the one left in place on the
      // connection.
      context->connection()->setExportedObject(methods);
    } else if (script(testdriver::kBareRepliesKey).boolValue().value_or(false)) {
      // Answers that carry nothing: neither a result nor an error.
      using P = BXTokenDriverProtocol;
      // Starts from the driver's usual receiver and replaces two handlers. Release and acquiring
      // by slot stay as makeProtocolObject set them, so card requests do not get bare replies.
      auto methods = makeProtocolObject();
      methods->on<P::acquireTokenWithInstanceID>(
          [](ipc::Call<P::acquireTokenWithInstanceID> call, const std::string&) { call.reply(nullptr, nullptr); });
      methods->on<P::configure>([](ipc::Call<P::configure> call) { call.reply(nullptr, nullptr); });
      context->connection()->setExportedObject(methods);
    }

    if (script(testdriver::kAskHostAtStartKey).boolValue().value_or(false)) {
      // Sent as soon as the connection is resumed, before the check-in.
      std::string id = identifier_;
      using Host = BXTokenDriverHostProtocol;
      ipc::Remote<Host>(context->connection())
          .call<Host::getTokenConfigurationEndpoint>(
              [id](Result<ipc::TypedReply<Host::getTokenConfigurationEndpoint>> reply) {
                if (!reply) return recordEvent(id, "host-endpoint error");
                auto endpoint = reply->get<0>();
                // A reply can succeed and still carry no endpoint; that is recorded as "none",
                // apart from "error" for a failed call.
                recordEvent(id, endpoint ? "host-endpoint ok" : "host-endpoint none");
                if (!endpoint) return;
                // The service is queried on its own thread so that a wait of up to 10 seconds does
                // not hold up the reply handler. The thread is detached and captures only copies,
                // needing nothing from the driver.
                std::thread([id, endpoint] {
                  auto client = BXTokenConfigurationClient::withEndpoint(endpoint);
                  client->setTimeout(std::chrono::seconds(10));
                  auto classes = client->getClassIDs();
                  recordEvent(id, classes ? "config-service ok" : "config-service error");
                  client->invalidate();
                }).detach();
              });
    }
    return {};
  }

  void didCheckIn(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    // The base class finishes its check-in first, so whatever the run script does happens to a
    // driver that has already checked in.
    BXTokenDriver::didCheckIn(context);
    testext::applyRunScript(*context);
  }

  std::shared_ptr<BXToken> tokenDriverTokenForConfiguration(
      BXTokenDriver& driver, const std::shared_ptr<BXTokenInstanceConfiguration>& configuration,
      Error* error) override {
    const std::string& instanceID = configuration->instanceID();
    const Value& served = script(testdriver::kServedInstancesKey);
    // An absent list means every ID is served, hence the array test before contains. The refusal
    // comes before the event: with ["a"] served, a request for "b" fails and leaves no trace.
    if (served.array() && !contains(served, instanceID)) {
      setError(error, driverError("no token '" + instanceID + "' here"));
      return nullptr;
    }
    recordEvent(identifier_, "acquire " + instanceID);
    if (auto delay = script(testdriver::kAcquireDelayKey).integerValue(); delay && *delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(*delay));  // scripted slowness
    // Checked after the event and the delay, so a scripted failure is still counted as an
    // acquisition and takes as long as a successful one.
    if (contains(script(testdriver::kFailInstancesKey), instanceID)) {
      setError(error, driverError("scripted refusal of '" + instanceID + "'"));
      return nullptr;
    }
    return std::make_shared<TestToken>(driver.shared_from_this(), instanceID);
  }

  std::shared_ptr<BXToken> tokenDriverTokenForSlot(BXTokenDriver& driver, const ipc::EndpointPtr& slotEndpoint,
                                                   const std::optional<Value::Bytes>& aid, std::string* instanceID,
                                                   Error* error) override {
    // Refused before the slot is opened, so the card is never touched and no event is recorded.
    if (script(testdriver::kRefuseCardsKey).boolValue().value_or(false)) {
      setError(error, driverError("card refused"));
      return nullptr;
    }
    auto slot = BXSmartCardSlot::initWithEndpoint(slotEndpoint, error);
    if (!slot) return nullptr;
    auto card = slot->makeSmartCard();
    // The ATR is required because the instance ID is built from it below.
    if (!card || !card->ATR()) {
      setError(error, driverError("no card in the slot"));
      return nullptr;
    }
    if (aid) {
      // The application the daemon found must still be there.
      bool selected = false;
      // Two failures are kept apart: no session could be held, which passes on the session's own
      // error, or the session worked but the application could not be selected. The flag starts
      // false, so only a successful selection gets through.
      Error sessionError;
      if (!card->inSessionWithError(
              &sessionError, [&](BXSmartCard& c) { selected = c.selectApplication(*aid, nullptr).has_value(); })) {
        setError(error, sessionError);
        return nullptr;
      }
      if (!selected) {
        setError(error, driverError("application not on the card"));
        return nullptr;
      }
    }
    const Value tag = script(testdriver::kCardTagKey);
    std::string id = (tag.string() ? *tag.string() : std::string("card")) + "-" + BXHexString(card->ATR()->bytes());
    // The AID is appended so that two applications on one card give different instance IDs.
    if (aid) id += "-" + BXHexString(*aid);
    // Slow after the card was read: the reader may go meanwhile.
    if (auto delay = script(testdriver::kSlotDelayKey).integerValue(); delay && *delay > 0) {
      // Recorded only when a delay is scripted. It tells a test that the card has been read and
      // the pause has begun, which is the moment to remove the reader.
      recordEvent(identifier_, "card read " + id);
      std::this_thread::sleep_for(std::chrono::milliseconds(*delay));  // scripted slowness
    }
    const Value forced = script(testdriver::kCardInstanceIDKey);
    // The forced ID replaces the derived one only now, so with a delay the "card read" event shows
    // the derived ID while "slot" shows the forced one. It is passed on unchecked.
    if (forced.string()) id = *forced.string();
    *instanceID = id;
    recordEvent(identifier_, "slot " + id);
    return std::make_shared<TestToken>(driver.shared_from_this(), id);
  }

  void tokenDriverTerminateToken(BXTokenDriver&, const std::shared_ptr<BXToken>& token) override {
    recordEvent(identifier_, "release " + token->instanceID());
  }

  bool tokenDriverConfigureWithError(BXTokenDriver& driver, BXTokenDriverConfiguration& configuration,
                                     Error* error) override {
    // Recorded before anything can fail, so configure attempts that end in an error are counted
    // too.
    recordEvent(identifier_, "configure");
    if (script(testdriver::kConfigureFailsKey).boolValue().value_or(false)) {
      setError(error, driverError("scripted configuration failure"));
      return false;
    }
    if (const Value::Array* commands = script(testdriver::kConfigureCommandsKey).array()) {
      if (auto done = runConfigureCommands(driver, *commands); !done) {
        setError(error, done.error());
        return false;
      }
    }
    if (const Value::Array* ids = script(testdriver::kInstancesKey).array())
      for (const Value& id : *ids)
        if (id.isString()) configuration.addTokenConfigurationForTokenInstanceID(*id.string());
    return true;
  }

 private:
  // The scripted configuration-service commands, on one connection.
  Result<void> runConfigureCommands(BXTokenDriver& driver, const Value::Array& commands) {
    auto client = driver.configurationClient();
    if (!client) return client.error();
    auto& c = *client.value();
    c.setTimeout(std::chrono::seconds(10));
    // Starts as success, so an empty command list succeeds. The loop stops at the first failure,
    // leaving the effects of earlier commands in place.
    Result<void> result;
    for (const Value& command : commands) {
      std::vector<std::string> words;
      if (const Value::Array* a = command.array())
        for (const Value& w : *a)
          if (w.string()) words.push_back(*w.string());
      // With fewer than two words there is no token ID, and the check below ends the run; that
      // also makes words[0] safe to read afterwards. Non-strings were dropped before counting, so
      // ["create", 5, "x"] is read as creating "x".
      auto tokenID = words.size() >= 2 ? BXTokenID::initWithTokenID(words[1]) : nullptr;
      if (!tokenID) {
        result = driverError("bad scripted configuration command");
        break;
      }
      // A third word other than "persistent" is accepted and creates a token that is not
      // persistent. An update, by contrast, needs exactly three words.
      if (words[0] == "create" && words.size() <= 3)
        result = c.createTokenID(*tokenID, words.size() == 3 && words[2] == "persistent");
      else if (words[0] == "update" && words.size() == 3)
        result = c.updateTokenID(*tokenID, Value::Bytes(words[2].begin(), words[2].end()));
      else
        result = driverError("bad scripted configuration command");
      if (!result) break;
    }
    // Reached after a break as well as after a full run, so the connection is closed whether or
    // not a command failed.
    c.invalidate();
    return result;
  }

  // Without a context this gives an empty Value, which the callers treat like a key that was not
  // set.
  Value script(const char* key) const { return context_ ? testext::scriptValue(*context_, key) : Value(); }

  struct Held {
    std::mutex mutex;
    std::vector<ipc::InvocationPtr> invocations;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::shared_ptr<extensions::ExtensionContext> context_;
  std::string identifier_;
};

// Constructed during static initialisation, before main runs, so the class is already registered
// under its name when ExtensionMain starts.
const extensions::PrincipalClassRegistration registration{testdriver::kPrincipalClass,
                                                          [] { return std::make_shared<TestTokenDriver>(); }};

}  // namespace

int main(int argc, char** argv) { return extensions::ExtensionMain(argc, argv); }
