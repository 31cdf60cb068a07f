// The answer-to-reset record of a smart card: the bytes a card sends when it
// is powered up, with the interface bytes and historical bytes read from
// them (TS, T0, TAi/TBi/TCi/TDi, historical bytes, TCK).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace velmo {

class BXSmartCardATR {
 public:
  // Nothing for bytes that are not a well-formed answer to reset: TS other
  // than 0x3B/0x3F, more than 33 bytes, interface or historical bytes
  // missing, bytes after the record, or a TCK that does not check out.
  static std::shared_ptr<BXSmartCardATR> initWithBytes(const Value::Bytes& bytes);

  const Value::Bytes& bytes() const { return bytes_; }
  const Value::Bytes& historicalBytes() const { return historical_; }
  // The protocols the card offers (T=0 when none is indicated), ascending.
  const std::vector<int>& protocols() const { return protocols_; }
  // "<BXSmartCardATR protocols: T=0,T=1 historical: 8031...>"
  std::string description() const;

 private:
  Value::Bytes bytes_;
  Value::Bytes historical_;
  std::vector<int> protocols_;
};

// Lower-case hexadecimal text of bytes, two digits per byte.
std::string BXHexString(const Value::Bytes& bytes);

}  // namespace velmo
