// An owned file descriptor: the one type every layer uses for a descriptor
// it must close.
#pragma once

namespace velmo {

// Closed exactly once: on destruction, on reset() to another descriptor, or
// on being assigned over. Moving hands ownership on and leaves the source
// empty (-1); release() hands it to the caller.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (unless it is `fd` itself) and holds `fd`.
  void reset(int fd = -1);
  // A close-on-exec duplicate; invalid on failure.
  static UniqueFd duplicate(int fd);

 private:
  int fd_ = -1;
};

}  // namespace velmo
