#include "brellix/token/BXTokenClient.h"

#include "brellix/BXError.h"
#include "brellix/BXSyncCall.h"
#include "brellix/token/BXTokenSession.h"

namespace velmo {

namespace sel = BXTokenSessionSelector;

namespace {

Error badReply(const char* selector) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                std::string("unexpected reply to ") + selector);
}

Result<Value::Bytes> bytesReply(Result<Value::Array> r, const char* selector) {
  if (!r) return r.error();
  if (r->empty() || !r->front().isData()) return badReply(selector);
  return *r->front().data();
}

Result<Value::Dictionary> dictionaryReply(Result<Value::Array> r, const char* selector) {
  if (!r) return r.error();
  if (r->empty() || !r->front().isDictionary()) return badReply(selector);
  return *r->front().dictionary();
}

Result<void> voidReply(Result<Value::Array> r) {
  if (!r) return r.error();
  return {};
}

Value dictionaryOrNull(const Value::Dictionary& d) { return d.empty() ? Value() : Value(d); }

}  // namespace

BXTokenClientSession::BXTokenClientSession(ipc::ConnectionPtr connection, BXAuthenticationContextRef context,
                                           std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), authenticationContext_(std::move(context)), timeout_(timeout) {}

BXTokenClientSession::~BXTokenClientSession() { invalidate(); }

Result<std::shared_ptr<BXTokenClientSession>> BXTokenClientSession::openWithEndpoint(
    ipc::EndpointPtr endpoint, BXAuthenticationContextRef authenticationContext, std::chrono::milliseconds timeout) {
  if (!endpoint)
    return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no token endpoint");
  auto connection = ipc::Connection::withEndpoint(std::move(endpoint));
  connection->setRemoteInterface(BXTokenSessionProtocol::interface());
  connection->resume();
  auto session = std::make_shared<BXTokenClientSession>(connection, std::move(authenticationContext), timeout);
  auto begun = session->call(sel::BeginSession, {});
  if (!begun) return begun.error();
  return session;
}

void BXTokenClientSession::setAuthenticationContext(BXAuthenticationContextRef context) {
  std::lock_guard lock(mutex_);
  authenticationContext_ = std::move(context);
}

Value BXTokenClientSession::authArgument() const {
  std::lock_guard lock(mutex_);
  return authenticationContext_ ? Value(authenticationContext_) : Value();
}

bool BXTokenClientSession::isValid() const { return connection_ && !connection_->isInvalidated(); }

pid_t BXTokenClientSession::processIdentifier() const { return connection_ ? connection_->processIdentifier() : 0; }

void BXTokenClientSession::invalidate() {
  if (connection_) connection_->invalidate();
}

Result<Value::Array> BXTokenClientSession::call(const char* selector, Value::Array arguments) {
  if (auto r = BXSyncCallWithin(connection_, selector, std::move(arguments), timeout_)) return std::move(*r);
  return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInterrupted,
                                std::string("no reply to ") + selector + " in time");
}

Result<Value::Array> BXTokenClientSession::objectIDs() {
  auto r = call(sel::ObjectIDs, {});
  if (!r) return r.error();
  if (r->empty() || !r->front().isArray()) return badReply(sel::ObjectIDs);
  return *r->front().array();
}

Result<Value::Dictionary> BXTokenClientSession::attributesOfObject(const Value& objectID) {
  return dictionaryReply(call(sel::AttributesOfObject, {authArgument(), objectID}), sel::AttributesOfObject);
}

Result<Value::Dictionary> BXTokenClientSession::createKey(const Value::Dictionary& attributes) {
  return dictionaryReply(call(sel::CreateObject, {authArgument(), Value(attributes)}), sel::CreateObject);
}

Result<void> BXTokenClientSession::deleteObject(const Value& objectID) {
  return voidReply(call(sel::DeleteObject, {authArgument(), objectID}));
}

Result<bool> BXTokenClientSession::supportsOperation(int64_t operation, const Value& keyID,
                                                     const std::string& algorithm,
                                                     const Value::Dictionary& parameters) {
  auto r = call(sel::SupportsOperation, {Value(operation), keyID, Value(algorithm), dictionaryOrNull(parameters)});
  if (!r) return r.error();
  auto b = r->empty() ? std::nullopt : r->front().boolValue();
  if (!b) return badReply(sel::SupportsOperation);
  return *b;
}

Result<Value::Bytes> BXTokenClientSession::signData(const Value::Bytes& data, const Value& keyID,
                                                    const std::string& algorithm) {
  return bytesReply(call(sel::SignData, {authArgument(), Value(data), keyID, Value(algorithm)}), sel::SignData);
}

Result<Value::Bytes> BXTokenClientSession::performKeyExchange(const Value::Bytes& peerPublicKey, const Value& keyID,
                                                              const std::string& algorithm,
                                                              const Value::Dictionary& parameters) {
  return bytesReply(call(sel::PerformKeyExchange,
                         {authArgument(), Value(peerPublicKey), keyID, Value(algorithm), dictionaryOrNull(parameters)}),
                    sel::PerformKeyExchange);
}

Result<Value::Bytes> BXTokenClientSession::decryptData(const Value::Bytes& ciphertext, const Value& keyID,
                                                       const std::string& algorithm,
                                                       const Value::Dictionary& parameters) {
  return bytesReply(call(sel::DecryptData,
                         {authArgument(), Value(ciphertext), keyID, Value(algorithm), dictionaryOrNull(parameters)}),
                    sel::DecryptData);
}

Result<Value::Bytes> BXTokenClientSession::attestKey(const Value& attestedKeyID, const Value& attestingKeyID,
                                                     const std::optional<Value::Bytes>& nonce) {
  return bytesReply(call(sel::AttestKey, {authArgument(), attestedKeyID, attestingKeyID,
                                          nonce ? Value(*nonce) : Value()}),
                    sel::AttestKey);
}

Result<void> BXTokenClientSession::bumpKey(const Value& keyID) {
  return voidReply(call(sel::BumpKey, {authArgument(), keyID}));
}

Result<void> BXTokenClientSession::commitKey(const Value& keyID) {
  return voidReply(call(sel::CommitKey, {authArgument(), keyID}));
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
