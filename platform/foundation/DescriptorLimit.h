// A daemon serves many peers: it runs with as many descriptors as the system
// lets it have.
#pragma once

#include <cstddef>

namespace velmo {

// Raises the soft limit on open descriptors to the hard limit. Returns the
// limit now in force.
size_t raiseDescriptorLimit();

}  // namespace velmo
