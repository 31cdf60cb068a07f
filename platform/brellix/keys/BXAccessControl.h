// Access-control objects of keys: a protection class and constraints.
//
// Constraints map an operation name ("osgn", "ock", "oa", ...) to what the
// operation needs: true (always allowed), false (never) or a policy (any
// other property list, judged by the key store).
//
// Serialised form (data): the DER dictionary {"acl": constraints, "prot":
// protection}, each entry only when set, as BXBERTLVRecord encodes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace velmo {

class BXAccessControl {
 public:
  // An access control with no protection and no constraints.
  static std::shared_ptr<BXAccessControl> create();
  // With a protection; nothing (and an error) for an unknown protection.
  static std::shared_ptr<BXAccessControl> createWithProtection(const Value& protection, Error* error);
  // From the serialised form; nothing (and an error) for data that is not
  // one, including an unknown protection or constraints that are not a dictionary.
  static std::shared_ptr<BXAccessControl> createWithData(std::span<const uint8_t> data, Error* error);

  // Sets the protection. Fails, leaving the object unchanged, unless the
  // value is a string naming one of the protection classes.
  bool setProtection(const Value& protection, Error* error);
  // The protection, or null when none is set.
  Value protection() const;

  // Constraints must have a DER form (BXBERTLVRecord); others are refused
  // and the object keeps its earlier constraints.
  bool setConstraints(const Value::Dictionary& constraints, Error* error);
  const Value::Dictionary& constraints() const { return constraints_; }
  bool hasConstraints() const { return !constraints_.empty(); }
  // A null constraint removes the operation's entry.
  bool setConstraint(const std::string& operation, const Value& constraint, Error* error);
  // Null when the operation has no constraint.
  Value constraint(const std::string& operation) const;

  // The serialised form (see above).
  Value::Bytes data() const;

  std::string description() const;

 private:
  std::optional<std::string> protection_;
  Value::Dictionary constraints_;
};

using BXAccessControlRef = std::shared_ptr<BXAccessControl>;

}  // namespace velmo
