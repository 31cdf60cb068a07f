// Running an item of an idle serial queue on the calling thread, for layers
// that would otherwise hop through the pool only to find the queue free.
#pragma once

#include "foundation/Dispatch.h"

namespace velmo::dispatch {

// Takes a serial queue (not the main queue) that has nothing queued and
// nothing running; false when it is busy.
bool tryAcquire(DispatchQueue& queue);

// After tryAcquire(): runs work on this thread as the queue's item, then lets
// the queue go (to the pool, when items came in meanwhile).
void runAcquired(DispatchQueue& queue, const Work& work);

}  // namespace velmo::dispatch
