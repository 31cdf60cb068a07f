// Authentication contexts: a client's proof of authentication that goes
// with its token requests. What crosses to the token is the context's
// externalised form: the external form of a credential-manager context of
// the kernel (16 bytes), which the token hands on to the key store. A
// context may have no externalised form (it could not be exported); a
// token that needs one then refuses the request.
//
// In archives the context is an object of class "BXAuthenticationContext"
// with the optional data field "externalizedContext". The form is a
// credential: it is wiped when the object goes away and never printed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "foundation/Value.h"

namespace velmo {

class BXAuthenticationContext final : public Codable {
 public:
  static constexpr const char* kClassName = "BXAuthenticationContext";

  // A context without externalised form.
  BXAuthenticationContext() = default;
  static std::shared_ptr<BXAuthenticationContext> initWithExternalizedContext(std::span<const uint8_t> form);
  ~BXAuthenticationContext() override;

  // The externalised form, or nothing.
  const std::optional<Value::Bytes>& externalizedContext() const { return externalized_; }

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const Codable& other) const override;
  // Never shows the form.
  std::string description() const override;

  // Registers the class with the archiver (idempotent).
  static void registerClass();

 private:
  std::optional<Value::Bytes> externalized_;
};

using BXAuthenticationContextRef = std::shared_ptr<BXAuthenticationContext>;

}  // namespace velmo
