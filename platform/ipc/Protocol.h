// Protocols: each inter-process protocol declared once, in C++ types.
//
//   struct EchoProtocol {
//     static constexpr const char* name = "VelmoEcho";
//     // echo: (text) -> [text]; anyone may call it.
//     using echo = ipc::Method<"echo", ipc::Returns<std::string>, ipc::Args<std::string>>;
//     // reset: (), one-way; only for peers entitled "com.velmo.echo.admin".
//     using reset = ipc::Oneway<"reset", ipc::Args<>, ipc::RequireEntitlement<"com.velmo.echo.admin">>;
//     using methods = ipc::Methods<echo, reset>;
//   };
//
// From the declaration come the Interface (interfaceOf<P>()), the typed
// client (Remote<P>) and the typed receiver (Receiver<P>). The wire is the
// one of Interface/Connection: nothing here changes what travels.
//
// Types: every argument and reply type has a ValueType<T> saying which
// classes it allows (its decode set), whether a Value is one of it, what a
// handler sees of it (a view into the received Value: no copy) and how to
// make a Value of it. Specialise ValueType for a type of your own.
//
// Peer policies are checked by the connection after the arguments decoded
// and before anything of the receiver runs; a refused call is logged once in
// one format ("refusing '<selector>' of <protocol> from pid=<pid>: <why>")
// and answered with kConnectionPeerRefused (a one-way call is dropped). A
// policy may name its own refusal report and ask for the connection to be
// invalidated instead of answered (protocols whose refusal text is fixed).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/Archiver.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"
#include "ipc/Entitlements.h"
#include "ipc/Interface.h"

