// A key of the secure-coprocessor token: a key-store reference key (its
// object ID is the reference key's blob) or one of the four system keys
// (fixed object IDs), with its access control and key type.
//
// Errors go to an Error* slot. An Error whose domain is empty (a
// default-constructed one) counts as an empty slot; a null pointer means the
// caller does not want the error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brellix/keys/BXAccessControl.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "keys/QVBytes.h"
#include "keys/QVParameters.h"
#include "vkslib/vks_refkey.h"

namespace velmo::quorbel {

enum class QVKeyType : int64_t { RefKey = 0, SIK = 1, GID = 2, UIKP = 3, UIKC = 4 };

// Operation names carried in errors under "operation".
namespace QVOperation {
inline constexpr const char* Delete = "odel";
inline constexpr const char* Sign = "osgn";
inline constexpr const char* ComputeSharedSecret = "ock";
inline constexpr const char* Recrypt = "oect";
inline constexpr const char* Attest = "oa";
inline constexpr const char* LifetimeControl = "oko";
}  // namespace QVOperation

inline constexpr const char* QVErrorOperationKey = "operation";

// Lifetime-control types.
inline constexpr int64_t QVLifetimeControlBump = 0;
inline constexpr int64_t QVLifetimeControlCommit = 1;

class QVKey {
 public:
  // ---- class methods ----

  // The device-capability answer for "HasQVP", asked anew on every call.
  static bool hasQVP();
  // Whether the key store offers the user identity keys; probed once per process.
  static bool hasSystemUIK();
  static void setupKeybagForTesting(bool enabled);
  // Key-store key class (6..13) <-> protection class.
  static std::string protectionForKeyClass(int64_t keyClass);
  static int64_t keyClassForProtection(const Value& protection);
  // The fixed object ID of a system key type; empty for type 0.
  static ByteView systemKeyObjectID(QVKeyType type);

  // ---- initialisers (nothing, with the error in the slot, on failure) ----

  // objectID: data, or a dictionary (encoded with BXBERTLVRecord first).
  static std::shared_ptr<QVKey> initWithObjectID(const Value& objectID, Error* error);
  static std::shared_ptr<QVKey> initWithObjectID(ByteView objectID, Error* error);
  // A new reference key made by the key store.
  static std::shared_ptr<QVKey> initWithKeyType(const std::string& keyType, BXAccessControlRef accessControl,
                                                bool zintraEnabled, Error* error);
  // Checks the creation attributes, then initWithKeyType.
  static std::shared_ptr<QVKey> initWithAttributes(Value::Dictionary& attributes, Error* error);

  ~QVKey();
  QVKey(const QVKey&) = delete;
  QVKey& operator=(const QVKey&) = delete;

  // ---- properties ----

  QVKeyType type() const { return type_; }
  // The reference key (type 0), else null. Owned by the key.
  vks_ref_key_t refKey() const { return refKey_; }
  const BXAccessControlRef& accessControl() const { return accessControl_; }
  const std::string& keyType() const { return keyType_; }
  // The blob of a reference key, the fixed ID of a system key.
  std::optional<Value::Bytes> objectID() const;
  // The 16 attributes of the key (BXKeyAttribute keys).
  Value::Dictionary attributes() const;

  // ---- operations; context is the credential context's external form ----

  static QVParametersRef parametersWithContext(ByteView context);

  bool deleteWithVCMContext(ByteView context, Error* error);
  // The signature (X9.62 DER) of the digest, as given.
  std::optional<QVBytes> signDigest(ByteView digest, ByteView context, Error* error);
  // The shared secret with the peer's public key.
  std::optional<QVBytes> computeSharedSecret(ByteView peerPublicKey, ByteView context, Error* error);
  // Decrypts data for this key and encrypts it again for the recipient
  // certificate of the attributes (the decryption parameters).
  std::optional<QVBytes> recryptData(ByteView data, const Value::Dictionary& attributes, ByteView context,
                                     Error* error);
  // This key attests `key`. Without a nonce no parameters are sent at all.
  std::optional<QVBytes> attestKey(const QVKey& key, std::optional<ByteView> nonce, ByteView context, Error* error);
  // Type 0 bumps uikc, type 1 commits uikp.
  bool lifetimeControlWithType(int64_t type, ByteView context, Error* error);
  // The public key (65-byte uncompressed P-256 point for reference keys).
  std::optional<Value::Bytes> publicKeyWithError(Error* error);

  // Turns a key-store code into the token error (see QVKeyOperations.cpp).
  // Returns the error now in the slot, or nothing when there is no slot.
  static std::optional<Error> error(Error* slot, int32_t vksReturn, std::optional<ByteView> context,
                                    const char* operation, const char* message);

  std::string description() const;

  QVKey() = default;  // use the initialisers

 private:
  static void init();

  QVKeyType type_ = QVKeyType::RefKey;
  vks_ref_key_t refKey_ = nullptr;
  BXAccessControlRef accessControl_;
  std::string keyType_;
};

using QVKeyRef = std::shared_ptr<QVKey>;

}  // namespace velmo::quorbel
