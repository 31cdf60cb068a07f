// The extension side of a token driver: the principal object of a
// token-driver extension.
//
// A driver extension registers a subclass of BXTokenDriver (or a plain
// BXTokenDriver with a delegate) as its principal class and hands its
// arguments to the extension main:
//
//   class ExampleDriver : public velmo::BXTokenDriver, public velmo::BXTokenDriverPrivateDelegate {
//     std::shared_ptr<velmo::BXToken> tokenDriverTokenForConfiguration(
//         velmo::BXTokenDriver& driver, const std::shared_ptr<velmo::BXTokenInstanceConfiguration>& c,
//         velmo::Error* error) override {
//       return std::make_shared<ExampleToken>(driver.shared_from_this(), c->instanceID());
//     }
//     void tokenDriverConfigure(velmo::BXTokenDriver&, velmo::BXTokenDriverConfiguration& c) override {
//       c.addTokenConfigurationForTokenInstanceID("vks");
//     }
//   };
//   static velmo::extensions::PrincipalClassRegistration reg{"ExampleDriver",
//       [] { return std::make_shared<ExampleDriver>(); }};
//   int main(int argc, char** argv) { return velmo::extensions::ExtensionMain(argc, argv); }
//
// The base class serves BXTokenDriverProtocol on the connection to the
// daemon, one call at a time on that connection's queue, and calls the
// delegate (the object itself when it adopts BXTokenDriverDelegate and no
// other delegate was set):
//   acquire    the live token of the instance, else a new one from
//              tokenDriverTokenForConfiguration; the reply carries the
//              token's endpoint, which clients of the token connect to;
//   configure  tokenDriverConfigure records the declared instances; the
//              reply is sent at once, and the declarations are then written
//              to the daemon's configuration service from another queue
//              (missing tokens are created persistent, removed ones removed),
//              so the daemon may hold its registry while it waits for the
//              reply;
//   release    at the last release of as many as there were acquisitions,
//              the token leaves the driver (tokenDriverTerminateToken) and
//              its endpoint stops working.
// Idle: once no token is held and no work is in progress for the request's
// "idleTimeout" seconds, the extension ends its connection and exits. With
// "avoidInitialKeepAlive" NO the idle clock starts only after the first call.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brellix/BXTokenConfiguration.h"
#include "brellix/BXTokenID.h"
#include "brellix/driver/BXTokenDriverProtocol.h"
#include "extensions/ExtensionMain.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"
#include "ipc/Listener.h"

namespace velmo {

class BXTokenDriver;
class BXToken;

// The configuration of one token instance, handed to the delegate when a
// token is made.
class BXTokenInstanceConfiguration {
 public:
  BXTokenInstanceConfiguration(std::weak_ptr<BXTokenDriver> driver, std::string classID, std::string instanceID);

  const std::string& instanceID() const { return instanceID_; }
  const std::string& classID() const { return classID_; }
  // Nothing when the class or instance ID is not valid in a token ID.
  BXTokenIDRef tokenID() const;
  // The data a configuration client stored for the token, read from the
  // daemon's configuration service on first use.
  Result<std::optional<Value::Bytes>> configurationData();

 private:
  std::weak_ptr<BXTokenDriver> driver_;
  std::string classID_;
  std::string instanceID_;
  std::mutex mutex_;
  std::optional<std::optional<Value::Bytes>> data_;
};

// What a driver declares when it is configured.
class BXTokenDriverConfiguration {
 public:
  BXTokenDriverConfiguration(std::weak_ptr<BXTokenDriver> driver, std::string classID);

  const std::string& classID() const { return classID_; }
  // Declares a token instance (again: the same object back).
  std::shared_ptr<BXTokenInstanceConfiguration> addTokenConfigurationForTokenInstanceID(const std::string& instanceID);
  // Withdraws an instance; its token is removed from the daemon.
  void removeTokenConfigurationForTokenInstanceID(const std::string& instanceID);
  // Declared instances, in the order they were added.
  std::vector<std::shared_ptr<BXTokenInstanceConfiguration>> tokenConfigurations() const;
  std::vector<std::string> removedInstanceIDs() const;

