#include "brellix/token/BXTokenSession.h"

#include <map>

#include "brellix/BXError.h"
#include "brellix/driver/BXTokenDriver.h"
#include "foundation/Archiver.h"

namespace velmo {

namespace sel = BXTokenSessionSelector;

namespace {

Error notImplemented(const char* what) {
  return Error::withDescription(BXErrorDomain, BXErrorCode::NotImplemented, std::string(what) + " is not supported");
}

Error badArgument(std::string_view selector) {
  return Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter,
                                "bad arguments of '" + std::string(selector) + "'");
}

// A delegate that failed without saying why still fails the request.
Error failure(Error error, std::string_view selector) {
  if (!error.domain().empty()) return error;
  return Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure, "'" + std::string(selector) + "' failed");
}

}  // namespace

// ---- protocol ----

const ClassSet& BXTokenSessionTypes::numberClasses() {
  static const ClassSet classes{kClassNumber};
  return classes;
}

ipc::InterfacePtr BXTokenSessionProtocol::interface() {
  BXAuthenticationContext::registerClass();
  return ipc::interfaceOf<BXTokenSessionProtocol>();
}

// ---- caller ----

BXTokenCaller BXTokenCaller::fromConnection(const ipc::ConnectionPtr& connection) {
  BXTokenCaller caller;
  if (!connection) return caller;
  caller.pid_ = connection->processIdentifier();
  std::weak_ptr<ipc::Connection> weak = connection;
  caller.lookup_ = [weak](std::string_view key) -> Value {
    auto c = weak.lock();
    return c ? c->valueForEntitlement(key) : Value();
  };
  return caller;
}

BXTokenCaller BXTokenCaller::withEntitlements(Value::Dictionary entitlements, pid_t pid) {
  BXTokenCaller caller;
  caller.pid_ = pid;
  caller.lookup_ = [e = std::move(entitlements)](std::string_view key) -> Value {
    auto it = e.find(key);
    return it == e.end() ? Value() : it->second;
  };
  return caller;
}

Value BXTokenCaller::valueForEntitlement(std::string_view key) const { return lookup_ ? lookup_(key) : Value(); }

// ---- delegate defaults ----

BXTokenSessionDelegate::~BXTokenSessionDelegate() = default;

bool BXTokenSessionDelegate::tokenSessionSupportsOperation(BXTokenSession&, int64_t, const Value&,
                                                           const BXKeyAlgorithm&, const Value::Dictionary&) {
  return false;
}

std::optional<Value::Bytes> BXTokenSessionDelegate::tokenSessionSignData(BXTokenSession&, const Value::Bytes&,
                                                                         const Value&, const BXKeyAlgorithm&,
                                                                         Error* error) {
  setError(error, notImplemented("signing"));
  return std::nullopt;
}

std::optional<Value::Bytes> BXTokenSessionDelegate::tokenSessionDecryptData(BXTokenSession&, const Value::Bytes&,
                                                                            const Value&, const BXKeyAlgorithm&,
                                                                            const Value::Dictionary&, Error* error) {
  setError(error, notImplemented("decryption"));
  return std::nullopt;
}

std::optional<Value::Bytes> BXTokenSessionDelegate::tokenSessionPerformKeyExchange(BXTokenSession&, const Value::Bytes&,
                                                                                   const Value&, const BXKeyAlgorithm&,
                                                                                   const Value::Dictionary&,
                                                                                   Error* error) {
  setError(error, notImplemented("key exchange"));
  return std::nullopt;
}

std::optional<Value::Dictionary> BXTokenSessionDelegate::tokenSessionAttributesOfObject(BXTokenSession&, const Value&,
                                                                                        Error* error) {
  setError(error, notImplemented("reading object attributes"));
  return std::nullopt;
}

std::optional<Value::Bytes> BXTokenSessionPrivateDelegate::tokenSessionAttestKey(BXTokenSession&, const Value&,
                                                                                 const Value&,
                                                                                 const std::optional<Value::Bytes>&,
                                                                                 Error* error) {
  setError(error, notImplemented("key attestation"));
  return std::nullopt;
}

bool BXTokenSessionPrivateDelegate::tokenSessionBumpKey(BXTokenSession&, const Value&, Error* error) {
  setError(error, notImplemented("bumping a key"));
  return false;
}

bool BXTokenSessionPrivateDelegate::tokenSessionCommitKey(BXTokenSession&, const Value&, Error* error) {
  setError(error, notImplemented("committing a key"));
  return false;
}

