// A token's identity: the class ID of the driver extension's token class and
// an instance ID chosen by the driver.
//
// Text form: "<classID>:<instanceID>".
//   - classID is not empty and holds no ':' and no control character;
//   - instanceID is everything after the first ':'; it may be empty ("com.x:")
//     and may itself hold ':' characters, but no control character.
// Parsing the text form of a token ID gives an equal token ID. A string
// without ':' or with an empty class ID is not a token ID.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace velmo {

class KeyedArchiver;
class KeyedUnarchiver;

class BXTokenID final : public Codable {
 public:
  static constexpr const char* kClassName = "BXTokenID";

  // Nothing when either part is invalid (see the text form above).
  static std::shared_ptr<BXTokenID> initWithClassID(std::string_view classID, std::string_view instanceID);
  // Parses the text form; nothing for an invalid string.
  static std::shared_ptr<BXTokenID> initWithTokenID(std::string_view text);

  static bool isValidClassID(std::string_view classID);
  static bool isValidInstanceID(std::string_view instanceID);

  const std::string& classID() const { return classID_; }
  const std::string& instanceID() const { return instanceID_; }
  std::string stringRepresentation() const;

  // Codable
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const Codable& other) const override;
  std::string description() const override { return stringRepresentation(); }

  // Registers the class with the archiver's class registry (idempotent).
  static void registerClass();

  friend bool operator==(const BXTokenID& a, const BXTokenID& b) {
    return a.classID_ == b.classID_ && a.instanceID_ == b.instanceID_;
  }

  BXTokenID(std::string classID, std::string instanceID)
      : classID_(std::move(classID)), instanceID_(std::move(instanceID)) {}

 private:
  std::string classID_;
  std::string instanceID_;
};

using BXTokenIDRef = std::shared_ptr<const BXTokenID>;

// Hash and equality by value, for token IDs held by pointer as map keys.
struct BXTokenIDHash {
  size_t operator()(const BXTokenIDRef& id) const noexcept;
};
struct BXTokenIDEqual {
  bool operator()(const BXTokenIDRef& a, const BXTokenIDRef& b) const noexcept {
    if (!a || !b) return a == b;
    return *a == *b;
  }
};

}  // namespace velmo

template <>
struct std::hash<velmo::BXTokenID> {
  size_t operator()(const velmo::BXTokenID& id) const noexcept;
};
