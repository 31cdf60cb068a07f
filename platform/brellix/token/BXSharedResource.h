// Shared resource slots: one object shared by every holder of a resource
// of the slot, kept for an idle time-out after the last holder let go.
//
//   auto slot = std::make_shared<BXSharedResourceSlot>("per-request thing", 3.0,
//       [](Error* error) -> std::shared_ptr<void> { return makeThing(error); });
//   auto resource = slot->resourceWithError(&error);   // makes the object on first demand
//   auto thing = resource->objectAs<Thing>();
//   resource.reset();                                   // the slot keeps the object 3 s
//
// While any resource of the slot is held, all holders share one object.
// When the last resource is released the slot keeps the object for the idle
// time-out and then drops it (on the clock's thread); a resource taken
// within the time-out gets the same object back. The object is always
// destroyed outside the slot's lock.
//
// Time comes from a BXClock, so tests can run the idle time-out with a
// manual clock instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Error.h"

namespace velmo {

class BXClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~BXClock();
  virtual TimePoint now() const = 0;
  // Runs work once, when the clock has reached deadline (on a thread of the
  // clock's choosing).
  virtual void runAt(TimePoint deadline, std::function<void()> work) = 0;
  // The steady clock, with work run from a serial dispatch queue.
  static std::shared_ptr<BXClock> system();
};

// A clock that moves only when told to. advance() runs, on the calling
// thread, the work whose deadline has been reached, in deadline order.
class BXManualClock : public BXClock {
 public:
  BXManualClock();
  TimePoint now() const override;
  void runAt(TimePoint deadline, std::function<void()> work) override;
  void advance(Duration by);
  void advanceSeconds(double seconds);
  size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  uint64_t nextOrder_ = 0;
  struct Pending {
    TimePoint deadline;
    uint64_t order;
    std::function<void()> work;
  };
  std::vector<Pending> pending_;
};

class BXSharedResourceSlot;

// One holder's claim on the slot's object; releasing it (destroying the
// last reference) releases the claim.
class BXSharedResource {
 public:
  ~BXSharedResource();
  BXSharedResource(const BXSharedResource&) = delete;
  BXSharedResource& operator=(const BXSharedResource&) = delete;

  const std::shared_ptr<void>& object() const { return object_; }
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::static_pointer_cast<T>(object_);
  }

  BXSharedResource(std::shared_ptr<BXSharedResourceSlot> slot, std::shared_ptr<void> object);

 private:
  std::shared_ptr<BXSharedResourceSlot> slot_;
  std::shared_ptr<void> object_;
};

using BXSharedResourceRef = std::shared_ptr<BXSharedResource>;

class BXSharedResourceSlot : public std::enable_shared_from_this<BXSharedResourceSlot> {
 public:
  // Makes the object; nothing with *error set on failure.
  using CreateObject = std::function<std::shared_ptr<void>(Error* error)>;

  // clock empty: BXClock::system().
  BXSharedResourceSlot(std::string name, double idleTimeoutSeconds, CreateObject createObject,
                       std::shared_ptr<BXClock> clock = {});
  ~BXSharedResourceSlot();

  const std::string& name() const { return name_; }
  double idleTimeout() const { return idleTimeout_; }

  // A claim on the shared object, made now when the slot holds none; on a
  // failure of the create-object block, nothing with that block's error.
  BXSharedResourceRef resourceWithError(Error* error);

  // For tests: whether the slot holds an object, and how many claims exist.
  bool hasObject() const;
  size_t holderCount() const;
  // Replaces the clock (tests). Takes effect for later releases.
  void setClock(std::shared_ptr<BXClock> clock);

 private:
  friend class BXSharedResource;
  void release();
  void armLocked(std::unique_lock<std::mutex>& lock);
  void expire(uint64_t arming);

  std::string name_;
  double idleTimeout_;
  CreateObject createObject_;
  mutable std::mutex mutex_;
  std::shared_ptr<BXClock> clock_;
  std::shared_ptr<void> object_;
  size_t holders_ = 0;
  BXClock::TimePoint idleSince_{};
  bool timerArmed_ = false;
  uint64_t armings_ = 0;                 // identifies the live timer
  std::shared_ptr<BXClock> timerClock_;  // the clock it was armed on
};

}  // namespace velmo
