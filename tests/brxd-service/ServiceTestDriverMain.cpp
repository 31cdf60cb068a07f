// velmo-service-test-driver: a smart-card token driver for the token
// service and slot watcher tests (ServiceTestDriver.h).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ServiceTestDriver.h"
#include "brellix/BXError.h"
#include "brellix/driver/BXTokenDriver.h"
#include "brellix/smartcard/BXSmartCard.h"
#include "brellix/smartcard/BXSmartCardSlot.h"
#include "extensions/ExtensionMain.h"
#include "ipc/Connection.h"

using namespace velmo;

namespace {

void recordEvent(const std::string& line) {
  std::string l = line + "\n";
  int fd = ::open(servicetest::eventsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, l.data(), l.size());  // one write per line
  (void)ignored;
  ::close(fd);
}

class TestToken : public BXToken {
 public:
  using BXToken::BXToken;

 protected:
  bool acceptTokenConnection(const ipc::ConnectionPtr& connection) override {
    using P = servicetest::TokenProtocol;
    auto methods = std::make_shared<ipc::Receiver<P>>();
    std::string instanceID = this->instanceID();
    methods->on<P::tokenInfo>([instanceID](ipc::Call<P::tokenInfo> call) {
      call.reply(instanceID, static_cast<int64_t>(::getpid()));
    });
    ipc::Receiver<P>::exportOn(connection, methods);
    connection->resume();
    return true;
  }
};

Error driverError(const std::string& what) {
  return Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter, what);
}

class CardDriver : public BXTokenDriver, public BXTokenDriverPrivateDelegate {
 public:
  Result<void> beginRequestWithExtensionContext(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    identifier_ = context->identifier();
    attributes_ = context->attributes();
    return BXTokenDriver::beginRequestWithExtensionContext(context);
  }

  std::shared_ptr<BXToken> tokenDriverTokenForConfiguration(
      BXTokenDriver& driver, const std::shared_ptr<BXTokenInstanceConfiguration>& configuration,
      Error* error) override {
    const std::string& instanceID = configuration->instanceID();
    if (const Value::Array* allowed = attribute(servicetest::kInstancesKey).array()) {
      bool found = false;
      for (const Value& v : *allowed) found |= v.string() && *v.string() == instanceID;
      if (!found) {
        setError(error, driverError("no token '" + instanceID + "' here"));
        return nullptr;
      }
    }
    recordEvent(identifier_ + " acquire " + instanceID);
    return std::make_shared<TestToken>(driver.shared_from_this(), instanceID);
  }

  std::shared_ptr<BXToken> tokenDriverTokenForSlot(BXTokenDriver& driver, const ipc::EndpointPtr& slotEndpoint,
                                                   const std::optional<Value::Bytes>& aid, std::string* instanceID,
                                                   Error* error) override {
    if (attribute(servicetest::kRefuseCardsKey).boolValue().value_or(false)) {
      setError(error, driverError("card refused"));
      return nullptr;
    }
    auto slot = BXSmartCardSlot::initWithEndpoint(slotEndpoint, error);
    if (!slot) return nullptr;
    auto card = slot->makeSmartCard();
    if (!card || !card->ATR()) {
      setError(error, driverError("no card in the slot"));
      return nullptr;
    }
    if (aid) {
      // The application the daemon found must still be there.
      bool selected = false;
      Error sessionError;
      if (!card->inSessionWithError(&sessionError,
                                    [&](BXSmartCard& c) { selected = c.selectApplication(*aid, nullptr).has_value(); })) {
        setError(error, sessionError);
        return nullptr;
      }
      if (!selected) {
        setError(error, driverError("application not on the card"));
        return nullptr;
      }
    }
    const Value& tag = attribute(servicetest::kTagKey);
    std::string id = (tag.string() ? *tag.string() : std::string("card")) + "-" + BXHexString(card->ATR()->bytes());
    if (aid) id += "-" + BXHexString(*aid);
    // Slow after the card was read: the reader may go meanwhile.
    if (auto delay = attribute(servicetest::kSlotDelayKey).integerValue(); delay && *delay > 0) {
      recordEvent(identifier_ + " card read " + id);
      std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    }
    if (const std::string* forced = attribute(servicetest::kInstanceIDKey).string()) id = *forced;
    *instanceID = id;
    recordEvent(identifier_ + " slot " + id);
    return std::make_shared<TestToken>(driver.shared_from_this(), id);
  }

  void tokenDriverTerminateToken(BXTokenDriver&, const std::shared_ptr<BXToken>& token) override {
    recordEvent(identifier_ + " release " + token->instanceID());
  }

 private:
  const Value& attribute(const char* key) const {
    auto it = attributes_.find(key);
    return it == attributes_.end() ? nullValue() : it->second;
  }

  std::string identifier_;
  Value::Dictionary attributes_;
};

const extensions::PrincipalClassRegistration registration{servicetest::kPrincipalClass,
                                                          [] { return std::make_shared<CardDriver>(); }};

}  // namespace

int main(int argc, char** argv) { return extensions::ExtensionMain(argc, argv); }