std::optional<Value::Dictionary> BXTokenSessionPrivateDelegate::tokenSessionCreateObjectWithAttributes(
    BXTokenSession&, const Value::Dictionary&, Error* error) {
  setError(error, notImplemented("creating objects"));
  return std::nullopt;
}

bool BXTokenSessionPrivateDelegate::tokenSessionDeleteObject(BXTokenSession&, const Value&, Error* error) {
  setError(error, notImplemented("deleting objects"));
  return false;
}

BXTokenDelegate::~BXTokenDelegate() = default;
void BXTokenDelegate::tokenTerminateSession(BXToken&, const std::shared_ptr<BXTokenSession>&) {}
Value::Array BXTokenDelegate::tokenObjectIDs(BXToken&) { return {}; }

// ---- session ----

BXTokenSession::BXTokenSession(const std::shared_ptr<BXToken>& token) : token_(token) {}
BXTokenSession::~BXTokenSession() = default;

void BXTokenSession::setDelegate(std::weak_ptr<BXTokenSessionDelegate> delegate) { delegate_ = std::move(delegate); }

std::shared_ptr<BXTokenSessionDelegate> BXTokenSession::delegate() {
  if (auto d = delegate_.lock()) return d;
  if (auto* self = dynamic_cast<BXTokenSessionDelegate*>(this))
    return std::shared_ptr<BXTokenSessionDelegate>(shared_from_this(), self);
  return nullptr;
}

void BXTokenSession::endRequest() { authenticationContext_.reset(); }

Result<Value::Array> BXTokenSession::performRequest(std::string_view selector, const Value::Array& arguments,
                                                    const BXTokenCaller& caller) {
  // The handshake reaches no delegate: it is not a request.
  if (selector == sel::BeginSession) return Value::Array{};
  std::lock_guard lock(requestMutex_);
  caller_ = caller;
  authenticationContext_.reset();
  // Requests that carry an authentication context have it first.
  if (selector != sel::BeginSession && selector != sel::ObjectIDs && selector != sel::SupportsOperation &&
      !arguments.empty())
    authenticationContext_ = arguments[0].objectAs<BXAuthenticationContext>();
  auto result = dispatch(selector, arguments);
  endRequest();
  caller_ = BXTokenCaller();
  return result;
}

namespace {

using P = BXTokenSessionProtocol;
using Auth = std::shared_ptr<BXAuthenticationContext>;  // taken by performRequest
using Reply = Result<Value::Array>;

bool isObjectID(const Value& v) { return v.isData() || v.isDictionary(); }
Value::Dictionary dictionaryOrEmpty(const Value* v) {
  const auto* d = v ? v->dictionary() : nullptr;
  return d ? *d : Value::Dictionary{};
}
template <class T>
Reply single(std::optional<T> r, Error error, const char* selector) {
  if (!r) return failure(std::move(error), selector);
  return Value::Array{Value(std::move(*r))};
}

// Each request of the protocol, with its arguments as declared; those that
// need a delegate (or the private one) fail as not implemented without it.
struct Requests {
  static Reply beginSession(BXTokenSession&) { return Value::Array{}; }

  static Reply objectIDs(BXTokenSession& s) {
    auto t = s.token();
    auto* tokenDelegate = t ? dynamic_cast<BXTokenDelegate*>(t.get()) : nullptr;
    return Value::Array{Value(tokenDelegate ? tokenDelegate->tokenObjectIDs(*t) : Value::Array{})};
  }

  static Reply supportsOperation(BXTokenSession& s, const Value& operation, const Value& keyID,
                                 const std::string& algorithm, const Value* parameters) {
    auto d = s.delegate();
    if (!d) return notImplemented(P::supportsOperation::selector);
    auto op = operation.integerValue();
    if (!op) return badArgument(P::supportsOperation::selector);
    return Value::Array{Value(
        d->tokenSessionSupportsOperation(s, *op, keyID, BXKeyAlgorithm(algorithm), dictionaryOrEmpty(parameters)))};
  }

  static Reply signData(BXTokenSession& s, const Auth&, const Value::Bytes& data, const Value& keyID,
                        const std::string& algorithm) {
    auto d = s.delegate();
    if (!d) return notImplemented(P::signData::selector);
    if (!isObjectID(keyID)) return badArgument(P::signData::selector);
    Error error;
    auto r = d->tokenSessionSignData(s, data, keyID, BXKeyAlgorithm(algorithm), &error);
    return single(std::move(r), std::move(error), P::signData::selector);
  }

