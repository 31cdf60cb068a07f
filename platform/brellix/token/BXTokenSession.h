// Token sessions: the token side of one client's connection to a token.
//
// A token that serves sessions adopts BXTokenDelegate; its
// acceptTokenConnection hands each client connection to
// BXTokenAcceptSessionConnection, which asks the delegate for a new session
// (tokenCreateSessionWithError) and exports it on the connection:
//
//   class ExampleToken : public velmo::BXToken, public velmo::BXTokenDelegate {
//     std::shared_ptr<velmo::BXTokenSession> tokenCreateSessionWithError(velmo::BXToken& t, velmo::Error*) override {
//       return std::make_shared<ExampleSession>(t.shared_from_this());
//     }
//     bool acceptTokenConnection(const velmo::ipc::ConnectionPtr& c) override {
//       return velmo::BXTokenAcceptSessionConnection(*this, c);
//     }
//   };
//
// Every call of the session protocol (BXTokenSessionProtocol below) is one
// request: the base class takes the caller (the connection's peer, with its
// entitlements from the root's registry) and the authentication context the
// request carries, calls the delegate method, replies, and ends the request
// with endRequest(). Requests of one session run one at a time, on the
// connection's queue; sessions of different clients run in parallel.
//
// Wire protocol (selector: arguments -> reply values; a failed request is
// answered with its error instead). `auth` is a BXAuthenticationContext or
// null; object IDs are data (or a dictionary, which the token may encode).
//   beginSession:        ()                                                -> []
//   objectIDs:           ()                                                -> [array of object IDs]
//   supportsOperation:   (operation, keyID, algorithm, parameters)         -> [bool]
//   signData:            (auth, data, keyID, algorithm)                    -> [signature]
//   decryptData:         (auth, data, keyID, algorithm, parameters)        -> [plaintext]
//   performKeyExchange:  (auth, peer public key, keyID, algorithm, parameters) -> [shared secret]
//   attributesOfObject:  (auth, objectID)                                  -> [attributes]
//   createObject:        (auth, attributes)                                -> [attributes]
//   deleteObject:        (auth, objectID)                                  -> []
//   attestKey:           (auth, attested keyID, attesting keyID, nonce or null) -> [attestation]
//   bumpKey:             (auth, keyID)                                     -> []
//   commitKey:           (auth, keyID)                                     -> []
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/token/BXAuthenticationContext.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Protocol.h"

namespace velmo {

class BXToken;
class BXTokenSession;

// Operation codes of supportsOperation.
namespace BXTokenOperation {
inline constexpr int64_t None = 0;
inline constexpr int64_t ReadData = 1;
inline constexpr int64_t SignData = 2;
inline constexpr int64_t DecryptData = 3;
inline constexpr int64_t PerformKeyExchange = 4;
inline constexpr int64_t AttestKey = 1000;
inline constexpr int64_t BumpKey = 1001;
inline constexpr int64_t CommitKey = 1002;
}  // namespace BXTokenOperation

namespace BXTokenSessionTypes {
const ClassSet& numberClasses();
using Auth = ipc::Nullable<ipc::Object<BXAuthenticationContext>>;
using Number = ipc::AnyOf<&numberClasses>;
using Bytes = Value::Bytes;
using PList = ipc::PropertyList;
using PListOrNull = ipc::Nullable<ipc::PropertyList>;
}  // namespace BXTokenSessionTypes

// What a token serves on a session connection. Requests after beginSession
// carry the client's authentication context (or null) first; arguments a
// request cannot use are answered with BXErrorDomain -8.
struct BXTokenSessionProtocol {
  static constexpr const char* name = "BXTokenSessionProtocol";
  template <ipc::FixedString S, class R, class... A>
  using M = ipc::Method<S, R, ipc::Args<A...>>;
  using Auth = BXTokenSessionTypes::Auth;
  using Number = BXTokenSessionTypes::Number;
  using Bytes = BXTokenSessionTypes::Bytes;
  using PList = BXTokenSessionTypes::PList;
  using PListOrNull = BXTokenSessionTypes::PListOrNull;