 private:
  std::weak_ptr<BXTokenDriver> driver_;
  std::string classID_;
  std::vector<std::shared_ptr<BXTokenInstanceConfiguration>> added_;
  std::vector<std::string> removed_;
};

class BXTokenDriverDelegate {
 public:
  virtual ~BXTokenDriverDelegate();
  // A new token for the instance, or nothing with *error set.
  virtual std::shared_ptr<BXToken> tokenDriverTokenForConfiguration(
      BXTokenDriver& driver, const std::shared_ptr<BXTokenInstanceConfiguration>& configuration, Error* error) = 0;
  // The daemon released the token. Default: nothing.
  virtual void tokenDriverTerminateToken(BXTokenDriver& driver, const std::shared_ptr<BXToken>& token);
  // A token for a card in a reader slot (smart-card drivers); sets
  // *instanceID. Default: fails with BXErrorDomain -8.
  virtual std::shared_ptr<BXToken> tokenDriverTokenForSlot(BXTokenDriver& driver, const ipc::EndpointPtr& slot,
                                                           const std::optional<Value::Bytes>& applicationID,
                                                           std::string* instanceID, Error* error);
};

class BXTokenDriverPrivateDelegate : public BXTokenDriverDelegate {
 public:
  // Declares the driver's token instances. Default: nothing.
  virtual void tokenDriverConfigure(BXTokenDriver& driver, BXTokenDriverConfiguration& configuration);
  // The same with a failure path; the default calls tokenDriverConfigure and succeeds.
  virtual bool tokenDriverConfigureWithError(BXTokenDriver& driver, BXTokenDriverConfiguration& configuration,
                                             Error* error);
};

// A token served by the driver. Its endpoint is an anonymous listener;
// acceptTokenConnection decides about every client that connects to it.
class BXToken : public std::enable_shared_from_this<BXToken> {
 public:
  // initWithTokenDriver:instanceID:
  BXToken(const std::shared_ptr<BXTokenDriver>& driver, std::string instanceID);
  virtual ~BXToken();
  BXToken(const BXToken&) = delete;
  BXToken& operator=(const BXToken&) = delete;

  const std::string& instanceID() const { return instanceID_; }
  std::shared_ptr<BXTokenDriver> tokenDriver() const { return driver_.lock(); }
  BXTokenIDRef tokenID() const;
  // The token's endpoint; made and resumed on first use.
  ipc::EndpointPtr endpoint();
  // Ends the endpoint: no new client can connect.
  void invalidate();

 protected:
  // Configure and resume the client's connection and return true, or
  // return false to refuse it. Default: refuses (the base has no sessions).
  virtual bool acceptTokenConnection(const ipc::ConnectionPtr& connection);

 private:
  std::weak_ptr<BXTokenDriver> driver_;
  std::string classID_;
  std::string instanceID_;
  std::mutex mutex_;
  ipc::ListenerPtr listener_;
  bool invalidated_ = false;
};

class BXTokenDriver : public extensions::PrincipalObject, public std::enable_shared_from_this<BXTokenDriver> {
 public:
  BXTokenDriver();
  ~BXTokenDriver() override;

  // Held weakly. Empty: the object itself, when it adopts the protocol.
  void setDelegate(std::weak_ptr<BXTokenDriverDelegate> delegate);
  std::shared_ptr<BXTokenDriverDelegate> delegate();

  // The class ID from the extension's attributes ("" before the request began).
  std::string classID() const;
  std::shared_ptr<extensions::ExtensionContext> extensionContext() const;
  double idleTimeout() const { return idleTimeout_; }
  bool avoidInitialKeepAlive() const { return avoidInitialKeepAlive_; }
  // The live tokens by instance ID.
  std::map<std::string, std::shared_ptr<BXToken>> tokens() const;

  // Asks the daemon for its configuration service (getTokenConfigurationEndpoint);
  // waits at most the timeout, from any thread.
  Result<ipc::EndpointPtr> tokenConfigurationEndpoint(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A client of the configuration service through that endpoint.
  Result<std::shared_ptr<BXTokenConfigurationClient>> configurationClient();

  // Subclasses that override these call the base.
  Result<void> beginRequestWithExtensionContext(const std::shared_ptr<extensions::ExtensionContext>& context) override;
  void didCheckIn(const std::shared_ptr<extensions::ExtensionContext>& context) override;

  // The handlers of the protocol; each answers exactly once.
  void acquireTokenWithInstanceID(ipc::Call<BXTokenDriverProtocol::acquireTokenWithInstanceID> call,
                                  const std::string& instanceID);
  void acquireTokenWithSlotAID(ipc::Call<BXTokenDriverProtocol::acquireTokenWithSlotAID> call,
                               const ipc::EndpointPtr& slot, const Value::Bytes* applicationID);
  void configure(ipc::Call<BXTokenDriverProtocol::configure> call);
  void releaseTokenWithInstanceID(ipc::Call<BXTokenDriverProtocol::releaseTokenWithInstanceID> call,
                                  const std::string& instanceID);

 protected:
  // The exported object that serves the protocol (subclasses may replace
  // its handlers).
  std::shared_ptr<ipc::Receiver<BXTokenDriverProtocol>> makeProtocolObject();

 private:
  void applyConfiguration(std::shared_ptr<BXTokenDriverConfiguration> configuration);
  void busy();
  void idle();
  void armIdleClock();

  mutable std::mutex mutex_;
  std::weak_ptr<BXTokenDriverDelegate> delegate_;
  std::shared_ptr<extensions::ExtensionContext> context_;
  std::string classID_;
  double idleTimeout_ = 5.0;
  bool avoidInitialKeepAlive_ = false;
  std::map<std::string, std::shared_ptr<BXToken>> tokens_;
  std::map<std::string, size_t> acquisitions_;  // by instance ID, until released
  bool firstCallHandled_ = false;
  int busy_ = 0;
  uint64_t idleGeneration_ = 0;
  DispatchQueuePtr configurationQueue_;
};

}  // namespace velmo