  static Reply decryptData(BXTokenSession& s, const Auth&, const Value::Bytes& ciphertext, const Value& keyID,
                           const std::string& algorithm, const Value* parameters) {
    auto d = s.delegate();
    if (!d) return notImplemented(P::decryptData::selector);
    if (!isObjectID(keyID)) return badArgument(P::decryptData::selector);
    Error error;
    auto r = d->tokenSessionDecryptData(s, ciphertext, keyID, BXKeyAlgorithm(algorithm), dictionaryOrEmpty(parameters),
                                        &error);
    return single(std::move(r), std::move(error), P::decryptData::selector);
  }

  static Reply performKeyExchange(BXTokenSession& s, const Auth&, const Value::Bytes& peer, const Value& keyID,
                                  const std::string& algorithm, const Value* parameters) {
    auto d = s.delegate();
    if (!d) return notImplemented(P::performKeyExchange::selector);
    if (!isObjectID(keyID)) return badArgument(P::performKeyExchange::selector);
    Error error;
    auto r = d->tokenSessionPerformKeyExchange(s, peer, keyID, BXKeyAlgorithm(algorithm), dictionaryOrEmpty(parameters),
                                               &error);
    return single(std::move(r), std::move(error), P::performKeyExchange::selector);
  }

  static Reply attributesOfObject(BXTokenSession& s, const Auth&, const Value& objectID) {
    auto d = s.delegate();
    if (!d) return notImplemented(P::attributesOfObject::selector);
    if (!isObjectID(objectID)) return badArgument(P::attributesOfObject::selector);
    Error error;
    auto r = d->tokenSessionAttributesOfObject(s, objectID, &error);
    return single(std::move(r), std::move(error), P::attributesOfObject::selector);
  }

  static BXTokenSessionPrivateDelegate* privateDelegate(BXTokenSession& s, std::shared_ptr<BXTokenSessionDelegate>& d) {
    d = s.delegate();
    return d ? dynamic_cast<BXTokenSessionPrivateDelegate*>(d.get()) : nullptr;
  }

  static Reply createObject(BXTokenSession& s, const Auth&, const Value& attributes) {
    std::shared_ptr<BXTokenSessionDelegate> d;
    auto* priv = privateDelegate(s, d);
    if (!priv) return notImplemented(P::createObject::selector);
    if (!attributes.isDictionary()) return badArgument(P::createObject::selector);
    Error error;
    auto r = priv->tokenSessionCreateObjectWithAttributes(s, *attributes.dictionary(), &error);
    return single(std::move(r), std::move(error), P::createObject::selector);
  }

  static Reply deleteObject(BXTokenSession& s, const Auth&, const Value& objectID) {
    std::shared_ptr<BXTokenSessionDelegate> d;
    auto* priv = privateDelegate(s, d);
    if (!priv) return notImplemented(P::deleteObject::selector);
    if (!isObjectID(objectID)) return badArgument(P::deleteObject::selector);
    Error error;
    if (!priv->tokenSessionDeleteObject(s, objectID, &error))
      return failure(std::move(error), P::deleteObject::selector);
    return Value::Array{};
  }

  static Reply attestKey(BXTokenSession& s, const Auth&, const Value& attested, const Value& attesting,
                         const Value::Bytes* nonce) {
    std::shared_ptr<BXTokenSessionDelegate> d;
    auto* priv = privateDelegate(s, d);
    if (!priv) return notImplemented(P::attestKey::selector);
    if (!isObjectID(attested) || !isObjectID(attesting)) return badArgument(P::attestKey::selector);
    Error error;
    auto r = priv->tokenSessionAttestKey(s, attested, attesting,
                                         nonce ? std::optional<Value::Bytes>(*nonce) : std::nullopt, &error);
    return single(std::move(r), std::move(error), P::attestKey::selector);
  }

  template <bool Bump>
  static Reply bumpOrCommitKey(BXTokenSession& s, const Auth&, const Value& keyID) {
    const char* selector = Bump ? P::bumpKey::selector : P::commitKey::selector;
    std::shared_ptr<BXTokenSessionDelegate> d;
    auto* priv = privateDelegate(s, d);
    if (!priv) return notImplemented(selector);
    if (!isObjectID(keyID)) return badArgument(selector);
    Error error;
    const bool ok = Bump ? priv->tokenSessionBumpKey(s, keyID, &error) : priv->tokenSessionCommitKey(s, keyID, &error);
    if (!ok) return failure(std::move(error), selector);
    return Value::Array{};
  }
};

using Request = Reply (*)(BXTokenSession&, const Value::Array&);

// Runs Fn with the views of the arguments, or answers -8 when they are not
// the declared ones.
template <class M, auto Fn>
Reply request(BXTokenSession& s, const Value::Array& args) {
  using Types = typename M::Arguments::Types;
  if (!ipc::detail::allMatch<Types>(args)) return badArgument(M::selector);
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return Fn(s, ipc::ValueType<std::tuple_element_t<I, Types>>::view(args[I])...);
  }
  (std::make_index_sequence<std::tuple_size_v<Types>>{});
}

