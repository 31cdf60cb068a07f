// Key types, key algorithms and the parameters of key-exchange and
// decryption requests.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// Values of BXKeyAttribute::KeyType.
namespace BXKeyType {
inline constexpr const char* ECP256Random = "ecP256Random";
inline constexpr const char* ECP256RandomPKA = "ecP256RandomPKA";  // the PKA kind
inline constexpr const char* DorvaneAttestation = "dorvaneAttestation";
}  // namespace BXKeyType

// Algorithm identifiers.
namespace BXKeyAlgorithmID {
inline constexpr const char* ECDSASignatureDigestX962 = "ecdsa.signature.digest.x962";
inline constexpr const char* ECIESEncryptionStandardVariableIVX963SHA256AESGCM =
    "ecies.encryption.standard.variableiv.x963.sha256.aesgcm";
inline constexpr const char* ECIESEncryptionCofactorVariableIVX963SHA256AESGCM =
    "ecies.encryption.cofactor.variableiv.x963.sha256.aesgcm";
inline constexpr const char* ECDHKeyExchangeStandard = "ecdh.keyexchange.standard";
inline constexpr const char* ECDHKeyExchangeCofactor = "ecdh.keyexchange.cofactor";
}  // namespace BXKeyAlgorithmID

// The algorithm of a token request.
class BXKeyAlgorithm {
 public:
  explicit BXKeyAlgorithm(std::string id) : id_(std::move(id)) {}
  const std::string& algorithm() const { return id_; }
  bool isAlgorithm(std::string_view id) const { return id_ == id; }
  std::string description() const { return id_; }

 private:
  std::string id_;
};

// Keys of the parameters dictionary of key-exchange and decryption requests.
namespace BXKeyParameter {
inline constexpr const char* SharedInfo = "sharedInfo";                          // data
inline constexpr const char* SymmetricAAD = "symmetricAAD";                      // data
inline constexpr const char* SymmetricKeySizeInBits = "symmetricKeySizeInBits";  // integer
inline constexpr const char* RecryptCertificate = "recryptCertificate";          // data, DER certificate
inline constexpr const char* RecryptParameters = "recryptParameters";            // dictionary of the keys above
}  // namespace BXKeyParameter

}  // namespace velmo
