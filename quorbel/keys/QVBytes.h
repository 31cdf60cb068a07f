// Byte buffers of the driver that may hold secrets or key blobs: wiped
// (OPENSSL_cleanse) whenever their storage is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmo::quorbel {

void QVWipe(void* p, std::size_t n) noexcept;

template <class T>
struct QVWipingAllocator {
  using value_type = T;
  QVWipingAllocator() noexcept = default;
  template <class U>
  QVWipingAllocator(const QVWipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    QVWipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const QVWipingAllocator<U>&) const noexcept {
    return true;
  }
};

using QVBytes = std::vector<uint8_t, QVWipingAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;

inline QVBytes toQVBytes(ByteView b) { return QVBytes(b.begin(), b.end()); }

}  // namespace velmo::quorbel