  using beginSession = M<"beginSession", ipc::Returns<>>;
  using objectIDs = M<"objectIDs", ipc::Returns<ipc::ArrayOf<PList>>>;
  // (operation, key ID, algorithm, parameters or null) -> [supported]
  using supportsOperation = M<"supportsOperation", ipc::Returns<bool>, Number, PList, std::string, PListOrNull>;
  // (auth, data, key ID, algorithm) -> [signature]
  using signData = M<"signData", ipc::Returns<Bytes>, Auth, Bytes, PList, std::string>;
  // (auth, ciphertext, key ID, algorithm, parameters or null) -> [plaintext]
  using decryptData = M<"decryptData", ipc::Returns<Bytes>, Auth, Bytes, PList, std::string, PListOrNull>;
  // (auth, peer public key, key ID, algorithm, parameters or null) -> [shared secret]
  using performKeyExchange = M<"performKeyExchange", ipc::Returns<Bytes>, Auth, Bytes, PList, std::string, PListOrNull>;
  // (auth, object ID) -> [attributes]
  using attributesOfObject = M<"attributesOfObject", ipc::Returns<ipc::PropertyListDictionary>, Auth, PList>;
  // (auth, attributes) -> [attributes of the new object]
  using createObject = M<"createObject", ipc::Returns<ipc::PropertyListDictionary>, Auth, PList>;
  using deleteObject = M<"deleteObject", ipc::Returns<>, Auth, PList>;
  // (auth, attested key ID, attesting key ID, nonce or null) -> [attestation]
  using attestKey = M<"attestKey", ipc::Returns<Bytes>, Auth, PList, PList, ipc::Nullable<Bytes>>;
  using bumpKey = M<"bumpKey", ipc::Returns<>, Auth, PList>;
  using commitKey = M<"commitKey", ipc::Returns<>, Auth, PList>;
  using methods = ipc::Methods<beginSession, objectIDs, supportsOperation, signData, decryptData, performKeyExchange,
                               attributesOfObject, createObject, deleteObject, attestKey, bumpKey, commitKey>;

  // The interface (registers BXAuthenticationContext).
  static ipc::InterfacePtr interface();
};

// The selectors, for in-process requests (BXTokenSession::performRequest).
namespace BXTokenSessionSelector {
inline constexpr const char* BeginSession = BXTokenSessionProtocol::beginSession::selector;
inline constexpr const char* ObjectIDs = BXTokenSessionProtocol::objectIDs::selector;
inline constexpr const char* SupportsOperation = BXTokenSessionProtocol::supportsOperation::selector;
inline constexpr const char* SignData = BXTokenSessionProtocol::signData::selector;
inline constexpr const char* DecryptData = BXTokenSessionProtocol::decryptData::selector;
inline constexpr const char* PerformKeyExchange = BXTokenSessionProtocol::performKeyExchange::selector;
inline constexpr const char* AttributesOfObject = BXTokenSessionProtocol::attributesOfObject::selector;
inline constexpr const char* CreateObject = BXTokenSessionProtocol::createObject::selector;
inline constexpr const char* DeleteObject = BXTokenSessionProtocol::deleteObject::selector;
inline constexpr const char* AttestKey = BXTokenSessionProtocol::attestKey::selector;
inline constexpr const char* BumpKey = BXTokenSessionProtocol::bumpKey::selector;
inline constexpr const char* CommitKey = BXTokenSessionProtocol::commitKey::selector;
}  // namespace BXTokenSessionSelector

// Who made the request: the peer of the connection, as the kernel named it,
// with its entitlements from the root's registry (never from the peer).
class BXTokenCaller {
 public:
  BXTokenCaller() = default;
  static BXTokenCaller fromConnection(const ipc::ConnectionPtr& connection);
  // A caller with exactly these entitlements (in-process hosts and tests).
  static BXTokenCaller withEntitlements(Value::Dictionary entitlements, pid_t pid = 0);

  Value valueForEntitlement(std::string_view key) const;
  pid_t processIdentifier() const { return pid_; }

