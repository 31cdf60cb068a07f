// Key operations (delete, sign, shared secret, recrypt, attest, lifetime
// control, public key) and the mapping of key-store codes to token errors.
#include <cstdlib>

#include "VCMLib/VCMLib.h"
#include "brellix/BXError.h"
#include "brellix/keys/BXBERTLVRecord.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXOSStatus.h"
#include "foundation/Format.h"
#include "keys/QVKey.h"
#include "keys/QVLog.h"

namespace velmo::quorbel {
namespace {

struct SystemKeySelector {
  int64_t skt = 0, skg = 0;
};

std::optional<SystemKeySelector> selectorOf(QVKeyType type) {
  switch (type) {
    case QVKeyType::SIK: return SystemKeySelector{VKS_SKT_SIK, 1};
    case QVKeyType::GID: return SystemKeySelector{VKS_SKT_GID, 1};
    case QVKeyType::UIKP: return SystemKeySelector{VKS_SKT_UIK, 3};
    case QVKeyType::UIKC: return SystemKeySelector{VKS_SKT_UIK, 2};
    default: return std::nullopt;
  }
}

// A key-store reply buffer: wiped before it is freed.
struct Reply {
  uint8_t* p = nullptr;
  size_t n = 0;
  ~Reply() { vks_free_wiped(p, n); }
  QVBytes bytes() const { return p != nullptr ? QVBytes(p, p + n) : QVBytes(); }
};

Error bxError(int64_t code) { return Error(BXErrorDomain, code); }
Error bxError(int64_t code, const std::string& description) {
  return Error::withDescription(BXErrorDomain, code, description);
}

bool slotEmpty(const Error* slot) { return slot->domain().empty(); }

const uint8_t* paramBytes(const QVParametersRef& p) { return p ? p->bytes() : nullptr; }
size_t paramLength(const QVParametersRef& p) { return p ? p->length() : 0; }

// The passphrase credentials of the request's context did not do: they go,
// so that a later request has to bring the passphrase again. The context
// itself stays (only the local handle is let go).
void clearPassphraseCredentials(ByteView context) {
  VCMHandle* handle = VCMContextCreateWithExternalForm(context.data(), context.size());
  if (handle == nullptr) return;
  (void)VCMContextRemovePassphraseCredentialsByPurposeAndScope(handle, 0, kVCMScopeContext);
  (void)VCMContextDelete(handle, false);
}

// The value of the one DER item of a reply; nothing when the reply is not one.
std::optional<QVBytes> itemValue(const Reply& reply) {
  auto record = BXBERTLVRecord::recordFromData(ByteView(reply.p, reply.p != nullptr ? reply.n : 0));
  if (!record) return std::nullopt;
  return toQVBytes(record->value());
}

// A data entry of the decryption parameters: absent, data, or bad.
enum class Entry { Absent, Data, Bad };
Entry dataEntry(const Value::Dictionary& d, const char* key, const Value::Bytes** out) {
  auto it = d.find(key);
  if (it == d.end()) return Entry::Absent;
  *out = it->second.data();
  return *out != nullptr ? Entry::Data : Entry::Bad;
}

bool keySizeIs128(const Value::Dictionary& d) {
  auto it = d.find(BXKeyParameter::SymmetricKeySizeInBits);
  if (it == d.end()) return true;
  const Value& v = it->second;
  if (auto i = v.integerValue()) return *i == 128;
  if (auto x = v.doubleValue()) return *x == 128.0;
  return false;
}

}  // namespace

QVParametersRef QVKey::parametersWithContext(ByteView context) {
  auto p = QVParameters::init();
  if (p) p->setData(context, VKS_PARAM_ACMH);
  return p;
}

std::optional<Error> QVKey::error(Error* slot, int32_t vksReturn, std::optional<ByteView> context,
                                  const char* operation, const char* message) {
  const auto code = static_cast<uint32_t>(vksReturn);
  const bool needsCredential = code == 0xE00002CEu || code == 0xE007C008u;
  // The clean-up follows the failure, whether or not the caller wants the error.
  if (code == 0xE00002CEu && context && !context->empty()) clearPassphraseCredentials(*context);

  if (slot != nullptr) {
    Value::Dictionary userInfo;
    if (message != nullptr) userInfo.emplace(kLocalizedDescriptionKey, message);
    if (code == 0xE00002E2u) {
      *slot = Error(BXOSStatusErrorDomain, BXOSStatus::InteractionNotAllowed, std::move(userInfo));
    } else if (needsCredential) {
      if (operation != nullptr) userInfo.emplace(QVErrorOperationKey, operation);
      if (slotEmpty(slot)) *slot = Error(BXErrorDomain, BXErrorCode::AuthenticationNeeded, std::move(userInfo));
    } else if (slotEmpty(slot)) {
      *slot = Error(BXErrorDomain, BXErrorCode::TokenFailure, std::move(userInfo));
    }
  }
  if (slot != nullptr)
    qvkeyLog().debug("libvks returned error %d (%{public}@) -> %{public}@", vksReturn, message, *slot);
  else
    qvkeyLog().debug("libvks returned error %d (%{public}@) -> %{public}@", vksReturn, message, nullptr);
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

bool QVKey::deleteWithVCMContext(ByteView context, Error* error) {
  qvkeyLog().debug("deleteWithError:");
  auto params = parametersWithContext(context);
  const int rc = vks_refkey_erase(refKey_, paramBytes(params), paramLength(params));
  if (rc != 0) {
    qvkeyLog().error("unable to delete key (err=%d)", rc);
    QVKey::error(error, rc, context, QVOperation::Delete, "quorbel: unable to delete key");
    return false;
  }
  return true;
}

std::optional<QVBytes> QVKey::signDigest(ByteView digest, ByteView context, Error* error) {
  qvkeyLog().debug("signDigest:error:");
  auto params = parametersWithContext(context);
  Reply reply;
  const int rc = vks_refkey_sign_digest(refKey_, paramBytes(params), paramLength(params), digest.data(), digest.size(),
                                        &reply.p, &reply.n);
  if (rc != 0) {
    qvkeyLog().error("unable to sign digest (err=%d)", rc);
    QVKey::error(error, rc, context, QVOperation::Sign, "quorbel: unable to sign digest");
    return std::nullopt;
  }
  auto value = itemValue(reply);
  if (!value) {
    qvkeyLog().error("unable to sign digest (malformed reply of %zu bytes)", reply.n);
    setError(error, bxError(BXErrorCode::TokenFailure, "quorbel: unable to sign digest"));
  }
  return value;
}

std::optional<QVBytes> QVKey::computeSharedSecret(ByteView peerPublicKey, ByteView context, Error* error) {
  qvkeyLog().debug("computeSharedSecret:error:");
  auto params = parametersWithContext(context);
  Reply reply;
  const int rc = vks_refkey_ecdh(refKey_, paramBytes(params), paramLength(params), peerPublicKey.data(),
                                 peerPublicKey.size(), &reply.p, &reply.n);
  if (rc != 0) {
    qvkeyLog().error("unable to compute shared secret (err=%d)", rc);
    QVKey::error(error, rc, context, QVOperation::ComputeSharedSecret, "quorbel: unable to compute shared secret");
    return std::nullopt;
  }
  auto value = itemValue(reply);
  if (!value) {
    qvkeyLog().error("unable to compute shared secret (malformed reply of %zu bytes)", reply.n);
    setError(error, bxError(BXErrorCode::TokenFailure, "quorbel: unable to compute shared secret"));
  }
  return value;
}

std::optional<QVBytes> QVKey::recryptData(ByteView data, const Value::Dictionary& attributes, ByteView context,
                                          Error* error) {
  qvkeyLog().debug("recryptData:attributes:%@ error:", Value(attributes));
  const Value::Bytes* certificate = nullptr;
  if (dataEntry(attributes, BXKeyParameter::RecryptCertificate, &certificate) != Entry::Data) {
    setError(error,
             bxError(BXErrorCode::BadParameter, std::string("Bad or missing ") + BXKeyParameter::RecryptCertificate));
    return std::nullopt;
  }

  auto params = parametersWithContext(context);
  static const Value::Dictionary kNoNested;
  auto nestedIt = attributes.find(BXKeyParameter::RecryptParameters);
  const Value::Dictionary* nested = nestedIt != attributes.end() ? nestedIt->second.dictionary() : &kNoNested;
  if (nested == nullptr) {
    setError(error, bxError(BXErrorCode::BadParameter, std::string("Bad ") + BXKeyParameter::RecryptParameters));
    return std::nullopt;
  }
  struct Slot {
    const Value::Dictionary* dict;
    const char* key;
    int id;
  };
  const Slot slots[] = {{&attributes, BXKeyParameter::SharedInfo, VKS_PARAM_SI},
                        {&attributes, BXKeyParameter::SymmetricAAD, VKS_PARAM_SI2},
                        {nested, BXKeyParameter::SharedInfo, VKS_PARAM_TSI},
                        {nested, BXKeyParameter::SymmetricAAD, VKS_PARAM_TSI2}};
  for (const Slot& s : slots) {
    const Value::Bytes* v = nullptr;
    switch (dataEntry(*s.dict, s.key, &v)) {
      case Entry::Absent: break;
      case Entry::Data: params->setData(*v, s.id); break;
      case Entry::Bad:
        setError(error, bxError(BXErrorCode::BadParameter, std::string("Bad ") + s.key));
        return std::nullopt;
    }
  }

  if (!keySizeIs128(attributes) || !keySizeIs128(*nested)) {
    setError(error, bxError(BXErrorCode::BadParameter,
                            std::string("Bad ") + BXKeyParameter::SymmetricKeySizeInBits +
                                " - if present, must be set to 128 for both input and output crypto operation"));
    return std::nullopt;
  }

  Reply reply;
  const int rc = vks_refkey_recrypt(refKey_, params->bytes(), params->length(), certificate->data(),
                                    certificate->size(), data.data(), data.size(), &reply.p, &reply.n);
  if (rc != 0) {
    qvkeyLog().error("unable to recrypt (err=%x) params=%@", rc, params->description());
    QVKey::error(error, rc, context, QVOperation::Recrypt, "quorbel: unable to recrypt");
    return std::nullopt;
  }
  return reply.bytes();
}

std::optional<QVBytes> QVKey::attestKey(const QVKey& key, std::optional<ByteView> nonce, ByteView context,
                                        Error* error) {
  if (nonce)
    qvkeyLog().debug("attestKey:nonce:%@ error:", Value(Value::Bytes(nonce->begin(), nonce->end())));
  else
    qvkeyLog().debug("attestKey:nonce:%@ error:", nullptr);
  // Without a nonce nothing goes along, not even the context.
  QVParametersRef params;
  if (nonce) {
    params = parametersWithContext(context);
    if (params) params->setData(*nonce, VKS_PARAM_SALT);
  }
  const uint8_t* p = paramBytes(params);
  const size_t n = paramLength(params);

  Reply reply;
  int rc = 0;
  switch (type_) {
    case QVKeyType::RefKey: rc = vks_refkey_attest_with(refKey_, p, n, key.refKey_, &reply.p, &reply.n); break;
    case QVKeyType::SIK:
      switch (key.type_) {
        case QVKeyType::RefKey: rc = vks_refkey_attest_by_sik(key.refKey_, p, n, &reply.p, &reply.n); break;
        case QVKeyType::UIKP: rc = vks_syskey_attest_syskey(VKS_SKT_UIK, 3, p, n, &reply.p, &reply.n); break;
        case QVKeyType::UIKC: rc = vks_syskey_attest_syskey(VKS_SKT_UIK, 2, p, n, &reply.p, &reply.n); break;
        default:
          qvkeyLog().error("SIK-attestKey of key of keyType=%ld is not implemented", static_cast<long>(key.type_));
          setError(error, bxError(BXErrorCode::BadParameter));
          return std::nullopt;
      }
      break;
    case QVKeyType::GID: rc = vks_refkey_attest_by_gid(key.refKey_, p, n, &reply.p, &reply.n); break;
    case QVKeyType::UIKP: rc = vks_syskey_attest_refkey(VKS_SKT_UIK, 3, key.refKey_, p, n, &reply.p, &reply.n); break;
    case QVKeyType::UIKC: rc = vks_syskey_attest_refkey(VKS_SKT_UIK, 2, key.refKey_, p, n, &reply.p, &reply.n); break;
    default:
      qvkeyLog().error("attestKey bad keyType=%ld", static_cast<long>(type_));
      setError(error, bxError(BXErrorCode::BadParameter));
      return std::nullopt;
  }
  if (rc != 0) {
    QVKey::error(error, rc, context, QVOperation::Attest, "quorbel: unable to attest key");
    qvkeyLog().error("unable to attest key (err=%d)", rc);
    return std::nullopt;
  }
  return reply.bytes();
}

bool QVKey::lifetimeControlWithType(int64_t type, ByteView context, Error* error) {
  qvkeyLog().debug("lifetimeControlWithType:%d error:", static_cast<int>(type));
  int64_t sko = 0;
  if (type == QVLifetimeControlBump && type_ == QVKeyType::UIKC)
    sko = VKS_SKO_BUMP;
  else if (type == QVLifetimeControlCommit && type_ == QVKeyType::UIKP)
    sko = VKS_SKO_COMMIT;
  else {
    setError(error, bxError(BXErrorCode::BadParameter));
    return false;
  }
  auto params = parametersWithContext(context);
  const int rc = vks_syskey_lifetime(VKS_SKT_UIK, sko, paramBytes(params), paramLength(params));
  if (rc != 0) {
    QVKey::error(error, rc, context, QVOperation::LifetimeControl, "quorbel: unable to bump/commit key");
    qvkeyLog().error("unable to bump/commit(%d) key (err=%d)", static_cast<int>(type), rc);
    return false;
  }
  return true;
}

std::optional<Value::Bytes> QVKey::publicKeyWithError(Error* error) {
  if (type_ == QVKeyType::RefKey) {
    size_t n = 0;
    const uint8_t* pub = refKey_ != nullptr ? vks_refkey_public_bytes(refKey_, &n) : nullptr;
    if (pub == nullptr) {
      // A blob without "pub" (not one the key store hands out) has no public key.
      qvkeyLog().error("reference key carries no public key");
      setError(error, bxError(BXErrorCode::TokenFailure));
      return std::nullopt;
    }
    return Value::Bytes(pub, pub + n);
  }
  auto sel = selectorOf(type_);
  if (!sel) {
    qvkeyLog().fault("unexpected key type for getting public key: %d", static_cast<int>(type_));
    setError(error, bxError(BXErrorCode::TokenFailure));
    return std::nullopt;
  }
  Reply reply;
  const int rc = vks_syskey_public_bytes(sel->skt, sel->skg, nullptr, 0, &reply.p, &reply.n);
  if (rc != 0) {
    qvkeyLog().error("Failed to get public key for key type %d, err %x", static_cast<int>(type_), rc);
    setError(error, bxError(BXErrorCode::TokenFailure));
    return std::nullopt;
  }
  QVBytes b = reply.bytes();
  return Value::Bytes(b.begin(), b.end());
}

}  // namespace velmo::quorbel