namespace velmo::ipc {

// ------------------------------------------------------------------ names

// A string usable as a template argument: Method<"selector", ...>.
template <size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr const char* c_str() const { return chars; }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// ------------------------------------------------------------------- types

template <class T, class = void>
struct ValueType;  // specialise per type

// Value itself: any of the given classes, seen as the Value.
template <const ClassSet& (*Classes)()>
struct AnyOf {};

template <const ClassSet& (*Classes)()>
struct ValueType<AnyOf<Classes>> {
  using View = const Value&;
  static ClassSet classes() { return Classes(); }
  static bool matches(const Value&) { return true; }
  static View view(const Value& v) { return v; }
  static Value toValue(Value v) { return v; }
};

// Any property-list value.
using PropertyList = AnyOf<&propertyListClasses>;

template <>
struct ValueType<std::string> {
  using View = const std::string&;
  static ClassSet classes() { return {kClassString}; }
  static bool matches(const Value& v) { return v.isString(); }
  static View view(const Value& v) { return *v.string(); }
  static Value toValue(std::string s) { return Value(std::move(s)); }
};

template <>
struct ValueType<Value::Bytes> {
  using View = const Value::Bytes&;
  static ClassSet classes() { return {kClassData}; }
  static bool matches(const Value& v) { return v.isData(); }
  static View view(const Value& v) { return *v.data(); }
  static Value toValue(Value::Bytes b) { return Value(std::move(b)); }
};

template <>
struct ValueType<bool> {
  using View = bool;
  static ClassSet classes() { return {kClassNumber}; }
  static bool matches(const Value& v) { return v.isNumber(); }
  // Numbers read as booleans the way entitlements do: non-zero is true.
  static View view(const Value& v) { return entitlementIsTrue(v); }
  static Value toValue(bool b) { return Value(b); }
};

template <>
struct ValueType<int64_t> {
  using View = int64_t;
  static ClassSet classes() { return {kClassNumber}; }
  static bool matches(const Value& v) { return v.isInteger() || v.isBool(); }
  static View view(const Value& v) { return v.isBool() ? int64_t(*v.boolValue()) : *v.integerValue(); }
  static Value toValue(int64_t i) { return Value(i); }
};

template <>
struct ValueType<double> {
  using View = double;
  static ClassSet classes() { return {kClassNumber}; }
  static bool matches(const Value& v) { return v.isInteger() || v.isDouble(); }
  static View view(const Value& v) { return *v.doubleValue(); }
  static Value toValue(double d) { return Value(d); }
};

template <>
struct ValueType<EndpointPtr> {
  using View = EndpointPtr;
  static ClassSet classes() { return {kEndpointClassName}; }
  static bool matches(const Value& v) { return v.objectAs<Endpoint>() != nullptr; }
  static View view(const Value& v) { return v.objectAs<Endpoint>(); }
  static Value toValue(EndpointPtr e) { return e ? Value(std::move(e)) : Value(); }
};

// An object of an archivable class C (C::kClassName; C::registerClass(),
// when C has it, runs before the class is named).
template <class C>
struct Object {};

template <class C>
struct ValueType<Object<C>> {
  using View = std::shared_ptr<C>;
  static ClassSet classes() {
    if constexpr (requires { C::registerClass(); }) C::registerClass();
    return {C::kClassName};
  }
  static bool matches(const Value& v) { return v.objectAs<C>() != nullptr; }
  static View view(const Value& v) { return v.objectAs<C>(); }
  static Value toValue(std::shared_ptr<C> c) { return c ? Value(std::move(c)) : Value(); }
};

// An error carried as a value (archived VError).
template <>
struct ValueType<Error> {
  using View = Error;
  static ClassSet classes() {
    ClassSet s = propertyListClasses();
    s.insert(kErrorClassName);
    return s;
  }
  static bool matches(const Value& v) { return Error::fromValue(v).has_value(); }
  static View view(const Value& v) { return *Error::fromValue(v); }
  static Value toValue(const Error& e) { return e.toValue(); }
};

// A dictionary whose values are of the given classes (keys are strings).
template <const ClassSet& (*Classes)()>
struct DictionaryOf {};

template <const ClassSet& (*Classes)()>
struct ValueType<DictionaryOf<Classes>> {
  using View = const Value::Dictionary&;
  static ClassSet classes() {
    ClassSet s = Classes();
    s.insert(kClassDictionary);
    s.insert(kClassString);
    return s;
  }
  static bool matches(const Value& v) { return v.isDictionary(); }
  static View view(const Value& v) { return *v.dictionary(); }
  static Value toValue(Value::Dictionary d) { return Value(std::move(d)); }
};
using PropertyListDictionary = DictionaryOf<&propertyListClasses>;

// An array whose every element is a T.
template <class T>
struct ArrayOf {};

template <class T>
struct ValueType<ArrayOf<T>> {
  using View = const Value::Array&;
  static ClassSet classes() {
    ClassSet s = ValueType<T>::classes();
    s.insert(kClassArray);
    return s;
  }
  static bool matches(const Value& v) {
    const Value::Array* a = v.array();
    if (!a) return false;
    for (const Value& e : *a)
      if (!ValueType<T>::matches(e)) return false;
    return true;
  }
  static View view(const Value& v) { return *v.array(); }
  static Value toValue(Value::Array a) { return Value(std::move(a)); }
};

// A T or null. A handler sees a pointer (null when absent) for T seen by
// reference, std::optional otherwise; shared pointers stay shared pointers.
template <class T>
struct Nullable {};

namespace detail {
template <class V>
struct NullableView {
  using type = std::optional<V>;
  static type none() { return std::nullopt; }
  static type some(V v) { return type(std::move(v)); }
};
template <class V>
struct NullableView<const V&> {
  using type = const V*;
  static type none() { return nullptr; }
  static type some(const V& v) { return &v; }
};
template <class V>
struct NullableView<std::shared_ptr<V>> {
  using type = std::shared_ptr<V>;
  static type none() { return nullptr; }
  static type some(std::shared_ptr<V> v) { return v; }
};
}  // namespace detail

template <class T>
struct ValueType<Nullable<T>> {
  using Inner = ValueType<T>;
  using Views = detail::NullableView<typename Inner::View>;
  using View = typename Views::type;
  static ClassSet classes() {
    ClassSet s = Inner::classes();
    s.insert(kClassNull);
    return s;
  }
  static bool matches(const Value& v) { return v.isNull() || Inner::matches(v); }
  static View view(const Value& v) { return v.isNull() ? Views::none() : Views::some(Inner::view(v)); }
  template <class A>
  static Value toValue(A&& a) {
    if constexpr (std::is_same_v<std::decay_t<A>, std::nullptr_t>) {
      return Value();
    } else if constexpr (requires { a.has_value(); }) {
      return a.has_value() ? Inner::toValue(*std::forward<A>(a)) : Value();
    } else if constexpr (std::is_pointer_v<std::decay_t<A>>) {
      return a ? Inner::toValue(*a) : Value();
    } else {
      return Inner::toValue(std::forward<A>(a));
    }
  }
};

template <class T>
using ViewOf = typename ValueType<T>::View;

// --------------------------------------------------------------- policies

// Policy declarations, the last template argument of Method/Oneway (or a
// protocol's `peer` member, which applies to every method). A refusal
// traits type R, when given, has `static void report(const Connection&,
// const Value::Array&)` and `static constexpr bool invalidate`.
struct AnyPeer {
  static PeerPolicy policy() { return {}; }
};

namespace detail {
template <class R>
void applyRefusal(PeerPolicy& p) {
  if constexpr (!std::is_void_v<R>) {
    p.report = &R::report;
    p.invalidateOnRefusal = R::invalidate;
  }
}
}  // namespace detail

template <FixedString Key, class Refusal = void>
struct RequireEntitlement {
  static PeerPolicy policy() {
    PeerPolicy p;
    p.kind = PeerPolicy::Kind::Entitlement;
    p.entitlement = Key.c_str();
    detail::applyRefusal<Refusal>(p);
    return p;
  }
};

template <FixedString Key, FixedString Listed, class Refusal = void>
struct RequireListing {
  static PeerPolicy policy() {
    PeerPolicy p;
    p.kind = PeerPolicy::Kind::EntitlementListing;
    p.entitlement = Key.c_str();
    p.listed = Listed.c_str();
    detail::applyRefusal<Refusal>(p);
    return p;
  }
};

// The entitlement must list the (string) argument at Index.
template <FixedString Key, int Index, class Refusal = void>
struct RequireListingArgument {
  static PeerPolicy policy() {
    PeerPolicy p;
    p.kind = PeerPolicy::Kind::EntitlementListing;
    p.entitlement = Key.c_str();
    p.listedArgument = Index;
    detail::applyRefusal<Refusal>(p);
    return p;
  }
};

// C has `static bool allowed(const Connection&, const Value::Array&)` and
// `static constexpr const char* description` (why a refused peer was refused).
template <class C, class Refusal = void>
struct RequireCallback {
  static PeerPolicy policy() {
    PeerPolicy p;
    p.kind = PeerPolicy::Kind::Callback;
    p.callback = &C::allowed;
    p.description = C::description;
    detail::applyRefusal<Refusal>(p);
    return p;
  }
};

// ----------------------------------------------------------------- methods

template <class... T>
struct Args {
  static constexpr size_t count = sizeof...(T);
  using Types = std::tuple<T...>;
};
template <class... T>
struct Returns {
  static constexpr size_t count = sizeof...(T);
  using Types = std::tuple<T...>;
};

struct NoReply {};

template <FixedString Selector, class ReplyT, class ArgsT, class Policy = AnyPeer>
struct Method {
  static constexpr const char* selector = Selector.c_str();
  using Reply = ReplyT;
  using Arguments = ArgsT;
  using Peer = Policy;
  static constexpr bool oneway = std::is_same_v<ReplyT, NoReply>;
};

template <FixedString Selector, class ArgsT, class Policy = AnyPeer>
using Oneway = Method<Selector, NoReply, ArgsT, Policy>;

template <class... M>
struct Methods {
  using Types = std::tuple<M...>;
};

namespace detail {

template <class Tuple>
struct ClassSets;
template <class... T>
struct ClassSets<std::tuple<T...>> {
  static std::vector<ClassSet> get() { return {ValueType<T>::classes()...}; }
};

template <class Tuple, size_t... I>
bool allMatch(const Value::Array& values, std::index_sequence<I...>) {
  return values.size() == sizeof...(I) && (ValueType<std::tuple_element_t<I, Tuple>>::matches(values[I]) && ...);
}
template <class Tuple>
bool allMatch(const Value::Array& values) {
  return allMatch<Tuple>(values, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple, class... A, size_t... I>
Value::Array toValues(std::index_sequence<I...>, A&&... a) {
  Value::Array out;
  out.reserve(sizeof...(A));
  (out.push_back(ValueType<std::tuple_element_t<I, Tuple>>::toValue(std::forward<A>(a))), ...);
  return out;
}
template <class Tuple, class... A>
Value::Array toValues(A&&... a) {
  static_assert(sizeof...(A) == std::tuple_size_v<Tuple>, "wrong number of values for the method");
  return toValues<Tuple>(std::make_index_sequence<sizeof...(A)>{}, std::forward<A>(a)...);
}

template <class P>
PeerPolicy protocolPolicy() {
  if constexpr (requires { typename P::peer; })
    return P::peer::policy();
  else
    return {};
}

template <class P, class M>
PeerPolicy methodPolicy() {
  PeerPolicy p = M::Peer::policy();
  return p.isNone() ? protocolPolicy<P>() : p;
}

template <class P, class M>
void declare(Interface& i) {
  std::vector<ClassSet> args = ClassSets<typename M::Arguments::Types>::get();
  if constexpr (M::oneway)
    i.oneway(M::selector, std::move(args));
  else
    i.method(M::selector, std::move(args), ClassSets<typename M::Reply::Types>::get());
  i.setPolicy(M::selector, methodPolicy<P, M>());
}

template <class P, class Tuple>
struct DeclareAll;
template <class P, class... M>
struct DeclareAll<P, std::tuple<M...>> {
  static void run(Interface& i) { (declare<P, M>(i), ...); }
};

// The one synchronous call with a time-out: the reply values or the call's
// error, or that no reply came in time (a late reply is dropped). From any
// thread.
struct SyncOutcome {
  bool timedOut = false;
  std::optional<Error> error;
  Value::Array values;
};
SyncOutcome syncCall(const ConnectionPtr& connection, std::string_view selector, Value::Array arguments,
                     std::chrono::milliseconds timeout);

Error badReplyError(std::string_view protocol, std::string_view selector);
Error timeoutError(std::string_view selector);

}  // namespace detail

// The exported or remote interface of protocol P, made once.
template <class P>
const InterfacePtr& interfaceOf() {
  static const InterfacePtr iface = [] {
    auto i = std::make_shared<Interface>(P::name);
    detail::DeclareAll<P, typename P::methods::Types>::run(*i);
    return InterfacePtr(std::move(i));
  }();
  return iface;
}

// Checks the protocol-wide policy (P::peer) of a new connection; a refused
// peer gets the policy's refusal (and its connection, if the policy says
// so, is invalidated). For listeners that refuse at accept time.
template <class P>
bool admit(const ConnectionPtr& connection) {
  PeerPolicy p = detail::protocolPolicy<P>();
  if (p.isNone() || p.allows(*connection, {})) return true;
  p.logRefusal(*connection, P::name, "", {});
  if (p.invalidateOnRefusal) connection->invalidate();
  return false;
}

// --------------------------------------------------------------- replies

// A reply of method M, checked against its reply types. get<I>() is a view
// into the reply (valid while the TypedReply lives).
template <class M>
class TypedReply {
 public:
  using Types = typename M::Reply::Types;
  explicit TypedReply(Value::Array values) : values_(std::move(values)) {}
  template <size_t I = 0>
  ViewOf<std::tuple_element_t<I, Types>> get() const {
    return ValueType<std::tuple_element_t<I, Types>>::view(values_[I]);
  }
  const Value::Array& values() const { return values_; }
  Value::Array& values() { return values_; }

 private:
  Value::Array values_;
};

// ----------------------------------------------------------------- client

// A reply that came but is not of the declared types.
inline bool isMalformedReply(const Error& e) {
  return e.domain() == kFoundationErrorDomain && e.code() == kConnectionReplyMalformed;
}

// Calls to the peer's object of protocol P over a connection whose remote
// interface is interfaceOf<P>() (set by the constructor).
template <class P>
class Remote {
 public:
  Remote() = default;
  explicit Remote(ConnectionPtr connection) : connection_(std::move(connection)) {
    if (connection_) connection_->setRemoteInterface(interfaceOf<P>());
  }
  const ConnectionPtr& connection() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }

  // Asynchronous call with a typed reply handler; exactly one run, on the
  // connection's queue, with the reply or the call's error. Arguments are
  // the method's values, then the handler.
  template <class M, class... A>
  void call(A&&... a) {
    static_assert(!M::oneway, "one-way methods are sent");
    callWith<M>(std::make_index_sequence<sizeof...(A) - 1>{}, std::forward_as_tuple(std::forward<A>(a)...));
  }

  // A one-way message.
  template <class M, class... A>
  void send(A&&... a) {
    if (!connection_) return;
    connection_->remoteObjectProxy()->send(M::selector,
                                           detail::toValues<typename M::Arguments::Types>(std::forward<A>(a)...));
  }

  // Synchronous call: the typed reply, the call's error, or ETIMEDOUT in the
  // POSIX domain when no reply came within timeout.
  template <class M, class... A>
  Result<TypedReply<M>> callSync(std::chrono::milliseconds timeout, A&&... a) const {
    auto r = callWithin<M>(timeout, std::forward<A>(a)...);
    if (!r) return detail::timeoutError(M::selector);
    return std::move(*r);
  }
  // The same, nullopt when no reply came in time (callers that report a
  // time-out in their own terms).
  template <class M, class... A>
  std::optional<Result<TypedReply<M>>> callWithin(std::chrono::milliseconds timeout, A&&... a) const {
    static_assert(!M::oneway, "one-way methods are sent");
    auto r = detail::syncCall(connection_, M::selector,
                              detail::toValues<typename M::Arguments::Types>(std::forward<A>(a)...), timeout);
    if (r.timedOut) return std::nullopt;
    if (r.error) return Result<TypedReply<M>>(std::move(*r.error));
    return checked<M>(std::move(r.values));
  }

  template <class M>
  static Result<TypedReply<M>> checked(Value::Array values) {
    if (!detail::allMatch<typename M::Reply::Types>(values)) return detail::badReplyError(P::name, M::selector);
    return TypedReply<M>(std::move(values));
  }

 private:
  template <class M, size_t... I, class T>
  void callWith(std::index_sequence<I...>, T&& all) {
    auto handler = std::move(std::get<sizeof...(I)>(all));
    auto values =
        detail::toValues<typename M::Arguments::Types>(std::forward<std::tuple_element_t<I, T>>(std::get<I>(all))...);
    auto done = [h = std::move(handler)](std::optional<Error> error, Value::Array values) mutable {
      if (error) return h(Result<TypedReply<M>>(std::move(*error)));
      h(checked<M>(std::move(values)));
    };
    if (!connection_)
      return done(Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid, "no connection"),
                  {});
    auto shared = std::make_shared<decltype(done)>(std::move(done));
    connection_->remoteObjectProxyWithErrorHandler([shared](const Error& e) { (*shared)(e, {}); })
        ->call(M::selector, std::move(values), [shared](Reply reply) {
          if (reply.error) return (*shared)(std::move(reply.error), {});
          (*shared)(std::nullopt, std::move(reply.values));
        });
  }

