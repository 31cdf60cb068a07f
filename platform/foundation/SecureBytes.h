// Memory that may hold secrets (keys, credentials, commands, serialised
// records) is wiped before it goes back to the heap, with a wipe the
// compiler cannot remove (OPENSSL_cleanse). One allocator and one byte
// buffer for the whole system: every layer's secret bytes are these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmo {

// Overwrites n bytes at p. Null or zero is allowed.
void secureWipe(void* p, std::size_t n) noexcept;

// Wipes the elements a contiguous container holds (a vector, a string): for
// buffers of the plain kind that held a secret on its way through.
template <class Container>
void secureWipe(Container& c) noexcept {
  secureWipe(c.data(), c.size() * sizeof(*c.data()));
}

// Wipes n bytes at p, then frees p (a malloc'd buffer). Null is allowed.
void secureFree(void* p, std::size_t n) noexcept;

// Wipes every block before releasing it: on destruction, and on each
// reallocation a container makes when it grows or shrinks to fit, so no copy
// of the contents is left behind in freed memory.
template <class T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <class U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

inline SecureBytes toSecureBytes(std::span<const std::uint8_t> bytes) {
  return SecureBytes(bytes.begin(), bytes.end());
}

}  // namespace velmo
