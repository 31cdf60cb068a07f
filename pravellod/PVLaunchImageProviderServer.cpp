/*
 * Admits clients, decodes their messages and has the images rendered on the main thread. Each
 * admitted client has one record in a mutex-guarded map, and that record keeps the client's window
 * wrapper between requests, so the first request builds a window and later ones update it. The
 * server queue posts work to the main queue and blocks on a semaphore until it is done; the map's
 * lock is never held during such a wait, since the posted work takes it. A main thread that
 * overruns the time limit, or a fatal rendering error, ends the process.
 */
#include "PVLaunchImageProviderServer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "foundation/Consistency.h"
#include "foundation/Dispatch.h"
#include "foundation/Format.h"
#include "PVLog.h"
#include "ui/LaunchImageProtocol.h"

namespace velmo::pravellod {

namespace {

std::once_flag gMainThreadOnce;
std::thread::id gMainThread;

// One hop to the main queue to learn its thread (bounded: a stuck main
// thread shows up in the request's own wait).
void RecordMainThread() {
  std::call_once(gMainThreadOnce, [] {
    // Shared with the posted block, which may still run after the wait has timed out. A timed-out
    // attempt is not repeated, because call_once counts it as done.
    auto done = std::make_shared<DispatchSemaphore>(0);
    DispatchQueue::main()->async([done] {
      gMainThread = std::this_thread::get_id();
      done->signal();
    });
    MainLoop::wakeUp();
    done->waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(kPVMainThreadTimeout));
  });
}

std::string bundleName(const std::shared_ptr<PVApplicationLaunchCompatibilityInfo>& info) {
  return info && info->bundleIdentifier() ? *info->bundleIdentifier() : std::string("(null)");
}

// Ends the process with _Exit, which runs no destructors or exit handlers: the main thread is
// still busy and could be using what they would tear down. The logs are therefore flushed by hand
// first.
[[noreturn]] void stopAfterStuckMainThread(const std::string& what) {
  LogCommon().fault("the main thread did not finish %{public}@ within %d s; stopping", what,
                    int(kPVMainThreadTimeout.count()));
  flushLogs();
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

PVLaunchImageClientTransactionWork::PVLaunchImageClientTransactionWork()
    : transaction_(ProcessTransaction::begin("LaunchImageClient")) {}

std::shared_ptr<PVLaunchImageProviderServer> PVLaunchImageProviderServer::sharedInstance() {
  static auto server = std::make_shared<PVLaunchImageProviderServer>(PVApplicationLaunchImageServiceName);
  return server;
}

PVLaunchImageProviderServer::PVLaunchImageProviderServer(std::string serviceName)
    : DictionaryServer(std::move(serviceName)), memoryMonitor_(PVMemoryMonitor::create()) {}

PVLaunchImageProviderServer::~PVLaunchImageProviderServer() = default;

size_t PVLaunchImageProviderServer::clientCount() const {
  std::lock_guard<std::mutex> g(m_);
  return clientTransactionWorkMap_.size();
}

// Gives null for a client that was refused or is already removed. The returned pointer keeps the
// record alive after the lock is released, even if the map entry is erased meanwhile.
std::shared_ptr<PVLaunchImageClientTransactionWork> PVLaunchImageProviderServer::workFor(
    const ClientPtr& client) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = clientTransactionWorkMap_.find(client);
  return it == clientTransactionWorkMap_.end() ? nullptr : it->second;
}

void PVLaunchImageProviderServer::queue_clientAdded(const ClientPtr& client) {
  auto connection = client->connection();
  // Only entitled clients get a record; everything a refused one sends is dropped.
  if (!connection || !ipc::admit<PVLaunchImageProviderProtocol>(connection)) {
    if (connection) connection->invalidate();
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  clientTransactionWorkMap_[client] = std::make_shared<PVLaunchImageClientTransactionWork>();
}

void PVLaunchImageProviderServer::queue_handleMessage(const ipc::DictionaryMessagePtr& message,
                                                      const ClientPtr& client) {
  if (!workFor(client)) return;  // refused or gone
  const Value& type = (*message)[PVLaunchImageProviderMessageKeyMessageType];
  // A message without a type counts as a get-launch-image request. A type that is not an integer
  // becomes -1; a value matching neither branch is dropped without a reply.
  int64_t t = type.isNull() ? PVLaunchImageProviderMessageTypeGetLaunchImage : type.integerValue().value_or(-1);
  if (t == PVLaunchImageProviderMessageTypePreheat)
    _handlePreheat(message, client);
  else if (t == PVLaunchImageProviderMessageTypeGetLaunchImage)
    _queue_handleGetLaunchImage(message, client);
}

void PVLaunchImageProviderServer::_handlePreheat(const ipc::DictionaryMessagePtr&, const ClientPtr&) {
  LogCommon().notice("Warming up.");
}

// The context ID is in each reply, PVInvalidContextId on failure. If the error cannot be archived,
// the reply still goes out without it, so the client is not left waiting.
void PVLaunchImageProviderServer::reply(const ipc::DictionaryMessagePtr& message, uint32_t contextID,
                                        const std::shared_ptr<PVLaunchImageError>& error) {
  Value::Dictionary r{{PVLaunchImageProviderMessageKeyContextID, Value(static_cast<int64_t>(contextID))}};
  if (error) {
    auto data = KeyedArchiver::archivedData(Value(error));
    if (data)
      r[PVLaunchImageProviderMessageKeyError] = Value(std::move(data.value()));
    else
      LogCommon().error("cannot archive the launch-image error: %{public}@", data.error());
  }
  message->sendReply(std::move(r));
}

void PVLaunchImageProviderServer::_queue_handleGetLaunchImage(const ipc::DictionaryMessagePtr& message,
                                                              const ClientPtr& client) {
  if (!serverQueue()->isCurrent())
    internalConsistencyFailure("PVLaunchImageProviderServer",
                               "_queue_handleGetLaunchImage:forClient:", "not on the server queue");
  // The info may nest a launch interface, so that class is admitted besides the property-list
  // classes; the request gets the property-list classes only.
  ClassSet infoClasses = propertyListClasses();
  infoClasses.insert(kPVLaunchInterfaceClass);
  auto infoResult = ipc::decodeObjectFromData<PVApplicationLaunchCompatibilityInfo>(
      (*message)[PVLaunchImageProviderMessageKeyCompatibilityInfo], kPVApplicationLaunchCompatibilityInfoClass,
      infoClasses);
  auto requestResult = ipc::decodeObjectFromData<PVLaunchStateRequest>(
      (*message)[PVLaunchImageProviderMessageKeyLaunchRequest], kPVLaunchStateRequestClass, propertyListClasses());
  std::shared_ptr<PVApplicationLaunchCompatibilityInfo> info = infoResult ? infoResult.value() : nullptr;
  std::shared_ptr<PVLaunchStateRequest> request = requestResult ? requestResult.value() : nullptr;
  LogCommon().notice("Running image request from %@ for %@", client->description(), bundleName(info));

  // Requests that cannot be rendered are answered here, without the main thread.
  std::shared_ptr<PVLaunchImageError> refusal;
  // The info is tested first because the second refusal reads the bundle identifier from it. The
  // size limit is inclusive: 8192 points pass, 8192.5 are refused with the same error as an
  // undecodable request.
  if (!info) {
    LogCommon().error("%@: undecodable compatibility info: %{public}@", client->description(), infoResult.error());
    refusal = PVLaunchImageErrorWithCode(
        kPVErrorNoBundle, std::nullopt,
        "The bundle object for (null) could not be constructed from the bundle path \"\".", false);
  } else if (!request || request->naturalSize().width > kPVMaxNaturalDimension ||
             request->naturalSize().height > kPVMaxNaturalDimension) {
    if (!request)
      LogCommon().error("%@: undecodable launch request: %{public}@", client->description(), requestResult.error());
    else
      LogCommon().error("%@: natural size over %g points refused", client->description(), kPVMaxNaturalDimension);
    refusal = PVLaunchImageErrorWithCode(kPVErrorNoSuchInterface, info->bundleIdentifier(), "No such interface found.",
                                         false);
  }
  if (refusal) {
    memoryMonitor_->recordMemoryForBundleID(info ? info->bundleIdentifier() : std::nullopt);
    return reply(message, PVInvalidContextId, refusal);
  }

  RecordMainThread();
  struct Shared {
    uint32_t contextID = PVInvalidContextId;
    std::shared_ptr<PVLaunchImageError> error;
    DispatchSemaphore done{0};
  };
  // Held by both sides through a shared pointer, as the block may still write here after the wait
  // has timed out. The block signals even when the server is gone, or the wait would last its full
  // 60 seconds.
  auto shared = std::make_shared<Shared>();
  std::weak_ptr<PVLaunchImageProviderServer> weak =
      std::static_pointer_cast<PVLaunchImageProviderServer>(shared_from_this());
  DispatchQueue::main()->async([weak, shared, client, request, info] {
    if (auto self = weak.lock())
      shared->contextID = self->_onMain_createLaunchWindowForClient(client, request, info, &shared->error);
    shared->done.signal();
  });
  MainLoop::wakeUp();
  if (!shared->done.waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(kPVMainThreadTimeout))) {
    // The client gets an answer before the process ends. The shared result is not read here, as
    // the block may still be writing it.
    reply(message, PVInvalidContextId, nullptr);
    stopAfterStuckMainThread("a launch image for " + bundleName(info));
  }
  memoryMonitor_->recordMemoryForBundleID(info->bundleIdentifier());
  reply(message, shared->contextID, shared->error);
  // Tested only after the reply, so the client learns the reason before the process ends. Other
  // errors leave the daemon running.
  if (shared->error && shared->error->isFatal()) {
    LogCommon().fault(
        "PVLaunchImageProviderServer encountered a fatal error with code: %ld during launch image generation for "
        "bundleID: %@",
        long(shared->error->code()), bundleName(info));
    flushLogs();
    std::_Exit(EXIT_FAILURE);
  }
}

uint32_t PVLaunchImageProviderServer::_onMain_createLaunchWindowForClient(
    const ClientPtr& client, const std::shared_ptr<PVLaunchStateRequest>& request,
    const std::shared_ptr<PVApplicationLaunchCompatibilityInfo>& info, std::shared_ptr<PVLaunchImageError>* error) {
  if (!isMainThread())
    internalConsistencyFailure("PVLaunchImageProviderServer",
                               "_onMain_createLaunchWindowForClient:", "not on the main queue");
  errno = 0;
  int priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  LogCommon().info("Running on main thread at QoS %d with priority %d.", ::sched_getscheduler(0), priority);
  auto start = std::chrono::steady_clock::now();
  auto work = workFor(client);
  if (!work) return PVInvalidContextId;  // the client went away meanwhile
  // The first request builds a wrapper from info; later ones hand over only the new request, so
  // the interface chosen first stays in use.
  auto wrapper = work->contextWrapper();
  if (wrapper)
    wrapper->updateLaunchRequest(request);
  else {
    wrapper = PVLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfo(info, request);
    work->setContextWrapper(wrapper);
  }
  auto failure = wrapper->error();
  uint32_t id = wrapper->contextID();
  // An error or an unusable ID discards the wrapper, so the client's next request starts with a
  // new one. Without a stored error the caller's error stays null and the reply carries only the
  // invalid ID.
  if (failure || id == 0 || id == PVInvalidContextId) {
    wrapper->invalidate();
    work->setContextWrapper(nullptr);
    LogSnapshot().notice("[%@] launch image generation failed with error: %@", bundleName(info),
                         failure ? failure->description() : std::string("(null)"));
    if (error && failure) *error = failure;
    return PVInvalidContextId;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LogSnapshot().notice("[%@] launch image generation completed after %.2fs", bundleName(info), seconds);
  return id;
}

// The record is erased last: the posted block finds the wrapper through the map, and dropping the
// record releases the transaction that keeps the process alive. The wrapper is invalidated on the
// main thread, where its window was made.
void PVLaunchImageProviderServer::queue_clientRemoved(const ClientPtr& client) {
  auto done = std::make_shared<DispatchSemaphore>(0);
  std::weak_ptr<PVLaunchImageProviderServer> weak =
      std::static_pointer_cast<PVLaunchImageProviderServer>(shared_from_this());
  DispatchQueue::main()->async([weak, client, done] {
    if (auto self = weak.lock())
      if (auto work = self->workFor(client); work && work->contextWrapper()) {
        work->contextWrapper()->invalidate();
        work->setContextWrapper(nullptr);
      }
    // The next turn, after this one has returned.
    DispatchQueue::main()->async([done] {
      // Flushed so that the window's removal is committed before the clean-up counts as done.
      ui::LayerTransaction::flush();
      done->signal();
    });
  });
  MainLoop::wakeUp();
  if (!done->waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(kPVMainThreadTimeout)))
    stopAfterStuckMainThread("the clean-up of " + client->description());
  // Locked only now: workFor() on the main thread takes the same mutex, so holding it during the
  // wait would block both threads until the timeout.
  std::lock_guard<std::mutex> g(m_);
  clientTransactionWorkMap_.erase(client);
}

}  // namespace velmo::pravellod
