// The parameters of one key-store call: a key-store parameters record with
// its DER encoding cached until the next change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "keys/QVBytes.h"
#include "vkslib/vks_params.h"

namespace velmo::quorbel {

class QVParameters {
 public:
  // Empty record, or one loaded from an encoded dictionary.
  static std::shared_ptr<QVParameters> init();
  static std::shared_ptr<QVParameters> initWithParameters(std::optional<ByteView> data);
  ~QVParameters();
  QVParameters(const QVParameters&) = delete;
  QVParameters& operator=(const QVParameters&) = delete;

  // Key ids are those of vks_params.h. The library's return code is not looked at.
  void setData(ByteView data, int keyID);
  void setNumber(int64_t number, int keyID);

  // The DER encoding, made on first use after a change. An encoding failure
  // (an empty record, no memory) is an internal-consistency failure: no
  // driver path encodes a record without an entry.
  const QVBytes& data();
  const uint8_t* bytes() { return data().data(); }
  size_t length() { return data().size(); }

  std::string description();

  explicit QVParameters(vks_params_t params) : params_(params) {}

 private:
  vks_params_t params_ = nullptr;
  std::optional<QVBytes> encoded_;
};

using QVParametersRef = std::shared_ptr<QVParameters>;

}  // namespace velmo::quorbel
