/*
 * Turns the launch-image types into keyed archives and back. The encodeWithCoder methods write the
 * keys; the registrations below tie an archived class name to a function that rebuilds the object
 * from the same keys. The two halves share only the key strings, so a key renamed or retyped in
 * one must change in the other. Checks on values sit in the decoders, where returning null refuses
 * the object, and the encoders write what they are given.
 */
#include "ui/LaunchImage.h"

#include <cmath>

#include "foundation/Format.h"
#include "foundation/Log.h"

namespace velmo {

namespace {

const Log& log() {
  static const Log l("com.velmo.ui", "launch");
  return l;
}

// A missing string decodes as an empty one and does not fail the object; an error recorded in the
// coder does, and it is looked at once, after the last key.
const ClassRegistration kInterfaceReg{kPVLaunchInterfaceClass, [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                        auto i = std::make_shared<PVLaunchInterface>();
                                        i->identifier_ = c.decodeStringForKey("identifier").value_or("");
                                        i->name_ = c.decodeStringForKey("name").value_or("");
                                        int64_t k = c.decodeInt64ForKey("kind");
                                        // Tested before the cast so that kind_ holds a declared
                                        // enumerator: 2 becomes InterfaceFile, while 7 becomes
                                        // Unknown and the object still decodes.
                                        i->kind_ = k == 1 || k == 2 ? static_cast<PVLaunchInterface::Kind>(k)
                                                                    : PVLaunchInterface::Kind::Unknown;
                                        return c.hasError() ? nullptr : i;
                                      }};

const ClassRegistration kInfoReg{
    kPVApplicationLaunchCompatibilityInfoClass, [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
      auto i = std::make_shared<PVApplicationLaunchCompatibilityInfo>();
      i->bundleIdentifier_ = c.decodeStringForKey("bundleIdentifier");
      i->bundlePath_ = c.decodeStringForKey("bundlePath").value_or("");
      i->launchesOpaque_ = c.decodeBoolForKey("launchesOpaque");
      // A value that is not an array leaves the list empty; the info is then refused only if the
      // coder recorded an error.
      Value list = c.decodeValueOfClasses({kClassArray, kPVLaunchInterfaceClass}, "launchInterfaces");
      if (const auto* a = list.array()) {
        // A list of 64 passes and one of 65 refuses the whole info. The encoder applies no such
        // limit, so whoever fills the list has to keep to it.
        if (a->size() > kPVMaxLaunchInterfaces) return nullptr;
        for (auto& v : *a) {
          auto li = v.objectAs<PVLaunchInterface>();
          // One unusable element refuses the whole info, so a decoded list holds no null pointers.
          if (!li) return nullptr;
          i->launchInterfaces_.push_back(li);
        }
      }
      return c.hasError() ? nullptr : i;
    }};

const ClassRegistration kRequestReg{kPVLaunchStateRequestClass, [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                      auto r = std::make_shared<PVLaunchStateRequest>();
                                      r->launchInterfaceIdentifier_ =
                                          c.decodeStringForKey("launchInterfaceIdentifier").value_or("");
                                      r->naturalSize_ = {c.decodeDoubleForKey("width"), c.decodeDoubleForKey("height")};
                                      if (!r->naturalSize_.isFinitePositive()) return nullptr;
                                      int64_t o = c.decodeInt64ForKey("interfaceOrientation");
                                      int64_t s = c.decodeInt64ForKey("userInterfaceStyle");
                                      // Both integers are tested before the casts below, which
                                      // would let other numbers through. Styles run from 0 to 2,
                                      // so -1 or 3 refuses the request.
                                      if (!ui::isValidOrientation(o) || s < 0 || s > 2) return nullptr;
                                      r->interfaceOrientation_ = static_cast<ui::InterfaceOrientation>(o);
                                      r->userInterfaceStyle_ = static_cast<ui::UserInterfaceStyle>(s);
                                      r->statusBarState_ = c.decodeInt64ForKey("statusBarState");
                                      return c.hasError() ? nullptr : r;
                                    }};

const ClassRegistration kErrorReg{kPVLaunchImageErrorClass, [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                    auto e = std::make_shared<PVLaunchImageError>();
                                    // User info that is not a dictionary is replaced by an empty
                                    // one, so the error still keeps its domain and code.
                                    Value info = c.decodeValueOfClasses(propertyListClasses(), "userInfo");
                                    e->error_ =
                                        Error(c.decodeStringForKey("domain").value_or(""), c.decodeInt64ForKey("code"),
                                              info.dictionary() ? *info.dictionary() : Value::Dictionary{});
                                    e->fatal_ = c.decodeBoolForKey("fatal");
                                    return c.hasError() ? nullptr : e;
                                  }};

}  // namespace

std::shared_ptr<PVLaunchInterface> PVLaunchInterface::interfaceWithIdentifier(std::string identifier, std::string name,
                                                                              Kind kind) {
  auto i = std::make_shared<PVLaunchInterface>();
  i->identifier_ = std::move(identifier);
  i->name_ = std::move(name);
  i->kind_ = kind;
  return i;
}

void PVLaunchInterface::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeString(identifier_, "identifier");
  c.encodeString(name_, "name");
  c.encodeInt64(static_cast<int64_t>(kind_), "kind");
}

