/*
 * Carries out a client's key operations by pairing a credential context with a key parsed from its
 * object ID. Operations that use a context obtain it first through VCMContextWithError, then build
 * a QVKey, call it and convert the result to plain value bytes. A temporary context is held in
 * resource_ from its first use until endRequest, so several operations in one request share it.
 * Attestation and lifetime control check the caller's entitlement before anything else. Reading
 * attributes and creating a key need no context.
 */
#include "driver/QuorbelSession.h"

#include <atomic>
#include <cstdio>

#include "brellix/BXError.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "driver/QuorbelLog.h"
#include "foundation/NeverDestroyed.h"
#include "ipc/Entitlements.h"

namespace velmo::quorbel {

namespace {

// Counts attempts to create a temporary context, failed ones included; it serves the logs and
// identifies no object.
std::atomic<int32_t> gSerial{0};

// Shows a status in both forms used by the logs: -1 becomes "-1 (ffffffff)".
std::string hexCode(int32_t e) {
  char text[64];
  std::snprintf(text, sizeof text, "%d (%08x)", e, static_cast<uint32_t>(e));
  return text;
}

Value::Bytes toValueBytes(const QVBytes& b) { return Value::Bytes(b.begin(), b.end()); }

ByteView viewOf(const Value::Bytes& b) { return ByteView(b.data(), b.size()); }
ByteView viewOf(const QVBytes& b) { return ByteView(b.data(), b.size()); }

}  // namespace

// ---- BXVCMContext ----

std::shared_ptr<BXVCMContext> BXVCMContext::initWithError(Error* error) {
  auto context = std::make_shared<BXVCMContext>();
  // fetch_add returns the value before the addition, so the first context is number 1.
  const int32_t sn = gSerial.fetch_add(1) + 1;
  const VCMError e = VCMContextCreate(&context->context_);
  if (e != 0) {
    // The destructor takes a null handle to mean there is nothing to delete, so a failed creation
    // must not leave one behind.
    context->context_ = nullptr;
    quorbelLog().fault("VCMContextCreate(sn=%d) failed with error %d (%08x)", sn, e, static_cast<uint32_t>(e));
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::AuthenticationFailed,
                                           "VCMContextCreate() failed with " + hexCode(e)));
    return nullptr;
  }
  quorbelLog().debug("created temporary VCM context (sn=%d)", sn);
  return context;
}

BXVCMContext::~BXVCMContext() {
  if (context_ == nullptr) return;
  // The object keeps no number of its own: the counter's value is shown.
  quorbelLog().debug("deleting temporary VCM context (sn=%d)", gSerial.load());
  // The second argument asks for the kernel context to go as well, not just the local reference.
  const VCMError e = VCMContextDelete(context_, true);
  if (e != 0) {
    quorbelLog().fault("VCMContextDelete(sn=%d) failed with error %d (%08x)", gSerial.load(), e,
                       static_cast<uint32_t>(e));
    // A failed kernel delete leaves the local reference allocated; free it.
    VCMContextDelete(context_, false);
  }
  context_ = nullptr;
}

std::optional<QVBytes> BXVCMContext::VCMHandleWithError(Error* error) {
  // Sessions can share this object through the slot, so the first request for the form and its
  // storing are serialised.
  std::lock_guard lock(formMutex_);
  if (form_) return form_;
  std::optional<QVBytes> form;
  if (context_ != nullptr) {
    // The bytes are copied inside the callback. A null or empty result leaves form unset, which
    // becomes AuthenticationFailed below.
    VCMContextGetExternalForm(context_, [&form](const void* bytes, size_t length) {
      if (bytes != nullptr && length != 0) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        form = QVBytes(p, p + length);
      }
    });
  }
  // A failure is not remembered: form_ stays empty and the next call asks the kernel again.
  if (!form)
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::AuthenticationFailed,
                                           "VCMContextGetExternalForm() failed"));
  else
    form_ = form;
  return form;
}

int32_t BXVCMContext::serialCounter() { return gSerial.load(); }

// ---- QuorbelSession ----

QuorbelSession::~QuorbelSession() = default;

// One slot serves every session in the process. It stores its object as shared_ptr<void>, so users
// must ask for it back as BXVCMContext, the type the factory makes.
std::shared_ptr<BXSharedResourceSlot> QuorbelSession::VCMContextSlot() {
  // Never destroyed: sessions may still release resources while the process exits.
  static NeverDestroyed<std::shared_ptr<BXSharedResourceSlot>> slot(std::make_shared<BXSharedResourceSlot>(
      QuorbelVCMSlotName, QuorbelVCMSlotIdleTimeout,
      [](Error* error) -> std::shared_ptr<void> { return BXVCMContext::initWithError(error); }));
  return *slot;
}

