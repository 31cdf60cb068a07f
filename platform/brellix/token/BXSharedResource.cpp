#include "brellix/token/BXSharedResource.h"

#include <algorithm>

#include "foundation/Dispatch.h"
#include "foundation/NeverDestroyed.h"

namespace velmo {

BXClock::~BXClock() = default;

namespace {

class SystemClock : public BXClock {
 public:
  SystemClock() : queue_(DispatchQueue::create("com.velmo.brellix.shared-resource-clock")) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void runAt(TimePoint deadline, std::function<void()> work) override {
    const auto delay = std::max(Duration::zero(), deadline - now());
    queue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), std::move(work));
  }

 private:
  DispatchQueuePtr queue_;
};

BXClock::Duration secondsToDuration(double seconds) {
  if (!(seconds > 0)) return BXClock::Duration::zero();
  return std::chrono::duration_cast<BXClock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<BXClock> BXClock::system() {
  // Never destroyed: work may still be queued on it while the process exits.
  static NeverDestroyed<std::shared_ptr<BXClock>> clock(std::make_shared<SystemClock>());
  return *clock;
}

// ---- manual clock ----

BXManualClock::BXManualClock() : now_(std::chrono::steady_clock::now()) {}

BXClock::TimePoint BXManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void BXManualClock::runAt(TimePoint deadline, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(Pending{deadline, nextOrder_++, std::move(work)});
}

void BXManualClock::advance(Duration by) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    target = now_;
  }
  // Work may schedule more work; run until nothing due is left.
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      auto due = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->deadline > target) continue;
        if (due == pending_.end() || it->deadline < due->deadline ||
            (it->deadline == due->deadline && it->order < due->order))
          due = it;
      }
      if (due == pending_.end()) return;
      work = std::move(due->work);
      pending_.erase(due);
    }
    work();
  }
}

void BXManualClock::advanceSeconds(double seconds) { advance(secondsToDuration(seconds)); }

size_t BXManualClock::pendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// ---- resources ----

BXSharedResource::BXSharedResource(std::shared_ptr<BXSharedResourceSlot> slot, std::shared_ptr<void> object)
    : slot_(std::move(slot)), object_(std::move(object)) {}

BXSharedResource::~BXSharedResource() {
  // Our reference must go before the slot may decide to drop the object.
  object_.reset();
  if (slot_) slot_->release();
}

BXSharedResourceSlot::BXSharedResourceSlot(std::string name, double idleTimeoutSeconds, CreateObject createObject,
                                           std::shared_ptr<BXClock> clock)
    : name_(std::move(name)),
      idleTimeout_(idleTimeoutSeconds),
      createObject_(std::move(createObject)),
      clock_(clock ? std::move(clock) : BXClock::system()) {}

BXSharedResourceSlot::~BXSharedResourceSlot() = default;

BXSharedResourceRef BXSharedResourceSlot::resourceWithError(Error* error) {
  std::shared_ptr<void> stale;  // destroyed after the lock is released
  std::unique_lock lock(mutex_);
  if (object_ && holders_ == 0 && clock_->now() - idleSince_ >= secondsToDuration(idleTimeout_)) {
    // The idle time-out passed but its timer has not run yet.
    stale = std::move(object_);
    object_.reset();
  }
  if (!object_) {
    Error made;
    std::shared_ptr<void> object = createObject_ ? createObject_(&made) : nullptr;
    if (!object) {
      if (made.domain().empty())
        made = Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                      "resource slot '" + name_ + "' made no object");
      setError(error, std::move(made));
      lock.unlock();
      return nullptr;
    }
    object_ = std::move(object);
  }
  ++holders_;
  auto resource = std::make_shared<BXSharedResource>(shared_from_this(), object_);
  lock.unlock();
  return resource;
}

void BXSharedResourceSlot::release() {
  std::unique_lock lock(mutex_);
  if (holders_ == 0) return;
  if (--holders_ != 0) return;
  idleSince_ = clock_->now();
  // One timer per idle period: a timer already armed re-arms itself for the
  // later idle start when it runs, so a busy slot does not wake the clock's
  // thread on every release.
  if (timerArmed_ && timerClock_ == clock_) return;
  armLocked(lock);
}

void BXSharedResourceSlot::armLocked(std::unique_lock<std::mutex>& lock) {
  timerArmed_ = true;
  timerClock_ = clock_;
  auto clock = clock_;
  const auto deadline = idleSince_ + secondsToDuration(idleTimeout_);
  const uint64_t arming = ++armings_;
  lock.unlock();
  std::weak_ptr<BXSharedResourceSlot> weak = weak_from_this();
  clock->runAt(deadline, [weak, arming] {
    if (auto slot = weak.lock()) slot->expire(arming);
  });
}

void BXSharedResourceSlot::expire(uint64_t arming) {
  std::shared_ptr<void> dropped;
  {
    std::unique_lock lock(mutex_);
    if (arming != armings_) return;  // superseded by a timer on another clock
    timerArmed_ = false;
    // Held again: the next release arms a timer for its own idle period.
    if (holders_ != 0 || !object_) return;
    if (clock_->now() - idleSince_ < secondsToDuration(idleTimeout_)) {
      // Released again since this timer was armed: wait out the new period.
      armLocked(lock);
      return;
    }
    dropped = std::move(object_);
    object_.reset();
  }
  dropped.reset();
}

bool BXSharedResourceSlot::hasObject() const {
  std::lock_guard lock(mutex_);
  return object_ != nullptr;
}

size_t BXSharedResourceSlot::holderCount() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

void BXSharedResourceSlot::setClock(std::shared_ptr<BXClock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : BXClock::system();
}

}  // namespace velmo
