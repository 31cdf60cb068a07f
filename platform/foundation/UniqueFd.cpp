/*
 * Closes replaced descriptors in reset(), which move assignment also goes through.
 */
#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace velmo {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

UniqueFd UniqueFd::duplicate(int fd) {
  if (fd < 0) return UniqueFd();
  // A failed fcntl returns -1, which makes the result empty.
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace velmo