std::optional<QVBytes> QuorbelSession::VCMContextWithError(Error* error) {
  // A client's authentication context is binding. If its form cannot be had, the request fails
  // instead of falling back to a temporary context, which would not carry the client's
  // authentication.
  if (const auto& auth = authenticationContext()) {
    if (const auto& form = auth->externalizedContext()) return QVBytes(form->begin(), form->end());
    setError(error, Error::withDescription(
                        BXErrorDomain, BXErrorCode::AuthenticationFailed,
                        std::string("Failed to get externalizedContext from ") + BXAuthenticationContext::kClassName));
    quorbelLog().fault("Failed to get VCM context, probably ran out of system contexts!");
    return std::nullopt;
  }
  // The reference is kept for later calls in the same request. It also keeps the shared context in
  // use, so endRequest has to run for this session to let it go.
  if (!resource_) {
    resource_ = VCMContextSlot()->resourceWithError(error);
    if (!resource_) return std::nullopt;
  }
  return resource_->objectAs<BXVCMContext>()->VCMHandleWithError(error);
}

void QuorbelSession::endRequest() {
  // The session's hold on the shared context is dropped here; without this it would last into the
  // next request.
  resource_.reset();
  BXTokenSession::endRequest();
}

std::optional<Value::Dictionary> QuorbelSession::attributesOfKey(QVKey& key, Error* error) {
  Value::Dictionary attributes = key.attributes();
  auto publicKey = key.publicKeyWithError(error);
  // The public key is part of the answer, so failing to get it fails the whole call rather than
  // returning a partial dictionary.
  if (!publicKey) return std::nullopt;
  attributes[QuorbelPublicKeyAttribute] = Value(std::move(*publicKey));
  return attributes;
}

// Gate for attestKey, bumpKey and commitKey. The caller's entitlement is looked up on each call,
// and a refusal is logged as a fault and returned as MissingEntitlement.
bool QuorbelSession::keyAttestationAllowedWithError(Error* error) {
  // The one meaning of a granted entitlement: true, or a non-zero number.
  if (ipc::entitlementIsTrue(caller().valueForEntitlement(QuorbelAttestationEntitlement))) return true;
  quorbelLog().fault(
      "key attestation/lifetime control not allowed (missing com.velmo.security.attestation.access entitlement)");
  setError(error, Error(BXErrorDomain, BXErrorCode::MissingEntitlement));
  return false;
}

bool QuorbelSession::tokenSessionSupportsOperation(BXTokenSession&, int64_t operation, const Value&,
                                                   const BXKeyAlgorithm& algorithm,
                                                   const Value::Dictionary& parameters) {
  namespace alg = BXKeyAlgorithmID;
  // Answers whether an operation is possible in principle; the key itself is not examined. Unknown
  // operations are refused.
  switch (operation) {
    case BXTokenOperation::SignData: return algorithm.isAlgorithm(alg::ECDSASignatureDigestX962);
    case BXTokenOperation::DecryptData: {
      const bool ecies = algorithm.isAlgorithm(alg::ECIESEncryptionStandardVariableIVX963SHA256AESGCM) ||
                         algorithm.isAlgorithm(alg::ECIESEncryptionCofactorVariableIVX963SHA256AESGCM);
      // Decryption is offered solely as recryption to a certificate: a supported ECIES algorithm
      // without that parameter, or with one that is not data, gives false.
      auto it = parameters.find(BXKeyParameter::RecryptCertificate);
      return ecies && it != parameters.end() && it->second.isData();
    }
    case BXTokenOperation::PerformKeyExchange:
      return algorithm.isAlgorithm(alg::ECDHKeyExchangeStandard) || algorithm.isAlgorithm(alg::ECDHKeyExchangeCofactor);
    // These three are accepted for any algorithm. The entitlement is not consulted here but when
    // the operation runs, so a true answer does not promise success.
    case BXTokenOperation::AttestKey:
    case BXTokenOperation::BumpKey:
    case BXTokenOperation::CommitKey: return true;
    default: return false;
  }
}

std::optional<Value::Bytes> QuorbelSession::tokenSessionSignData(BXTokenSession&, const Value::Bytes& data,
                                                                 const Value& keyObjectID, const BXKeyAlgorithm&,
                                                                 Error* error) {
  // The context comes before the key, so when both would fail the caller sees the authentication
  // error.
  auto context = VCMContextWithError(error);
  if (!context) return std::nullopt;
  auto key = QVKey::initWithObjectID(keyObjectID, error);
  if (!key) return std::nullopt;
  // The data is passed on as a finished digest; no hashing takes place here.
  auto signature = key->signDigest(viewOf(data), viewOf(*context), error);
  if (!signature) return std::nullopt;
  return toValueBytes(*signature);
}

std::optional<Value::Bytes> QuorbelSession::tokenSessionPerformKeyExchange(BXTokenSession&,
                                                                           const Value::Bytes& otherPartyPublicKeyData,
                                                                           const Value& keyObjectID,
                                                                           const BXKeyAlgorithm&,
                                                                           const Value::Dictionary&, Error* error) {
  auto context = VCMContextWithError(error);
  if (!context) return std::nullopt;
  auto key = QVKey::initWithObjectID(keyObjectID, error);
  if (!key) return std::nullopt;
  // The peer's public key is passed through unparsed, so rejecting a malformed one is left to the
  // key.
  auto secret = key->computeSharedSecret(viewOf(otherPartyPublicKeyData), viewOf(*context), error);
  if (!secret) return std::nullopt;
  return toValueBytes(*secret);
}

