/*
 * Asks the launch-image service for a rendered interface over one connection held for the client's
 * lifetime. A request is archived into a dictionary message, sent synchronously, and the reply
 * dictionary is checked and turned into a result; a preheat takes the one-way path instead.
 * Failures of archiving, transport or reply format come back as the Result's error, while an error
 * reported by the service arrives inside a successful result, so callers must look at both.
 */
#include "ui/LaunchImageProtocol.h"

namespace velmo {

PVLaunchImageClient::PVLaunchImageClient(std::string serviceName)
    : remote_(ipc::Connection::withServiceName(std::move(serviceName))) {
  remote_.connection()->resume();
}

PVLaunchImageClient::~PVLaunchImageClient() { remote_.connection()->invalidate(); }

Result<Value::Dictionary> PVLaunchImageClient::getLaunchImageMessage(const PVApplicationLaunchCompatibilityInfo& info,
                                                                     const PVLaunchStateRequest& request) {
  // The archiver takes a shared object, so the argument is copied into one; the copy shares its
  // launch interfaces with the original.
  auto infoData = KeyedArchiver::archivedData(Value(std::make_shared<PVApplicationLaunchCompatibilityInfo>(info)));
  if (!infoData) return infoData.error();
  auto requestData = KeyedArchiver::archivedData(Value(std::make_shared<PVLaunchStateRequest>(request)));
  if (!requestData) return requestData.error();
  return Value::Dictionary{
      {PVLaunchImageProviderMessageKeyMessageType, Value(PVLaunchImageProviderMessageTypeGetLaunchImage)},
      {PVLaunchImageProviderMessageKeyCompatibilityInfo, Value(std::move(infoData.value()))},
      {PVLaunchImageProviderMessageKeyLaunchRequest, Value(std::move(requestData.value()))}};
}

Result<PVLaunchImageResult> PVLaunchImageClient::resultFromReply(const Value::Dictionary& reply) {
  PVLaunchImageResult out;
  auto id = reply.find(PVLaunchImageProviderMessageKeyContextID);
  // The ID is required even beside an error. The range is tested as int64 before narrowing, since
  // 4294967296 would otherwise become 0; 0xFFFFFFFF passes, being PVInvalidContextId.
  if (id == reply.end() || !id->second.integerValue() || *id->second.integerValue() < 0 ||
      *id->second.integerValue() > int64_t{0xFFFFFFFF})
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                                  "the reply has no context ID");
  out.contextID = static_cast<uint32_t>(*id->second.integerValue());
  auto e = reply.find(PVLaunchImageProviderMessageKeyError);
  if (e != reply.end()) {
    if (!e->second.isData())
      return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                                    "the reply's error is not data");
    auto err = KeyedUnarchiver::unarchivedObject<PVLaunchImageError>(kPVLaunchImageErrorClass, *e->second.data(),
                                                                     propertyListClasses());
    // An error that cannot be decoded fails the whole reply, so its context ID is not returned
    // either.
    if (!err) return err.error();
    out.error = err.value();
  }
  return out;
}

Result<Value::Dictionary> PVLaunchImageClient::sendMessage(const Value::Dictionary& message,
                                                           std::chrono::milliseconds timeout) {
  // Blocks the calling thread until the reply arrives or the timeout passes.
  auto r = remote_.callSync<PVLaunchImageProviderProtocol::handleMessage>(timeout, message);
  if (!r) return r.error();
  return Value::Dictionary(r->get<0>());
}

Result<PVLaunchImageResult> PVLaunchImageClient::getLaunchImage(const PVApplicationLaunchCompatibilityInfo& info,
                                                                const PVLaunchStateRequest& request,
                                                                std::chrono::milliseconds timeout) {
  auto message = getLaunchImageMessage(info, request);
  if (!message) return message.error();
  auto reply = sendMessage(message.value(), timeout);
  if (!reply) return reply.error();
  return resultFromReply(reply.value());
}

// Returns nothing, so the caller does not learn from here whether the message was delivered.
void PVLaunchImageClient::postMessage(const Value::Dictionary& message) {
  remote_.send<PVLaunchImageProviderProtocol::handleMessage>(message);
}

void PVLaunchImageClient::preheat() {
  postMessage({{PVLaunchImageProviderMessageKeyMessageType, Value(PVLaunchImageProviderMessageTypePreheat)}});
}

}  // namespace velmo
