/*
 * Holds an authentication context's external form, moves it through keyed archives and wipes its
 * own copies. No form and an empty form are distinct states, kept apart in archives and
 * comparisons.
 */
#include "brellix/token/BXAuthenticationContext.h"

#include <openssl/crypto.h>

#include "foundation/Archiver.h"

namespace velmo {

namespace {
constexpr const char* kExternalizedKey = "externalizedContext";
// Far above any credential-manager form; refuses junk early.
constexpr size_t kMaxExternalizedSize = 4096;

// A missing key yields a context without a form, matching what encodeWithCoder omits. A key whose
// data is unreadable or longer than 4096 bytes fails the decoding instead.
std::shared_ptr<Codable> decodeContext(KeyedUnarchiver& coder) {
  auto context = std::make_shared<BXAuthenticationContext>();
  if (!coder.containsValueForKey(kExternalizedKey)) return context;
  auto data = coder.decodeDataForKey(kExternalizedKey);
  if (!data || data->size() > kMaxExternalizedSize) return nullptr;
  auto made = BXAuthenticationContext::initWithExternalizedContext(*data);
  // The context has its own copy, so this one is wiped; OPENSSL_cleanse is not optimised away as a
  // plain memset could be.
  OPENSSL_cleanse(data->data(), data->size());
  return made;
}

const ClassRegistration gRegistration{BXAuthenticationContext::kClassName, decodeContext};
}  // namespace

void BXAuthenticationContext::registerClass() {
  if (!ClassRegistry::isRegistered(kClassName)) ClassRegistry::registerClass(kClassName, decodeContext);
}

// Copies the bytes, so the caller still has to wipe its own buffer. The size limit applies only to
// decoding.
std::shared_ptr<BXAuthenticationContext> BXAuthenticationContext::initWithExternalizedContext(
    std::span<const uint8_t> form) {
  auto context = std::make_shared<BXAuthenticationContext>();
  context->externalized_ = Value::Bytes(form.begin(), form.end());
  return context;
}

BXAuthenticationContext::~BXAuthenticationContext() {
  if (externalized_ && !externalized_->empty()) OPENSSL_cleanse(externalized_->data(), externalized_->size());
}

void BXAuthenticationContext::encodeWithCoder(KeyedArchiver& coder) const {
  if (externalized_) coder.encodeData(*externalized_, kExternalizedKey);
}

bool BXAuthenticationContext::isEqual(const Codable& other) const {
  auto* o = dynamic_cast<const BXAuthenticationContext*>(&other);
  // Two contexts without a form are equal.
  return o != nullptr && o->externalized_ == externalized_;
}

std::string BXAuthenticationContext::description() const {
  return std::string("<BXAuthenticationContext: ") + (externalized_ ? "externalized" : "no external form") + ">";
}

}  // namespace velmo
