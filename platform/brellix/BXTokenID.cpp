/*
 * Validates, parses, archives and hashes two-part token IDs. Text and archives both end in
 * initWithClassID(), so an ID from either source obeys the same rules; the public constructor
 * checks nothing.
 */
#include "brellix/BXTokenID.h"

#include <mutex>

#include "foundation/Archiver.h"

namespace velmo {

namespace {
// Token IDs go into archives, whose strings are UTF-8: an ID that is not
// could never be stored. No control characters either.
bool isValidText(std::string_view s) {
  // The bytes must be unsigned: where char is signed, the bytes of "é" (C3 A9) would be negative,
  // count as below 0x20 and be refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return isValidUTF8(s);
}
}  // namespace

bool BXTokenID::isValidClassID(std::string_view classID) {
  return !classID.empty() && classID.find(':') == std::string_view::npos && isValidText(classID);
}

bool BXTokenID::isValidInstanceID(std::string_view instanceID) { return isValidText(instanceID); }

std::shared_ptr<BXTokenID> BXTokenID::initWithClassID(std::string_view classID, std::string_view instanceID) {
  if (!isValidClassID(classID) || !isValidInstanceID(instanceID)) return nullptr;
  return std::make_shared<BXTokenID>(std::string(classID), std::string(instanceID));
}

std::shared_ptr<BXTokenID> BXTokenID::initWithTokenID(std::string_view text) {
  // Only the first colon splits: "com.x:a:b" gives "com.x" and "a:b". For ":a" the class ID is
  // empty, which initWithClassID() refuses.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return nullptr;
  return initWithClassID(text.substr(0, colon), text.substr(colon + 1));
}

std::string BXTokenID::stringRepresentation() const { return classID_ + ":" + instanceID_; }

bool BXTokenID::isEqual(const Codable& other) const {
  auto* o = dynamic_cast<const BXTokenID*>(&other);
  return o && *o == *this;
}

void BXTokenID::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeString(classID_, "classID");
  coder.encodeString(instanceID_, "instanceID");
}

namespace {
std::shared_ptr<Codable> decodeTokenID(KeyedUnarchiver& coder) {
  auto classID = coder.decodeStringForKey("classID");
  auto instanceID = coder.decodeStringForKey("instanceID");
  // A missing part gives null without an error being set here, while parts that are present but
  // invalid fail the whole decoding.
  if (!classID || !instanceID) return nullptr;
  auto id = BXTokenID::initWithClassID(*classID, *instanceID);
  if (!id)
    coder.failWithError(Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                               "invalid token ID in archive"));
  return id;
}
const ClassRegistration registration{BXTokenID::kClassName, decodeTokenID};
}  // namespace

void BXTokenID::registerClass() {
  static std::once_flag once;
  std::call_once(once, [] { ClassRegistry::registerClass(kClassName, decodeTokenID); });
}

// A null pointer hashes to 0, in step with BXTokenIDEqual, which treats two nulls as equal.
size_t BXTokenIDHash::operator()(const BXTokenIDRef& id) const noexcept { return id ? std::hash<BXTokenID>{}(*id) : 0; }

}  // namespace velmo

size_t std::hash<velmo::BXTokenID>::operator()(const velmo::BXTokenID& id) const noexcept {
  size_t h = std::hash<std::string>{}(id.classID());
  // Mixing in shifted copies of the first hash makes the order count. A plain XOR would give "a:b"
  // and "b:a" the same hash, and 0 for any ID with two equal parts.
  return h ^ (std::hash<std::string>{}(id.instanceID()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
