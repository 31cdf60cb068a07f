#include "brellix/token/BXTokenSession.h"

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
  return Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure,
                                "'" + std::string(selector) + "' failed");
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

std::optional<Value::Bytes> BXTokenSessionDelegate::tokenSessionPerformKeyExchange(BXTokenSession&,
                                                                                   const Value::Bytes&, const Value&,
                                                                                   const BXKeyAlgorithm&,
                                                                                   const Value::Dictionary&,
                                                                                   Error* error) {
  setError(error, notImplemented("key exchange"));
  return std::nullopt;
}

std::optional<Value::Dictionary> BXTokenSessionDelegate::tokenSessionAttributesOfObject(BXTokenSession&,
                                                                                        const Value&, Error* error) {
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

Result<Value::Array> BXTokenSession::dispatch(std::string_view selector, const Value::Array& args) {
  auto arg = [&](size_t i) -> const Value& { return i < args.size() ? args[i] : nullValue(); };
  auto dictionaryArg = [&](size_t i) -> Value::Dictionary {
    const auto* d = arg(i).dictionary();
    return d ? *d : Value::Dictionary{};
  };
  auto objectIDArg = [&](size_t i) { return arg(i).isData() || arg(i).isDictionary(); };

  if (selector == sel::BeginSession) return Value::Array{};
  if (selector == sel::ObjectIDs) {
    auto t = token();
    auto* tokenDelegate = t ? dynamic_cast<BXTokenDelegate*>(t.get()) : nullptr;
    return Value::Array{Value(tokenDelegate ? tokenDelegate->tokenObjectIDs(*t) : Value::Array{})};
  }

  auto d = delegate();
  if (!d) return notImplemented(std::string(selector).c_str());
  auto* priv = dynamic_cast<BXTokenSessionPrivateDelegate*>(d.get());
  Error error;

  if (selector == sel::SupportsOperation) {
    auto op = arg(0).integerValue();
    const auto* alg = arg(2).string();
    if (!op || !alg) return badArgument(selector);
    return Value::Array{Value(d->tokenSessionSupportsOperation(*this, *op, arg(1), BXKeyAlgorithm(*alg),
                                                               dictionaryArg(3)))};
  }
  if (selector == sel::SignData) {
    const auto* data = arg(1).data();
    const auto* alg = arg(3).string();
    if (!data || !objectIDArg(2) || !alg) return badArgument(selector);
    auto r = d->tokenSessionSignData(*this, *data, arg(2), BXKeyAlgorithm(*alg), &error);
    if (!r) return failure(std::move(error), selector);
    return Value::Array{Value(std::move(*r))};
  }
  if (selector == sel::DecryptData) {
    const auto* data = arg(1).data();
    const auto* alg = arg(3).string();
    if (!data || !objectIDArg(2) || !alg) return badArgument(selector);
    auto r = d->tokenSessionDecryptData(*this, *data, arg(2), BXKeyAlgorithm(*alg), dictionaryArg(4), &error);
    if (!r) return failure(std::move(error), selector);
    return Value::Array{Value(std::move(*r))};
  }
  if (selector == sel::PerformKeyExchange) {
    const auto* peer = arg(1).data();
    const auto* alg = arg(3).string();
    if (!peer || !objectIDArg(2) || !alg) return badArgument(selector);
    auto r = d->tokenSessionPerformKeyExchange(*this, *peer, arg(2), BXKeyAlgorithm(*alg), dictionaryArg(4), &error);
    if (!r) return failure(std::move(error), selector);
    return Value::Array{Value(std::move(*r))};
  }
  if (selector == sel::AttributesOfObject) {
    if (!objectIDArg(1)) return badArgument(selector);
    auto r = d->tokenSessionAttributesOfObject(*this, arg(1), &error);
    if (!r) return failure(std::move(error), selector);
    return Value::Array{Value(std::move(*r))};
  }

  if (!priv) return notImplemented(std::string(selector).c_str());
  if (selector == sel::CreateObject) {
    if (!arg(1).isDictionary()) return badArgument(selector);
    auto r = priv->tokenSessionCreateObjectWithAttributes(*this, *arg(1).dictionary(), &error);
    if (!r) return failure(std::move(error), selector);
    return Value::Array{Value(std::move(*r))};
  }
  if (selector == sel::DeleteObject) {
    if (!objectIDArg(1)) return badArgument(selector);
    if (!priv->tokenSessionDeleteObject(*this, arg(1), &error)) return failure(std::move(error), selector);
    return Value::Array{};
  }
  if (selector == sel::AttestKey) {
    if (!objectIDArg(1) || !objectIDArg(2)) return badArgument(selector);
    std::optional<Value::Bytes> nonce;
    if (const auto* n = arg(3).data()) nonce = *n;
    auto r = priv->tokenSessionAttestKey(*this, arg(1), arg(2), nonce, &error);
    if (!r) return failure(std::move(error), selector);
    return Value::Array{Value(std::move(*r))};
  }
  if (selector == sel::BumpKey || selector == sel::CommitKey) {
    if (!objectIDArg(1)) return badArgument(selector);
    const bool ok = selector == sel::BumpKey ? priv->tokenSessionBumpKey(*this, arg(1), &error)
                                             : priv->tokenSessionCommitKey(*this, arg(1), &error);
    if (!ok) return failure(std::move(error), selector);
    return Value::Array{};
  }
  return notImplemented(std::string(selector).c_str());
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
