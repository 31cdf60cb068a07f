// Notifications and launch event streams, brokered by velmo-notifyd, which
// clients reach at the service kNotifyServiceName.
//
// Notifications: post(name) tells every process that registered that name;
// each registration runs its handler on its queue with its token. Calls
// return a status (kNotifyStatusOK, or an error status).
//
// Launch event streams: a daemon installs a handler for a stream name;
// events posted to the stream (postEvent), and notifications that the
// root's launch-event configuration maps onto the stream, arrive as event
// dictionaries whose kEventKeyName entry is the event's name. Events posted
// while no process handles the stream are kept (up to 64 per stream) and
// delivered to the first handler installed.
//
// Launch-event configuration: every "*.json" file in $VELMO_ROOT/launchevents/
//   { "stream": "com.velmo.hermid.matching",
//     "events": { "<event name>": { "Notification": "<notification name>" } } }
// A post of <notification name> becomes the event {Name: <event name>,
// Notification: <notification name>} on that stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/Dispatch.h"
#include "foundation/Value.h"
#include "ipc/Protocol.h"

namespace velmo::ipc {

inline constexpr const char* kNotifyServiceName = "com.velmo.notifyd";
inline constexpr const char* kEventKeyName = "Name";
inline constexpr const char* kEventKeyNotification = "Notification";

inline constexpr uint32_t kNotifyStatusOK = 0;
inline constexpr uint32_t kNotifyStatusInvalidName = 1;
inline constexpr uint32_t kNotifyStatusInvalidToken = 2;
inline constexpr uint32_t kNotifyStatusFailed = 1000000;  // broker unreachable

// Longest notification or stream name.
inline constexpr size_t kNotifyMaxNameLength = 512;

namespace notify {

// Returns once the broker has passed the notification on.
uint32_t post(const std::string& name);
// Registers name; handler runs on queue with the token for every post.
uint32_t registerDispatch(const std::string& name, int* outToken, DispatchQueuePtr queue,
                          std::function<void(int token)> handler);
uint32_t cancel(int token);

// Installs (or replaces) the handler of a launch event stream.
uint32_t setEventStreamHandler(const std::string& stream, DispatchQueuePtr queue,
                               std::function<void(const Value::Dictionary& event)> handler);
uint32_t postEvent(const std::string& stream, const Value::Dictionary& event);

}  // namespace notify

// The broker's interfaces (used by velmo-notifyd and the client above).
namespace notifyprotocol {

// Exported by the broker.
struct Broker {
  static constexpr const char* name = "com.velmo.notifyd";
  // (name) -> [status]
  using post = Method<"post", Returns<int64_t>, Args<std::string>>;
  // (name, token) -> []
  using registerName = Method<"registerName", Returns<>, Args<std::string, int64_t>>;
  using cancel = Oneway<"cancel", Args<int64_t>>;
  // (stream) -> []
  using registerStream = Method<"registerStream", Returns<>, Args<std::string>>;
  // (stream, event dictionary) -> [status]
  using postEvent = Method<"postEvent", Returns<int64_t>, Args<std::string, PropertyList>>;
  using methods = Methods<post, registerName, cancel, registerStream, postEvent>;
};

// Exported by clients.
struct Client {
  static constexpr const char* name = "com.velmo.notifyd.client";
  // (name, token)
  using deliverNotification = Oneway<"deliverNotification", Args<std::string, int64_t>>;
  // (stream, event dictionary)
  using deliverEvent = Oneway<"deliverEvent", Args<std::string, PropertyList>>;
  using methods = Methods<deliverNotification, deliverEvent>;
};

}  // namespace notifyprotocol

}  // namespace velmo::ipc
