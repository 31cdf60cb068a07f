#include "brellix/smartcard/BXSmartCardATR.h"
#include "foundation/Hex.h"

#include <algorithm>

namespace velmo {

std::string BXHexString(const Value::Bytes& bytes) { return hexString(bytes); }

std::shared_ptr<BXSmartCardATR> BXSmartCardATR::initWithBytes(const Value::Bytes& bytes) {
  if (bytes.size() < 2 || bytes.size() > 33) return nullptr;
  if (bytes[0] != 0x3B && bytes[0] != 0x3F) return nullptr;
  auto atr = std::make_shared<BXSmartCardATR>();
  size_t pos = 1;
  uint8_t y = bytes[pos] >> 4;  // which of TAi..TDi follow
  const size_t historicalCount = bytes[pos] & 0x0F;
  ++pos;
  bool needsTCK = false;
  while (true) {
    int present = __builtin_popcount(y);
    if (pos + size_t(present) > bytes.size()) return nullptr;
    pos += size_t(present) - ((y & 0x8) ? 1 : 0);  // TAi, TBi, TCi
    if (!(y & 0x8)) break;
    uint8_t td = bytes[pos++];
    int protocol = td & 0x0F;
    if (protocol != 0) needsTCK = true;
    if (std::find(atr->protocols_.begin(), atr->protocols_.end(), protocol) == atr->protocols_.end())
      atr->protocols_.push_back(protocol);
    y = td >> 4;
  }
  if (pos + historicalCount > bytes.size()) return nullptr;
  atr->historical_.assign(bytes.begin() + long(pos), bytes.begin() + long(pos + historicalCount));
  pos += historicalCount;
  if (needsTCK) {
    if (pos + 1 != bytes.size()) return nullptr;
    uint8_t check = 0;
    for (size_t i = 1; i < bytes.size(); ++i) check ^= bytes[i];  // T0 .. TCK xor to 0
    if (check != 0) return nullptr;
  } else if (pos != bytes.size()) {
    return nullptr;
  }
  if (atr->protocols_.empty()) atr->protocols_.push_back(0);
  std::sort(atr->protocols_.begin(), atr->protocols_.end());
  atr->bytes_ = bytes;
  return atr;
}

std::string BXSmartCardATR::description() const {
  std::string p;
  for (int t : protocols_) {
    if (!p.empty()) p += ",";
    p += "T=" + std::to_string(t);
  }
  return "<BXSmartCardATR protocols: " + p + " historical: " + BXHexString(historical_) + ">";
}

}  // namespace velmo
