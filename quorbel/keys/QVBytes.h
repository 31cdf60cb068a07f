// Byte buffers of the driver that may hold secrets or key blobs: wiped
// whenever their storage is released.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/SecureBytes.h"

namespace velmo::quorbel {

using QVBytes = SecureBytes;
using ByteView = std::span<const uint8_t>;

inline QVBytes toQVBytes(ByteView b) { return QVBytes(b.begin(), b.end()); }

}  // namespace velmo::quorbel
