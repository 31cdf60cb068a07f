/*
 * Builds errors, renders them as text and carries them through archives. An Error is a plain
 * value; toValue() wraps a copy in ErrorObject, a Codable, so that it can sit inside a Value, and
 * fromValue() takes it out again. The registration at namespace scope ties the class name to a
 * decoder that reads back the keys encodeWithCoder() writes, so the two must change together.
 */
#include "foundation/Error.h"

#include <cstring>

#include "foundation/Archiver.h"

namespace velmo {

Error::Error(std::string domain, int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string domain, int64_t code, std::string description) {
  return Error(std::move(domain), code, Value::Dictionary{{kLocalizedDescriptionKey, Value(std::move(description))}});
}

Error Error::posix(int err, const std::string& what) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return withDescription(kPOSIXErrorDomain, err, what + ": " + msg);
}

std::string Error::localizedDescription() const {
  auto it = userInfo_.find(kLocalizedDescriptionKey);
  // An entry that is present but not a string counts as absent and falls through to the generic
  // text.
  if (it != userInfo_.end())
    if (auto s = it->second.string()) return *s;
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
  std::string s = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
  auto it = userInfo_.find(kLocalizedDescriptionKey);
  if (it != userInfo_.end() && it->second.string()) s += " \"" + *it->second.string() + "\"";
  if (!userInfo_.empty()) s += " UserInfo=" + Value(userInfo_).description();
  return s;
}

bool operator==(const Error& a, const Error& b) {
  // User info takes part, so equal domain and code with different descriptions still compare
  // unequal.
  return a.domain_ == b.domain_ && a.code_ == b.code_ && Value(a.userInfo_) == Value(b.userInfo_);
}

namespace {

// The archivable form of an Error.
class ErrorObject final : public Codable {
 public:
  explicit ErrorObject(Error e) : error(std::move(e)) {}
  std::string className() const override { return kErrorClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeString(error.domain(), "domain");
    coder.encodeInt64(error.code(), "code");
    coder.encodeValue(Value(error.userInfo()), "userInfo");
  }
  bool isEqual(const Codable& other) const override {
    // The cast yields null for an object of another class, which then compares unequal.
    auto o = dynamic_cast<const ErrorObject*>(&other);
    return o && o->error == error;
  }
  std::string description() const override { return error.description(); }
  Error error;
};

// User info holds property lists and nested errors.
const ClassSet& userInfoClasses() {
  // Built once on first use and never deleted, so the reference stays valid even during static
  // destruction. Adding the error class itself lets an underlying error nest inside user info.
  static const ClassSet* s = [] {
    auto* c = new ClassSet(propertyListClasses());
    c->insert(kErrorClassName);
    return c;
  }();
  return *s;
}

const ClassRegistration kErrorRegistration{kErrorClassName, [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                             auto domain = c.decodeStringForKey("domain");
                                             // The domain is required: without it no object is
                                             // made.
                                             if (!domain) return nullptr;
                                             int64_t code = c.decodeInt64ForKey("code");
                                             Value info = c.decodeValueOfClasses(userInfoClasses(), "userInfo");
                                             // One check after the reads: an error recorded by the
                                             // coder rejects the whole object, not just one field.
                                             if (c.hasError()) return nullptr;
                                             Value::Dictionary d;
                                             // User info that is not a dictionary leaves d empty
                                             // instead of failing the decode.
                                             if (auto p = info.dictionary()) d = *p;
                                             return std::make_shared<ErrorObject>(Error(*domain, code, std::move(d)));
                                           }};

}  // namespace

Value Error::toValue() const { return Value(std::static_pointer_cast<Codable>(std::make_shared<ErrorObject>(*this))); }

std::optional<Error> Error::fromValue(const Value& v) {
  if (auto o = v.objectAs<ErrorObject>()) return o->error;
  return std::nullopt;
}

}  // namespace velmo
