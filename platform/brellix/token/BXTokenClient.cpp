#include "brellix/token/BXTokenClient.h"

#include "brellix/BXError.h"
#include "brellix/token/BXTokenSession.h"

namespace velmo {

using P = BXTokenSessionProtocol;

namespace {

Error badReply(const char* selector) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                std::string("unexpected reply to ") + selector);
}

template <class R>
Result<void> voidReply(const R& r) {
  if (!r) return r.error();
  return {};
}

template <class R, class T = std::decay_t<decltype(std::declval<R&>()->template get<0>())>>
Result<T> firstReply(const R& r) {
  if (!r) return r.error();
  return T(r->template get<0>());
}

const Value::Dictionary* dictionaryOrNull(const Value::Dictionary& d) { return d.empty() ? nullptr : &d; }

}  // namespace

BXTokenClientSession::BXTokenClientSession(ipc::ConnectionPtr connection, BXAuthenticationContextRef context,
                                           std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), authenticationContext_(std::move(context)), timeout_(timeout) {}

BXTokenClientSession::~BXTokenClientSession() { invalidate(); }

Result<std::shared_ptr<BXTokenClientSession>> BXTokenClientSession::openWithEndpoint(
    ipc::EndpointPtr endpoint, BXAuthenticationContextRef authenticationContext, std::chrono::milliseconds timeout) {
  if (!endpoint) return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no token endpoint");
  auto connection = ipc::Connection::withEndpoint(std::move(endpoint));
  connection->setRemoteInterface(P::interface());
  connection->resume();
  auto session = std::make_shared<BXTokenClientSession>(connection, std::move(authenticationContext), timeout);
  auto begun = session->call<P::beginSession>();
  if (!begun) return begun.error();
  return session;
}

void BXTokenClientSession::setAuthenticationContext(BXAuthenticationContextRef context) {
  std::lock_guard lock(mutex_);
  authenticationContext_ = std::move(context);
}

BXAuthenticationContextRef BXTokenClientSession::authArgument() const {
  std::lock_guard lock(mutex_);
  return authenticationContext_;
}

bool BXTokenClientSession::isValid() const { return connection_ && !connection_->isInvalidated(); }

pid_t BXTokenClientSession::processIdentifier() const { return connection_ ? connection_->processIdentifier() : 0; }

void BXTokenClientSession::invalidate() {
  if (connection_) connection_->invalidate();
}

template <class M, class... A>
Result<ipc::TypedReply<M>> BXTokenClientSession::call(A&&... arguments) {
  auto r = ipc::Remote<P>(connection_).callWithin<M>(timeout_, std::forward<A>(arguments)...);
  if (!r)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInterrupted,
                                  std::string("no reply to ") + M::selector + " in time");
  if (!*r && ipc::isMalformedReply(r->error())) return badReply(M::selector);
  return std::move(*r);
}

Result<Value::Array> BXTokenClientSession::objectIDs() { return firstReply(call<P::objectIDs>()); }

Result<Value::Dictionary> BXTokenClientSession::attributesOfObject(const Value& objectID) {
  return firstReply(call<P::attributesOfObject>(authArgument(), objectID));
}

Result<Value::Dictionary> BXTokenClientSession::createKey(const Value::Dictionary& attributes) {
  return firstReply(call<P::createObject>(authArgument(), Value(attributes)));
}

Result<void> BXTokenClientSession::deleteObject(const Value& objectID) {
  return voidReply(call<P::deleteObject>(authArgument(), objectID));
}

Result<bool> BXTokenClientSession::supportsOperation(int64_t operation, const Value& keyID,
                                                     const std::string& algorithm,
                                                     const Value::Dictionary& parameters) {
  auto r = call<P::supportsOperation>(Value(operation), keyID, algorithm, dictionaryOrNull(parameters));
  if (!r) return r.error();
  // The token answers with a boolean.
  auto b = r->values()[0].boolValue();
  if (!b) return badReply(P::supportsOperation::selector);
  return *b;
}

Result<Value::Bytes> BXTokenClientSession::signData(const Value::Bytes& data, const Value& keyID,
                                                    const std::string& algorithm) {
  return firstReply(call<P::signData>(authArgument(), data, keyID, algorithm));
}

Result<Value::Bytes> BXTokenClientSession::performKeyExchange(const Value::Bytes& peerPublicKey, const Value& keyID,
                                                              const std::string& algorithm,
                                                              const Value::Dictionary& parameters) {
  return firstReply(
      call<P::performKeyExchange>(authArgument(), peerPublicKey, keyID, algorithm, dictionaryOrNull(parameters)));
}

Result<Value::Bytes> BXTokenClientSession::decryptData(const Value::Bytes& ciphertext, const Value& keyID,
                                                       const std::string& algorithm,
                                                       const Value::Dictionary& parameters) {
  return firstReply(call<P::decryptData>(authArgument(), ciphertext, keyID, algorithm, dictionaryOrNull(parameters)));
}

Result<Value::Bytes> BXTokenClientSession::attestKey(const Value& attestedKeyID, const Value& attestingKeyID,
                                                     const std::optional<Value::Bytes>& nonce) {
  return firstReply(call<P::attestKey>(authArgument(), attestedKeyID, attestingKeyID, nonce));
}

Result<void> BXTokenClientSession::bumpKey(const Value& keyID) {
  return voidReply(call<P::bumpKey>(authArgument(), keyID));
}

Result<void> BXTokenClientSession::commitKey(const Value& keyID) {
  return voidReply(call<P::commitKey>(authArgument(), keyID));
}

// ---- client with reconnect ----

BXTokenClient::BXTokenClient(EndpointProvider provider, BXAuthenticationContextRef context,
                             std::chrono::milliseconds timeout)
    : provider_(std::move(provider)), context_(std::move(context)), timeout_(timeout) {}

Result<BXTokenClientSessionRef> BXTokenClient::session() {
  std::lock_guard lock(mutex_);
  if (session_ && session_->isValid()) return session_;
  session_.reset();
  if (!provider_) return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no endpoint provider");
  auto endpoint = provider_();
  if (!endpoint) return endpoint.error();
  auto opened = BXTokenClientSession::openWithEndpoint(endpoint.value(), context_, timeout_);
  if (!opened) return opened.error();
  session_ = opened.value();
  return session_;
}

void BXTokenClient::reset() {
  std::lock_guard lock(mutex_);
  if (session_) session_->invalidate();
  session_.reset();
}

}  // namespace velmo
