// The session of one client connection to a Quorbel token, and the
// per-request credential-manager context.
//
// Every key operation that reaches the key store carries the external form
// of a credential-manager context, obtained once per request: the client's
// authentication context when the request carries one, else a temporary
// BXVCMContext shared process-wide through a resource slot with a 3 s idle
// time-out (requests close together share one kernel context).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "brellix/token/BXSharedResource.h"
#include "brellix/token/BXTokenSession.h"
#include "keys/QVBytes.h"
#include "keys/QVKey.h"
#include "VCMLib/VCMLib.h"

namespace velmo::quorbel {

inline constexpr const char* QuorbelAttestationEntitlement = "com.velmo.security.attestation.access";
inline constexpr const char* QuorbelVCMSlotName = "per-request VCMHandle resource slot";
inline constexpr double QuorbelVCMSlotIdleTimeout = 3.0;
// The attribute under which attributesOfKey adds the public key.
inline constexpr const char* QuorbelPublicKeyAttribute = "pubk";

// A temporary credential-manager context, owned: destroying the object
// deletes the kernel context.
class BXVCMContext {
 public:
  static std::shared_ptr<BXVCMContext> initWithError(Error* error);
  ~BXVCMContext();
  BXVCMContext(const BXVCMContext&) = delete;
  BXVCMContext& operator=(const BXVCMContext&) = delete;

  // The context's 16-byte external form, or nothing with BXErrorDomain -2.
  // The form of a context never changes: it is asked of the kernel once and
  // kept, so requests sharing the context make no round trip for it.
  std::optional<QVBytes> VCMHandleWithError(Error* error);

  // The process-wide serial counter (the "sn" of the logs).
  static int32_t serialCounter();

  BXVCMContext() = default;

 private:
  VCMHandle* context_ = nullptr;
  std::mutex formMutex_;
  std::optional<QVBytes> form_;  // wiped with the object
};

class QuorbelSession : public BXTokenSession, public BXTokenSessionPrivateDelegate {
 public:
  explicit QuorbelSession(const std::shared_ptr<BXToken>& token) : BXTokenSession(token) {}
  ~QuorbelSession() override;

  // The credential context's external form for the request in progress.
  std::optional<QVBytes> VCMContextWithError(Error* error);
  void endRequest() override;
  // The key's attributes plus its public key under "pubk".
  std::optional<Value::Dictionary> attributesOfKey(QVKey& key, Error* error);
  // Whether the caller holds the attestation entitlement; -6 when not.
  bool keyAttestationAllowedWithError(Error* error);

  // The process-wide slot of temporary contexts (made on first use).
  static std::shared_ptr<BXSharedResourceSlot> VCMContextSlot();

  // BXTokenSessionDelegate
  bool tokenSessionSupportsOperation(BXTokenSession& session, int64_t operation, const Value& keyObjectID,
                                     const BXKeyAlgorithm& algorithm, const Value::Dictionary& parameters) override;
  std::optional<Value::Bytes> tokenSessionSignData(BXTokenSession& session, const Value::Bytes& data,
                                                   const Value& keyObjectID, const BXKeyAlgorithm& algorithm,
                                                   Error* error) override;
  std::optional<Value::Bytes> tokenSessionDecryptData(BXTokenSession& session, const Value::Bytes& ciphertext,
                                                      const Value& keyObjectID, const BXKeyAlgorithm& algorithm,
                                                      const Value::Dictionary& parameters, Error* error) override;
  std::optional<Value::Bytes> tokenSessionPerformKeyExchange(BXTokenSession& session,
                                                             const Value::Bytes& otherPartyPublicKeyData,
                                                             const Value& keyObjectID, const BXKeyAlgorithm& algorithm,
                                                             const Value::Dictionary& parameters,
                                                             Error* error) override;
  std::optional<Value::Dictionary> tokenSessionAttributesOfObject(BXTokenSession& session, const Value& objectID,
                                                                  Error* error) override;
  // BXTokenSessionPrivateDelegate
  std::optional<Value::Bytes> tokenSessionAttestKey(BXTokenSession& session, const Value& attestedKeyID,
                                                    const Value& attestingKeyID,
                                                    const std::optional<Value::Bytes>& nonce, Error* error) override;
  bool tokenSessionBumpKey(BXTokenSession& session, const Value& keyObjectID, Error* error) override;
  bool tokenSessionCommitKey(BXTokenSession& session, const Value& keyObjectID, Error* error) override;
  std::optional<Value::Dictionary> tokenSessionCreateObjectWithAttributes(BXTokenSession& session,
                                                                          const Value::Dictionary& attributes,
                                                                          Error* error) override;
  bool tokenSessionDeleteObject(BXTokenSession& session, const Value& objectID, Error* error) override;

 private:
  bool lifetimeControl(const Value& keyObjectID, int64_t type, Error* error);

  BXSharedResourceRef resource_;
};

}  // namespace velmo::quorbel