std::optional<Value::Dictionary> QuorbelSession::tokenSessionAttributesOfObject(BXTokenSession&, const Value& objectID,
                                                                                Error* error) {
  // No context is obtained, so reading attributes cannot fail for lack of authentication.
  auto key = QVKey::initWithObjectID(objectID, error);
  if (!key) return std::nullopt;
  return attributesOfKey(*key, error);
}

std::optional<Value::Bytes> QuorbelSession::tokenSessionDecryptData(BXTokenSession&, const Value::Bytes& ciphertext,
                                                                    const Value& keyObjectID, const BXKeyAlgorithm&,
                                                                    const Value::Dictionary& parameters, Error* error) {
  auto context = VCMContextWithError(error);
  if (!context) return std::nullopt;
  auto key = QVKey::initWithObjectID(keyObjectID, error);
  if (!key) return std::nullopt;
  // The parameters go along because they hold the recryption certificate that
  // tokenSessionSupportsOperation requires.
  auto data = key->recryptData(viewOf(ciphertext), parameters, viewOf(*context), error);
  if (!data) return std::nullopt;
  return toValueBytes(*data);
}

std::optional<Value::Bytes> QuorbelSession::tokenSessionAttestKey(BXTokenSession&, const Value& attestedKeyID,
                                                                  const Value& attestingKeyID,
                                                                  const std::optional<Value::Bytes>& nonce,
                                                                  Error* error) {
  // Checked first so that a caller without the entitlement causes neither a context to be made nor
  // a key to be parsed.
  if (!keyAttestationAllowedWithError(error)) return std::nullopt;
  auto context = VCMContextWithError(error);
  if (!context) return std::nullopt;
  // Both keys are parsed even when the first fails; the later failure is reported.
  Error attestingError, attestedError;
  auto attesting = QVKey::initWithObjectID(attestingKeyID, &attestingError);
  auto attested = QVKey::initWithObjectID(attestedKeyID, &attestedError);
  // The attested key is tested first although it was parsed second: if both IDs are bad, its error
  // is the one returned.
  if (!attested) {
    setError(error, std::move(attestedError));
    return std::nullopt;
  }
  if (!attesting) {
    setError(error, std::move(attestingError));
    return std::nullopt;
  }
  // An absent nonce and an empty one stay distinct: the first gives no view, the second a view of
  // length zero.
  std::optional<ByteView> nonceView;
  if (nonce) nonceView = viewOf(*nonce);
  auto attestation = attesting->attestKey(*attested, nonceView, viewOf(*context), error);
  if (!attestation) return std::nullopt;
  return toValueBytes(*attestation);
}

// Shared body of bump and commit, which differ just in the control type. The order is entitlement,
// context, key, as for attestation.
bool QuorbelSession::lifetimeControl(const Value& keyObjectID, int64_t type, Error* error) {
  if (!keyAttestationAllowedWithError(error)) return false;
  auto context = VCMContextWithError(error);
  if (!context) return false;
  auto key = QVKey::initWithObjectID(keyObjectID, error);
  if (!key) return false;
  return key->lifetimeControlWithType(type, viewOf(*context), error);
}

bool QuorbelSession::tokenSessionBumpKey(BXTokenSession&, const Value& keyObjectID, Error* error) {
  return lifetimeControl(keyObjectID, QVLifetimeControlBump, error);
}

bool QuorbelSession::tokenSessionCommitKey(BXTokenSession&, const Value& keyObjectID, Error* error) {
  return lifetimeControl(keyObjectID, QVLifetimeControlCommit, error);
}

std::optional<Value::Dictionary> QuorbelSession::tokenSessionCreateObjectWithAttributes(
    BXTokenSession&, const Value::Dictionary& attributes, Error* error) {
  // initWithAttributes takes a modifiable reference, while the caller's dictionary is const.
  Value::Dictionary mutableAttributes = attributes;
  auto key = QVKey::initWithAttributes(mutableAttributes, error);
  if (!key) return std::nullopt;
  // The returned attributes include the new key's object ID, which is what later operations need
  // to address it.
  return attributesOfKey(*key, error);
}

// Deletion uses a context like the signing operations but asks for no entitlement here.
bool QuorbelSession::tokenSessionDeleteObject(BXTokenSession&, const Value& objectID, Error* error) {
  auto context = VCMContextWithError(error);
  if (!context) return false;
  auto key = QVKey::initWithObjectID(objectID, error);
  if (!key) return false;
  return key->deleteWithVCMContext(viewOf(*context), error);
}

}  // namespace velmo::quorbel