std::string PVLaunchInterface::description() const {
  return format("<PVLaunchInterface %s name=%s %s>", identifier_, name_,
                isStoryboard()      ? "storyboard"
                : isInterfaceFile() ? "interface file"
                                    : "unknown");
}

std::shared_ptr<PVLaunchInterface> PVApplicationLaunchCompatibilityInfo::launchInterfaceWithIdentifier(
    const std::string& identifier) const {
  // Searches in declaration order, so of two interfaces with the same identifier the first is
  // returned. The list is a public field, hence the test for null entries.
  for (auto& i : launchInterfaces_)
    if (i && i->identifier() == identifier) return i;
  return nullptr;
}

void PVApplicationLaunchCompatibilityInfo::encodeWithCoder(KeyedArchiver& c) const {
  // Left out when unset, so that decoding gives back nothing instead of an empty string.
  if (bundleIdentifier_) c.encodeString(*bundleIdentifier_, "bundleIdentifier");
  c.encodeString(bundlePath_, "bundlePath");
  c.encodeBool(launchesOpaque_, "launchesOpaque");
  Value::Array list;
  for (auto& i : launchInterfaces_) list.push_back(Value(i));
  c.encodeValue(Value(list), "launchInterfaces");
}

// The size is flattened into two keys and not checked here: a request with a width of 0 encodes,
// but decoding it returns null.
void PVLaunchStateRequest::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeString(launchInterfaceIdentifier_, "launchInterfaceIdentifier");
  c.encodeDouble(naturalSize_.width, "width");
  c.encodeDouble(naturalSize_.height, "height");
  c.encodeInt64(static_cast<int64_t>(interfaceOrientation_), "interfaceOrientation");
  c.encodeInt64(static_cast<int64_t>(userInterfaceStyle_), "userInterfaceStyle");
  c.encodeInt64(statusBarState_, "statusBarState");
}

std::shared_ptr<PVLaunchImageError> PVLaunchImageError::initWithDomain(std::string domain, int64_t code,
                                                                       Value::Dictionary userInfo, bool fatal) {
  auto e = std::make_shared<PVLaunchImageError>();
  e->error_ = Error(std::move(domain), code, std::move(userInfo));
  e->fatal_ = fatal;
  return e;
}

std::string PVLaunchImageError::localizedFailureReason() const {
  auto it = userInfo().find(kLocalizedFailureReasonKey);
  // A reason that is absent or not a string gives an empty text, so callers can print the result
  // without a test.
  return it != userInfo().end() && it->second.string() ? *it->second.string() : "";
}

// A fatal error with code 3 and the reason "no scene" reads "PVLaunchStoryboardErrorDomain 3
// (fatal): no scene" in that domain. Without a reason the text ends after the colon and space.
std::string PVLaunchImageError::succinctDescription() const {
  return format("%s %lld%s: %s", domain(), (long long)code(), fatal_ ? " (fatal)" : "", localizedFailureReason());
}

std::string PVLaunchImageError::description() const { return error_.description() + (fatal_ ? " fatal" : ""); }

void PVLaunchImageError::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeString(domain(), "domain");
  c.encodeInt64(code(), "code");
  c.encodeValue(Value(userInfo()), "userInfo");
  c.encodeBool(fatal_, "fatal");
}

// The archived info, request and error travel inside a message as plain data, so their own classes
// need not be admitted here.
ClassSet launchImageMessageClasses() { return propertyListClasses(); }

// Writes one debug line and changes nothing else; a null interface or info is printed as a
// placeholder.
void _PVPreparedLaunchInterfaceForCapture(uint32_t contextID, const std::shared_ptr<ui::Window>&,
                                          const std::shared_ptr<PVApplicationLaunchCompatibilityInfo>& info,
                                          const std::shared_ptr<PVLaunchStateRequest>&,
                                          const std::shared_ptr<PVLaunchInterface>& interface) {
  log().debug("prepared launch interface %{public}@ of %{public}s in context %u",
              interface ? interface->description() : "(none)",
              info && info->bundleIdentifier() ? *info->bundleIdentifier() : "(unknown)", contextID);
}

}  // namespace velmo
