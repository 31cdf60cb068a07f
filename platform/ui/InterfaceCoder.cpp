/*
 * Walks a JSON tree and builds the objects it describes. Each coder looks at one node;
 * decodeObjectNode makes a child coder for a nested node and hands it to the class's init method,
 * which calls back into the decode methods for its fields and so drives the recursion. All coders
 * of one run share a Context, which holds the ids seen so far and the object count. Absent fields
 * give a default or nothing, while present but malformed ones end the run through fail.
 */
#include "ui/InterfaceCoder.h"

#include <cmath>

#include "foundation/Format.h"
#include "ui/Bundle.h"
#include "ui/Exception.h"

namespace velmo::ui {

// The node is kept by reference, so the JSON must outlive the coder.
InterfaceCoder::InterfaceCoder(std::shared_ptr<Context> context, const nlohmann::json& node, int depth)
    : context_(std::move(context)), node_(node), depth_(depth) {}

// Always throws, and the decode methods depend on it: they use the value right after a failed
// check without returning first.
void InterfaceCoder::fail(const std::string& why) const {
  Exception::raise(kInterfaceFileException, format("interface file \"%s\": %s", context_->fileName, why));
}

bool InterfaceCoder::containsValueForKey(const std::string& key) const {
  return node_.is_object() && node_.contains(key);
}

// For {"key": "ok", "value": "OK"} the fallback is "OK"; with no "value", or an empty one, it is
// the key "ok" itself. Without a bundle the fallback is returned directly.
std::optional<std::string> InterfaceCoder::decodeStringForKey(const std::string& key) {
  if (!containsValueForKey(key)) return std::nullopt;
  const auto& v = node_.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("key") && v.at("key").is_string()) {
    std::string table = "Localizable", fallback;
    if (v.contains("table")) {
      if (!v.at("table").is_string()) fail("\"" + key + ".table\" is not a string");
      table = v.at("table").get<std::string>();
    }
    if (v.contains("value")) {
      if (!v.at("value").is_string()) fail("\"" + key + ".value\" is not a string");
      fallback = v.at("value").get<std::string>();
    }
    std::string k = v.at("key").get<std::string>();
    if (!bundle()) return fallback.empty() ? k : fallback;
    return bundle()->localizedStringForKey(k, fallback.empty() ? k : fallback, table);
  }
  fail("\"" + key + "\" is not a string");
}

double InterfaceCoder::decodeDoubleForKey(const std::string& key, double absent) {
  if (!containsValueForKey(key)) return absent;
  const auto& v = node_.at(key);
  if (!v.is_number()) fail("\"" + key + "\" is not a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) fail("\"" + key + "\" is not finite");
  return d;
}

int64_t InterfaceCoder::decodeInt64ForKey(const std::string& key, int64_t absent) {
  if (!containsValueForKey(key)) return absent;
  const auto& v = node_.at(key);
  // Tests how the number was written, so 3 passes and 3.0 fails.
  if (!v.is_number_integer()) fail("\"" + key + "\" is not an integer");
  return v.get<int64_t>();
}

bool InterfaceCoder::decodeBoolForKey(const std::string& key, bool absent) {
  if (!containsValueForKey(key)) return absent;
  const auto& v = node_.at(key);
  if (!v.is_boolean()) fail("\"" + key + "\" is not a boolean");
  return v.get<bool>();
}

std::optional<Rect> InterfaceCoder::decodeRectForKey(const std::string& key) {
  if (!containsValueForKey(key)) return std::nullopt;
  const auto& v = node_.at(key);
  if (!v.is_array() || v.size() != 4) fail("\"" + key + "\" is not [x, y, width, height]");
  double p[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) fail("\"" + key + "\" is not [x, y, width, height]");
    p[i] = v[i].get<double>();
    if (!std::isfinite(p[i])) fail("\"" + key + "\" is not finite");
  }
  // Zero width or height is allowed.
  if (p[2] < 0 || p[3] < 0) fail("\"" + key + "\" has a negative size");
  return Rect(p[0], p[1], p[2], p[3]);
}

std::optional<Color> InterfaceCoder::decodeColorForKey(const std::string& key) {
  if (!containsValueForKey(key)) return std::nullopt;
  const auto& v = node_.at(key);
  if (!v.is_string()) fail("\"" + key + "\" is not a colour");
  auto c = Color::fromString(v.get<std::string>());
  if (!c) fail("\"" + key + "\" is not a colour: " + v.get<std::string>());
  return c;
}

ObjectPtr InterfaceCoder::decodeObjectForKey(const std::string& key) {
  // An explicit null reads the same as a missing key.
  if (!containsValueForKey(key) || node_.at(key).is_null()) return nullptr;
  return decodeObjectNode(node_.at(key));
}

std::vector<ObjectPtr> InterfaceCoder::decodeArrayOfObjectsForKey(const std::string& key) {
  std::vector<ObjectPtr> out;
  if (!containsValueForKey(key)) return out;
  const auto& v = node_.at(key);
  if (!v.is_array()) fail("\"" + key + "\" is not an array");
  for (const auto& n : v) out.push_back(decodeObjectNode(n));
  return out;
}

// Builds the object for one node, or finds it for a "ref" node. The outermost objects are decoded
// by a coder of depth 0, so 64 nested levels pass and the 65th fails.
ObjectPtr InterfaceCoder::decodeObjectNode(const nlohmann::json& n) {
  if (depth_ + 1 > kMaxInterfaceDepth) fail("objects nest too deep");
  if (!n.is_object()) fail("an object is not a JSON object");
  // References resolve against ids recorded so far, so the target must come earlier in decoding
  // order. This returns before the count below, so references do not use up the object limit.
  if (n.contains("ref")) {
    if (!n.at("ref").is_string()) fail("\"ref\" is not a string");
    auto it = context_->objectsById.find(n.at("ref").get<std::string>());
    if (it == context_->objectsById.end()) fail("unknown reference \"" + n.at("ref").get<std::string>() + "\"");
    return it->second;
  }
  if (++context_->objectCount > kMaxInterfaceObjects) fail("too many objects");
  if (!n.contains("class") || !n.at("class").is_string()) fail("an object has no class");
  std::string cls = n.at("class").get<std::string>();
  auto init = ClassTable::method(cls, kInitWithCoder);
  auto self = ClassTable::allocate(cls);
  if (!self || !init) fail("unknown class \"" + cls + "\"");
  std::string id;
  if (n.contains("id")) {
    if (!n.at("id").is_string()) fail("\"id\" is not a string");
    id = n.at("id").get<std::string>();
    if (context_->objectsById.count(id)) fail("duplicate id \"" + id + "\"");
    // Recorded before init runs, so that descendants can refer to this object while it is still
    // being decoded.
    context_->objectsById[id] = self;
  }
  InterfaceCoder child(context_, n, depth_ + 1);
  ObjectPtr result = init(self, child);
  if (!result) fail("class \"" + cls + "\" did not decode");
  // The init method may return a different object from the allocated one; later references must
  // get that one. Descendants that referred to this id during init hold the allocated object.
  if (!id.empty()) context_->objectsById[id] = result;
  if (n.contains("keyValues")) {
    const auto& kv = n.at("keyValues");
    if (!kv.is_object()) fail("\"keyValues\" is not an object");
    // Set last, on the object init returned. The raw JSON value is passed on, so conversion is up
    // to setValueForKey.
    for (auto it = kv.begin(); it != kv.end(); ++it) result->setValueForKey(it.value(), it.key());
  }
  return result;
}

}  // namespace velmo::ui
