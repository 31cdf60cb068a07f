/*
 * Turns each method of the configuration protocol into a blocking call on one connection and
 * unpacks the typed reply into plain values. Every protocol method goes through call(), which
 * folds a missing reply, a malformed reply and the callee's own error into a single Result. The
 * client resumes its connection when it is built and invalidates it when it is destroyed, so the
 * connection should not be shared with code that outlives the client.
 */
#include "brellix/BXTokenConfiguration.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"

namespace velmo {

using P = BXTokenConfigurationProtocol;

const ClassSet& BXTokenConfiguration::vaultryItemClasses() {
  static const ClassSet classes{kClassArray, kClassDictionary, kClassString, kClassData, kClassNumber, kClassDate};
  return classes;
}

ipc::InterfacePtr BXTokenConfiguration::interfaceForProtocol() {
  BXTokenID::registerClass();
  return ipc::interfaceOf<P>();
}

// The comma expression registers BXTokenID before service_ takes the connection. The body resumes
// the connection only after that, so the class is known before a reply holding token IDs can be
// decoded.
BXTokenConfigurationClient::BXTokenConfigurationClient(ipc::ConnectionPtr connection)
    : service_((BXTokenID::registerClass(), std::move(connection))) {
  service_.connection()->resume();
}

BXTokenConfigurationClient::~BXTokenConfigurationClient() { invalidate(); }

// The destructor comes through here as well, so a client that was ended by hand invalidates its
// connection a second time.
void BXTokenConfigurationClient::invalidate() {
  if (service_) service_.connection()->invalidate();
}

std::shared_ptr<BXTokenConfigurationClient> BXTokenConfigurationClient::withServiceName(const std::string& name) {
  return std::make_shared<BXTokenConfigurationClient>(
      // Only a service of the superuser or of our own user gets our configuration.
      ipc::Connection::withServiceName(name.empty() ? BXTokenConfigurationProtocolName : name,
                                       ipc::Connection::Privileged));
}

std::shared_ptr<BXTokenConfigurationClient> BXTokenConfigurationClient::withEndpoint(ipc::EndpointPtr endpoint) {
  return std::make_shared<BXTokenConfigurationClient>(ipc::Connection::withEndpoint(std::move(endpoint)));
}

namespace {
Error badReply(const char* selector) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                std::string("unexpected reply to ") + selector);
}
// Keeps the error of a reply without values and drops its empty payload.
template <class R>
Result<void> noValue(const R& r) {
  if (!r) return r.error();
  return {};
}
}  // namespace

template <class M, class... A>
Result<ipc::TypedReply<M>> BXTokenConfigurationClient::call(A&&... arguments) {
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // the reply or an error. With the default of 30 s, a reply after 31 s is reported as
  // ConnectionInterrupted, not as the callee's answer.
  auto r = service_.callWithin<M>(timeout_, std::forward<A>(arguments)...);
  if (!r)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInterrupted,
                                  std::string("no reply to ") + M::selector + " in time");
  if (!*r && ipc::isMalformedReply(r->error())) return badReply(M::selector);
  return std::move(*r);
}

Result<std::vector<std::string>> BXTokenConfigurationClient::getClassIDs() {
  auto r = call<P::getClassIDs>();
  if (!r) return r.error();
  std::vector<std::string> out;
  // Dereferencing without a test relies on the declared return type, an array of strings, having
  // been checked when the reply was typed.
  for (const Value& v : r->get<0>()) out.push_back(*v.string());
  return out;
}

Result<std::vector<BXTokenID>> BXTokenConfigurationClient::getTokenIDsForClassID(const std::string& classID) {
  auto r = call<P::getTokenIDsForClassID>(classID);
  if (!r) return r.error();
  std::vector<BXTokenID> out;
  for (const Value& v : r->get<0>()) out.push_back(*v.objectAs<BXTokenID>());
  return out;
}

Result<std::optional<Value::Bytes>> BXTokenConfigurationClient::readDataForTokenID(const BXTokenID& tokenID) {
  auto r = call<P::readDataForTokenID>(tokenID);
  if (!r) return r.error();
  // A null pointer means the service answered null. That becomes a successful nullopt, which
  // callers can tell apart from both a failed call and empty data.
  const Value::Bytes* data = r->get<0>();
  return data ? std::optional<Value::Bytes>(*data) : std::nullopt;
}

Result<void> BXTokenConfigurationClient::beginTransaction() { return noValue(call<P::beginTransaction>()); }

Result<void> BXTokenConfigurationClient::createTokenID(const BXTokenID& tokenID, bool persistent) {
  return noValue(call<P::createTokenID>(tokenID, persistent));
}

Result<void> BXTokenConfigurationClient::removeTokenID(const BXTokenID& tokenID) {
  return noValue(call<P::removeTokenID>(tokenID));
}

Result<void> BXTokenConfigurationClient::updateTokenID(const BXTokenID& tokenID,
                                                       const std::optional<Value::Bytes>& data) {
  return noValue(call<P::updateTokenID>(tokenID, data));
}

Result<Value::Array> BXTokenConfigurationClient::getVaultryItemsForTokenID(const BXTokenID& tokenID) {
  auto r = call<P::getVaultryItemsForTokenID>(tokenID);
  if (!r) return r.error();
  // The declared type admits any of the item classes at the top level, so a bare string or
  // dictionary gets this far and has to be refused here.
  const Value::Array* a = r->get<0>().array();
  if (!a) return badReply(P::getVaultryItemsForTokenID::selector);
  return *a;
}

Result<void> BXTokenConfigurationClient::updateVaultryItemsForTokenID(const BXTokenID& tokenID,
                                                                      const Value::Array& items) {
  return noValue(call<P::updateVaultryItemsForTokenID>(tokenID, Value(items)));
}

Result<void> BXTokenConfigurationClient::endTransaction() { return noValue(call<P::endTransaction>()); }

}  // namespace velmo
