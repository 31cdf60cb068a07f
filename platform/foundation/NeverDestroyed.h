// A process-wide object that is built once and never destroyed:
//
//   Registry& registry() {
//     static NeverDestroyed<Registry> r;
//     return *r;
//   }
//
// As a function-local static it is built on first use, once, even when
// threads race to it. Its destructor never runs, so code that runs while the
// process exits (other statics' destructors, threads still at work, atexit
// handlers) never finds it torn down.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace velmo {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace detail {
struct WithDestructor {
  ~WithDestructor();
};
}  // namespace detail
// Nothing is registered to run at exit, whatever T is.
static_assert(std::is_trivially_destructible_v<NeverDestroyed<detail::WithDestructor>>);

}  // namespace velmo