 private:
  std::function<Value(std::string_view)> lookup_;
  pid_t pid_ = 0;
};

class BXTokenSessionDelegate {
 public:
  virtual ~BXTokenSessionDelegate();
  // Default: no.
  virtual bool tokenSessionSupportsOperation(BXTokenSession& session, int64_t operation, const Value& keyObjectID,
                                             const BXKeyAlgorithm& algorithm, const Value::Dictionary& parameters);
  // The defaults below fail with BXErrorDomain -1 (not implemented).
  virtual std::optional<Value::Bytes> tokenSessionSignData(BXTokenSession& session, const Value::Bytes& data,
                                                           const Value& keyObjectID, const BXKeyAlgorithm& algorithm,
                                                           Error* error);
  virtual std::optional<Value::Bytes> tokenSessionDecryptData(BXTokenSession& session, const Value::Bytes& ciphertext,
                                                              const Value& keyObjectID, const BXKeyAlgorithm& algorithm,
                                                              const Value::Dictionary& parameters, Error* error);
  virtual std::optional<Value::Bytes> tokenSessionPerformKeyExchange(BXTokenSession& session,
                                                                     const Value::Bytes& otherPartyPublicKeyData,
                                                                     const Value& keyObjectID,
                                                                     const BXKeyAlgorithm& algorithm,
                                                                     const Value::Dictionary& parameters, Error* error);
  virtual std::optional<Value::Dictionary> tokenSessionAttributesOfObject(BXTokenSession& session,
                                                                          const Value& objectID, Error* error);
};

class BXTokenSessionPrivateDelegate : public BXTokenSessionDelegate {
 public:
  // The defaults fail with BXErrorDomain -1 (not implemented).
  virtual std::optional<Value::Bytes> tokenSessionAttestKey(BXTokenSession& session, const Value& attestedKeyID,
                                                            const Value& attestingKeyID,
                                                            const std::optional<Value::Bytes>& nonce, Error* error);
  virtual bool tokenSessionBumpKey(BXTokenSession& session, const Value& keyObjectID, Error* error);
  virtual bool tokenSessionCommitKey(BXTokenSession& session, const Value& keyObjectID, Error* error);
  virtual std::optional<Value::Dictionary> tokenSessionCreateObjectWithAttributes(BXTokenSession& session,
                                                                                  const Value::Dictionary& attributes,
                                                                                  Error* error);
  virtual bool tokenSessionDeleteObject(BXTokenSession& session, const Value& objectID, Error* error);
};

class BXTokenSession : public std::enable_shared_from_this<BXTokenSession> {
 public:
  // initWithToken:
  explicit BXTokenSession(const std::shared_ptr<BXToken>& token);
  virtual ~BXTokenSession();
  BXTokenSession(const BXTokenSession&) = delete;
  BXTokenSession& operator=(const BXTokenSession&) = delete;

  std::shared_ptr<BXToken> token() const { return token_.lock(); }
  // Held weakly. Empty: the object itself, when it adopts the protocol.
  void setDelegate(std::weak_ptr<BXTokenSessionDelegate> delegate);
  std::shared_ptr<BXTokenSessionDelegate> delegate();

  // The caller of the request in progress.
  const BXTokenCaller& caller() const { return caller_; }
  // The authentication context of the request in progress, or empty.
  const BXAuthenticationContextRef& authenticationContext() const { return authenticationContext_; }

  // Ends the request in progress. Subclasses that override it call the base.
  virtual void endRequest();

  // Runs one request of the protocol (selector and arguments as on the
  // wire) for the caller, then ends it. The reply values, or the error.
  Result<Value::Array> performRequest(std::string_view selector, const Value::Array& arguments,
                                      const BXTokenCaller& caller);

 private:
  Result<Value::Array> dispatch(std::string_view selector, const Value::Array& arguments);

  std::weak_ptr<BXToken> token_;
  std::weak_ptr<BXTokenSessionDelegate> delegate_;
  std::mutex requestMutex_;
  BXTokenCaller caller_;
  BXAuthenticationContextRef authenticationContext_;
};

using BXTokenSessionRef = std::shared_ptr<BXTokenSession>;

// What a token that serves sessions adopts.
class BXTokenDelegate {
 public:
  virtual ~BXTokenDelegate();
  // A new session for one client connection, or nothing with *error set.
  virtual std::shared_ptr<BXTokenSession> tokenCreateSessionWithError(BXToken& token, Error* error) = 0;
  // The client's connection ended. Default: nothing.
  virtual void tokenTerminateSession(BXToken& token, const std::shared_ptr<BXTokenSession>& session);
  // The object IDs the token publishes (objectIDs request). Default: none.
  virtual Value::Array tokenObjectIDs(BXToken& token);
};

// Serves the session protocol on a client connection of the token: makes a
// session through the token's BXTokenDelegate (the delegate given, else the
// token itself when it adopts the protocol), exports it and resumes the
// connection. False, leaving the connection untouched, when there is no
// delegate or it made no session.
bool BXTokenAcceptSessionConnection(BXToken& token, const ipc::ConnectionPtr& connection,
                                    BXTokenDelegate* delegate = nullptr);

}  // namespace velmo