  ConnectionPtr connection_;
};

// --------------------------------------------------------------- receiver

// One incoming call of method M, handed to its handler with the typed
// arguments. Copy it to answer later; an unanswered call is answered with
// kConnectionReplyInvalid when the last copy goes.
template <class M>
class Call {
 public:
  explicit Call(InvocationPtr invocation) : invocation_(std::move(invocation)) {}
  template <class... A>
  void reply(A&&... a) const {
    static_assert(!M::oneway, "one-way methods have no reply");
    invocation_->reply(detail::toValues<typename M::Reply::Types>(std::forward<A>(a)...));
  }
  void replyWithError(const Error& error) const { invocation_->replyWithError(error); }
  ConnectionPtr connection() const { return invocation_->connection(); }
  const InvocationPtr& invocation() const { return invocation_; }

 private:
  InvocationPtr invocation_;
};

// The exported object of protocol P: one handler per method, each run with
// the call and the views of its arguments. Arguments that are not of the
// declared types invalidate the connection (as arguments outside their
// classes do) before any handler runs.
template <class P>
class Receiver : public ExportedObject {
 public:
  // A member function of an object the receiver does not keep alive.
  template <class M, class C, class F>
  Receiver& on(std::weak_ptr<C> object, F C::*fn) {
    return on<M>([object = std::move(object), fn](Call<M> call, auto&&... args) {
      if (auto o = object.lock()) ((*o).*fn)(std::move(call), std::forward<decltype(args)>(args)...);
    });
  }
  // A member function of an object that outlives the receiver.
  template <class M, class C, class F>
  Receiver& on(C* object, F C::*fn) {
    return on<M>([object, fn](Call<M> call, auto&&... args) {
      (object->*fn)(std::move(call), std::forward<decltype(args)>(args)...);
    });
  }
  // Any callable taking (Call<M>, views of the arguments...).
  template <class M, class F>
  Receiver& on(F handler) {
    handlers_[M::selector] = [h = std::move(handler)](const InvocationPtr& inv) mutable {
      using Types = typename M::Arguments::Types;
      if (!detail::allMatch<Types>(inv->arguments())) {
        if (auto c = inv->connection()) c->invalidate();
        return;
      }
      dispatch<M>(h, inv, std::make_index_sequence<std::tuple_size_v<Types>>{});
    };
    return *this;
  }

  void handleInvocation(const InvocationPtr& invocation) override {
    auto it = handlers_.find(invocation->selector());
    if (it != handlers_.end()) it->second(invocation);
    // else: the dropped invocation answers with an error.
  }

  // Exports this receiver on connection (interface and object).
  static void exportOn(const ConnectionPtr& connection, std::shared_ptr<Receiver> receiver) {
    connection->setExportedInterface(interfaceOf<P>());
    connection->setExportedObject(std::move(receiver));
  }

 private:
  template <class M, class F, size_t... I>
  static void dispatch(F& h, const InvocationPtr& inv, std::index_sequence<I...>) {
    using Types = typename M::Arguments::Types;
    const Value::Array& a = inv->arguments();
    h(Call<M>(inv), ValueType<std::tuple_element_t<I, Types>>::view(a[I])...);
  }

  std::map<std::string, std::function<void(const InvocationPtr&)>, std::less<>> handlers_;
};

}  // namespace velmo::ipc
