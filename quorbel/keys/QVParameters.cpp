#include "keys/QVParameters.h"

#include <cstdlib>

#include "foundation/Consistency.h"
#include "foundation/Format.h"
#include "keys/QVLog.h"

namespace velmo::quorbel {

const Log& qvkeyLog() {
  static const Log log("com.velmo.Brellix", "qvkey");
  return log;
}

std::shared_ptr<QVParameters> QVParameters::init() { return initWithParameters(std::nullopt); }

std::shared_ptr<QVParameters> QVParameters::initWithParameters(std::optional<ByteView> data) {
  vks_params_t p = data ? vks_params_new(data->data(), data->size()) : vks_params_new(nullptr, 0);
  if (p == nullptr) return nullptr;
  return std::make_shared<QVParameters>(p);
}

QVParameters::~QVParameters() {
  if (params_ != nullptr) vks_params_release(&params_);
}

void QVParameters::setData(ByteView data, int keyID) {
  // A non-null pointer even for empty data, so the key is stored, not removed.
  static const uint8_t kEmpty = 0;
  (void)vks_params_put_bytes(params_, keyID, data.empty() ? &kEmpty : data.data(), data.size());
  encoded_.reset();
}

void QVParameters::setNumber(int64_t number, int keyID) {
  (void)vks_params_put_integer(params_, keyID, &number);
  encoded_.reset();
}

const QVBytes& QVParameters::data() {
  if (encoded_) return *encoded_;
  uint8_t* out = nullptr;
  size_t len = 0;
  const int e = vks_params_encode(params_, &out, &len);
  if (e != 0) {
    qvkeyLog().error("failed to get DER-encoded vks_params_t (err=%d)", e);
    internalConsistencyFailure("QVParameters", "data", "failed to get DER-encoded vks_params_t (err=%d)", e);
  }
  encoded_.emplace(out, out + len);
  vks_free_wiped(out, len);
  return *encoded_;
}

std::string QVParameters::description() {
  const QVBytes& d = data();
  return Value(Value::Bytes(d.begin(), d.end())).description();
}

}  // namespace velmo::quorbel
