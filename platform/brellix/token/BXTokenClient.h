// The client side of a token: a session over the token's endpoint.
//
//   auto session = BXTokenClientSession::openWithEndpoint(endpoint);   // from the token service
//   auto key = session.value()->createKey({});                          // attributes of the new key
//   auto sig = session.value()->signData(digest, keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
//
// Every call is synchronous and waits at most the timeout (30 s unless set).
// A refused request comes back as the token's error; a token that went away
// (its driver ended) fails the call with the connection's error (foundation
// domain, 4097/4099) and the session stays unusable: open a new one on a
// fresh endpoint (BXTokenClient does that for the next request).
// With an authentication context, every request carries it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brellix/token/BXAuthenticationContext.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Protocol.h"
#include "ipc/Endpoint.h"

namespace velmo {

class BXTokenClientSession {
 public:
  // Connects and begins the session; fails when the token refuses the
  // client or does not answer within the timeout.
  static Result<std::shared_ptr<BXTokenClientSession>> openWithEndpoint(
      ipc::EndpointPtr endpoint, BXAuthenticationContextRef authenticationContext = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~BXTokenClientSession();
  BXTokenClientSession(const BXTokenClientSession&) = delete;
  BXTokenClientSession& operator=(const BXTokenClientSession&) = delete;

  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void setAuthenticationContext(BXAuthenticationContextRef context);
  // False once the connection to the token ended.
  bool isValid() const;
  void invalidate();
  // The process serving the token, as the kernel names it (0 when unknown).
  pid_t processIdentifier() const;

  // The object IDs the token publishes.
  Result<Value::Array> objectIDs();
  Result<Value::Dictionary> attributesOfObject(const Value& objectID);
  // Creates a key; the reply is the new key's attributes (its object ID
  // under BXKeyAttribute::TokenObjectID).
  Result<Value::Dictionary> createKey(const Value::Dictionary& attributes);
  Result<void> deleteObject(const Value& objectID);
  Result<bool> supportsOperation(int64_t operation, const Value& keyID, const std::string& algorithm,
                                 const Value::Dictionary& parameters = {});
  Result<Value::Bytes> signData(const Value::Bytes& data, const Value& keyID, const std::string& algorithm);
  Result<Value::Bytes> performKeyExchange(const Value::Bytes& peerPublicKey, const Value& keyID,
                                          const std::string& algorithm, const Value::Dictionary& parameters = {});
  // A decryption request; with BXKeyParameter::RecryptCertificate among the
  // parameters the token re-encrypts the plaintext for that certificate.
  Result<Value::Bytes> decryptData(const Value::Bytes& ciphertext, const Value& keyID, const std::string& algorithm,
                                   const Value::Dictionary& parameters = {});
  // attestingKeyID attests attestedKeyID.
  Result<Value::Bytes> attestKey(const Value& attestedKeyID, const Value& attestingKeyID,
                                 const std::optional<Value::Bytes>& nonce = std::nullopt);
  Result<void> bumpKey(const Value& keyID);
  Result<void> commitKey(const Value& keyID);

  explicit BXTokenClientSession(ipc::ConnectionPtr connection, BXAuthenticationContextRef context,
                                std::chrono::milliseconds timeout);

 private:
  template <class M, class... A>
  Result<ipc::TypedReply<M>> call(A&&... arguments);
  BXAuthenticationContextRef authArgument() const;

  ipc::ConnectionPtr connection_;
  mutable std::mutex mutex_;
  BXAuthenticationContextRef authenticationContext_;
  std::chrono::milliseconds timeout_;
};

using BXTokenClientSessionRef = std::shared_ptr<BXTokenClientSession>;

// A client of one token that keeps a session open: each request uses the
// current session and, when there is none (first use, or the last one
// ended), first asks the endpoint provider (the token service) for a fresh
// endpoint. A request that fails because the token went away is reported,
// not retried: the next request starts over.
class BXTokenClient {
 public:
  using EndpointProvider = std::function<Result<ipc::EndpointPtr>()>;
  explicit BXTokenClient(EndpointProvider provider, BXAuthenticationContextRef context = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The open session, made now when there is none.
  Result<BXTokenClientSessionRef> session();
  // Ends the current session; the next request opens a new one.
  void reset();

 private:
  EndpointProvider provider_;
  BXAuthenticationContextRef context_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  BXTokenClientSessionRef session_;
};

}  // namespace velmo