const std::map<std::string_view, Request>& requests() {
  static const std::map<std::string_view, Request> table{
      {P::beginSession::selector, &request<P::beginSession, &Requests::beginSession>},
      {P::objectIDs::selector, &request<P::objectIDs, &Requests::objectIDs>},
      {P::supportsOperation::selector, &request<P::supportsOperation, &Requests::supportsOperation>},
      {P::signData::selector, &request<P::signData, &Requests::signData>},
      {P::decryptData::selector, &request<P::decryptData, &Requests::decryptData>},
      {P::performKeyExchange::selector, &request<P::performKeyExchange, &Requests::performKeyExchange>},
      {P::attributesOfObject::selector, &request<P::attributesOfObject, &Requests::attributesOfObject>},
      {P::createObject::selector, &request<P::createObject, &Requests::createObject>},
      {P::deleteObject::selector, &request<P::deleteObject, &Requests::deleteObject>},
      {P::attestKey::selector, &request<P::attestKey, &Requests::attestKey>},
      {P::bumpKey::selector, &request<P::bumpKey, &Requests::bumpOrCommitKey<true>>},
      {P::commitKey::selector, &request<P::commitKey, &Requests::bumpOrCommitKey<false>>},
  };
  return table;
}

}  // namespace

Result<Value::Array> BXTokenSession::dispatch(std::string_view selector, const Value::Array& args) {
  auto it = requests().find(selector);
  if (it == requests().end()) return notImplemented(std::string(selector).c_str());
  return it->second(*this, args);
}

// ---- serving a connection ----

namespace {

// Every method goes to the session's request entry, once the receiver has
// checked its arguments against the declaration.
class SessionServer : public ipc::Receiver<BXTokenSessionProtocol> {
 public:
  SessionServer(BXTokenSessionRef session, BXTokenCaller caller)
      : session_(std::move(session)), caller_(std::move(caller)) {
    forward(BXTokenSessionProtocol::methods::Types{});
  }

 private:
  template <class... M>
  void forward(std::tuple<M...>) {
    (on<M>([this](ipc::Call<M> call, auto&&...) { perform(call.invocation()); }), ...);
  }
  void perform(const ipc::InvocationPtr& invocation) {
    auto result = session_->performRequest(invocation->selector(), invocation->arguments(), caller_);
    if (result) {
      invocation->reply(std::move(result.value()));
    } else {
      invocation->replyWithError(result.error());
    }
  }

  BXTokenSessionRef session_;
  BXTokenCaller caller_;
};

}  // namespace

bool BXTokenAcceptSessionConnection(BXToken& token, const ipc::ConnectionPtr& connection, BXTokenDelegate* delegate) {
  if (!connection) return false;
  if (!delegate) delegate = dynamic_cast<BXTokenDelegate*>(&token);
  if (!delegate) return false;
  Error error;
  auto session = delegate->tokenCreateSessionWithError(token, &error);
  if (!session) return false;
  connection->setExportedInterface(BXTokenSessionProtocol::interface());
  connection->setExportedObject(std::make_shared<SessionServer>(session, BXTokenCaller::fromConnection(connection)));
  std::weak_ptr<BXToken> weakToken = token.shared_from_this();
  std::weak_ptr<BXTokenSession> weakSession = session;
  // Only a token that is its own delegate is told: another delegate object
  // may be gone by the time the client leaves.
  const bool tellToken = delegate == dynamic_cast<BXTokenDelegate*>(&token);
  connection->setInvalidationHandler([weakToken, weakSession, tellToken] {
    auto t = weakToken.lock();
    auto s = weakSession.lock();
    auto* d = t ? dynamic_cast<BXTokenDelegate*>(t.get()) : nullptr;
    if (tellToken && d && s) d->tokenTerminateSession(*t, s);
  });
  connection->resume();
  return true;
}

}  // namespace velmo
