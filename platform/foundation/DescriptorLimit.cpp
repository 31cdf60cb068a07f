#include "foundation/DescriptorLimit.h"

#include <sys/resource.h>

namespace velmo {

size_t raiseDescriptorLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(lim.rlim_cur);
}

}  // namespace velmo
