/*
 * Keeps a process-wide table of classes and, per class, tables of methods by name, and turns a
 * selector into a call at run time. Lookups walk from a class up its superclass links and hand
 * back copies, while installations change only the named class's own tables. Sending copies the
 * method out, lets the lock go and then calls it. The lock is not recursive, so code that already
 * holds it must use findLocked and not the lookups of Class. A superclass has to be registered
 * before its subclasses, since its pointer is passed in and fixed at construction.
 */
#include "foundation/Runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"

namespace velmo::rt {

namespace {

const Log& runtimeLog() {
  static const Log log("com.velmo.runtime", "runtime");
  return log;
}

// One lock for the class table and every method table: lookups share it,
// registrations and installations take it alone.
struct Registry {
  std::shared_mutex m;
  // Owns the classes; ordered points into it. Both change together under the exclusive lock, and
  // entries are not removed, which keeps the raw pointers valid.
  std::map<std::string, std::unique_ptr<Class>, std::less<>> byName;
  std::vector<const Class*> ordered;
};

Registry& registry() {
  static NeverDestroyed<Registry> r;  // lives as long as any class pointer
  return *r;
}

Error runtimeError(int64_t code, std::string text) {
  return Error::withDescription(kRuntimeErrorDomain, code, std::move(text));
}

}  // namespace

// The part of a class that changes after registration, guarded by the registry's lock and not by
// one of its own. std::less<> lets the maps be searched by string_view without building a string.
struct Class::State {
  std::map<std::string, Method, std::less<>> methods;
  std::map<std::string, ClassMethod, std::less<>> classMethods;
  std::vector<std::string> protocols;
  std::vector<std::string> categories;
};

// ---- Any

bool Any::isNil() const {
  if (std::holds_alternative<std::monostate>(v_)) return true;
  // An empty Id counts as nil too, though operator== tells the two apart: Any() and Any(Id()) are
  // both nil but unequal, because they hold different alternatives.
  if (auto* o = std::get_if<Id>(&v_)) return !*o;
  return false;
}
std::optional<bool> Any::boolValue() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
// A bool converts, a double does not: true answers 1, while 2.0 answers nothing rather than being
// cut to 2.
std::optional<int64_t> Any::integerValue() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  return std::nullopt;
}
// Integers widen but bools do not: 3 answers 3.0, true answers nothing. Integers beyond 2^53 may
// be rounded.
std::optional<double> Any::doubleValue() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}
// Points into this Any, so it holds only until the Any is changed or destroyed. Null for the other
// kinds.
const std::string* Any::string() const { return std::get_if<std::string>(&v_); }
Id Any::object() const {
  if (auto* o = std::get_if<Id>(&v_)) return *o;
  return nullptr;
}
// For display, not for reading back: a string comes out unquoted, so the text "nil" looks like a
// real nil, and 0.5 prints as "0.500000".
std::string Any::description() const {
  struct V {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(bool b) const { return b ? "YES" : "NO"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Id& o) const { return o ? "<" + o->className() + ">" : "nil"; }
  };
  return std::visit(V{}, v_);
}

std::string Signature::description() const {
  std::string s = returnType + "(";
  for (size_t i = 0; i < argumentTypes.size(); ++i) s += (i ? ", " : "") + argumentTypes[i];
  return s + ")";
}

// ---- Class

Class::Class(std::string name, const Class* super, std::string image, uint64_t index, std::function<Id()> factory)
    : name_(std::move(name)),
      super_(super),
      image_(std::move(image)),
      index_(index),
      factory_(std::move(factory)),
      state_(std::make_unique<State>()) {}
Class::~Class() = default;

// Needs no lock, because super_ is set in the constructor and not changed afterwards. A null other
// answers false, as the walk ends before comparing it.
bool Class::isSubclassOfClass(const Class* other) const {
  for (const Class* c = this; c; c = c->super_)
    if (c == other) return true;
  return false;
}

// The nearest definition wins, so a subclass hides its superclass's method. The Method is copied
// while the lock is held; the caller can then run it unlocked, and a replacement made meanwhile
// does not destroy the function being run.
std::optional<Method> Class::instanceMethod(std::string_view name) const {
  std::shared_lock lock(registry().m);
  for (const Class* c = this; c; c = c->super_) {
    auto it = c->state_->methods.find(name);
    if (it != c->state_->methods.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<ClassMethod> Class::classMethod(std::string_view name) const {
  std::shared_lock lock(registry().m);
  for (const Class* c = this; c; c = c->super_) {
    auto it = c->state_->classMethods.find(name);
    if (it != c->state_->classMethods.end()) return it->second;
  }
  return std::nullopt;
}

bool Class::hasOwnInstanceMethod(std::string_view name) const {
  std::shared_lock lock(registry().m);
  return state_->methods.contains(name);
}

bool Class::conformsToProtocol(std::string_view protocol) const {
  std::shared_lock lock(registry().m);
  for (const Class* c = this; c; c = c->super_)
    if (std::ranges::find(c->state_->protocols, protocol) != c->state_->protocols.end()) return true;
  return false;
}

// Runs the factory without the lock, so a constructor may itself look up or register classes.
Id Class::createInstance() const { return factory_ ? factory_() : nullptr; }

// ---- Object

Object::~Object() = default;

const Class* Object::classObject() {
  // Only the address of cls is used while it is being initialised, to find the image; its value is
  // not read yet.
  static const Class* cls = registerClass("Object", nullptr, &cls, [] { return std::make_shared<Object>(); });
  return cls;
}

bool Object::isKindOfClass(const Class* cls) const { return cls && isa()->isSubclassOfClass(cls); }

bool Object::respondsToSelector(std::string_view selector) const { return isa()->instanceMethod(selector).has_value(); }

// ---- registration

std::string imagePathOfAddress(const void* address) {
  Dl_info info{};
  if (address && dladdr(address, &info) && info.dli_fname) return info.dli_fname;
  return "";
}

const Class* registerClass(std::string name, const Class* superclass, const void* imageAddress,
                           std::function<Id()> factory) {
  // Resolved before the lock is taken, so the dladdr lookup does not hold up other threads.
  std::string image = imagePathOfAddress(imageAddress);
  Registry& r = registry();
  std::unique_lock lock(r.m);
  if (auto it = r.byName.find(name); it != r.byName.end()) {
    const Class* existing = it->second.get();
    // The fault is logged after unlocking, so log sinks run outside the lock and may use the
    // runtime. existing stays valid because classes are not removed.
    lock.unlock();
    runtimeLog().fault("Class %{public}s is registered by both %{public}s and %{public}s; the first is used",
                       name.c_str(), existing->imagePath().c_str(), image.c_str());
    return existing;
  }
  // name is copied here and moved into the map key only below. The index is the count so far plus
  // one, so with two classes registered the next one gets 3.
  auto cls = std::make_unique<Class>(name, superclass, std::move(image), r.ordered.size() + 1, std::move(factory));
  const Class* p = cls.get();
  r.byName.emplace(std::move(name), std::move(cls));
  r.ordered.push_back(p);
  return p;
}

const Class* classNamed(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lock(r.m);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second.get();
}

std::vector<const Class*> allClasses() {
  std::shared_lock lock(registry().m);
  return registry().ordered;
}

bool addMethod(const Class* cls, std::string name, Signature signature, Imp imp) {
  if (!cls || !imp) return false;
  std::unique_lock lock(registry().m);
  auto& methods = cls->state().methods;
  if (methods.contains(name)) return false;
  // The record takes its copy of name first; the next line moves name into the key.
  Method m{name, std::move(signature), std::move(imp)};
  methods.emplace(std::move(name), std::move(m));
  return true;
}

bool addClassMethod(const Class* cls, std::string name, Signature signature, ClassImp imp) {
  if (!cls || !imp) return false;
  std::unique_lock lock(registry().m);
  auto& methods = cls->state().classMethods;
  if (methods.contains(name)) return false;
  ClassMethod m{name, std::move(signature), std::move(imp)};
  methods.emplace(std::move(name), std::move(m));
  return true;
}

// Looks only at the class's own table: overriding an inherited method returns an empty Imp, as
// does a null cls or imp, which installs nothing.
Imp replaceMethod(const Class* cls, std::string name, Signature signature, Imp imp) {
  if (!cls || !imp) return {};
  std::unique_lock lock(registry().m);
  auto& methods = cls->state().methods;
  Imp previous;
  if (auto it = methods.find(name); it != methods.end()) previous = std::move(it->second.imp);
  methods[name] = Method{name, std::move(signature), std::move(imp)};
  return previous;
}

void addProtocol(const Class* cls, std::string protocol) {
  if (!cls) return;
  std::unique_lock lock(registry().m);
  auto& protocols = cls->state().protocols;
  if (std::ranges::find(protocols, protocol) == protocols.end()) protocols.push_back(std::move(protocol));
}

namespace {
// Under the exclusive lock: the method as the class sees it.
const Method* findLocked(const Class* cls, std::string_view name) {
  for (const Class* c = cls; c; c = c->superclass()) {
    auto it = c->state().methods.find(name);
    if (it != c->state().methods.end()) return &it->second;
  }
  return nullptr;
}
}  // namespace

Result<void> exchangeImplementations(const Class* cls, std::string_view a, std::string_view b) {
  if (!cls) return runtimeError(RuntimeError::NoSuchClass, "no class");
  std::unique_lock lock(registry().m);
  const Method* ma = findLocked(cls, a);
  const Method* mb = findLocked(cls, b);
  if (!ma || !mb)
    return runtimeError(RuntimeError::UnrecognizedSelector, cls->name() + " has no method " + std::string(ma ? b : a));
  if (ma->signature != mb->signature)
    return runtimeError(RuntimeError::SignatureMismatch,
                        "signatures of " + std::string(a) + " and " + std::string(b) + " differ");
  // Both methods are copied before anything is written, since ma and mb may point at the very
  // entries being replaced. If the class inherits f and defines g, it ends up with its own f
  // running the old g and a g running the inherited f, while the superclass's f is unchanged.
  Method copyA = *ma, copyB = *mb;
  auto& methods = cls->state().methods;
  std::swap(copyA.imp, copyB.imp);
  methods[std::string(a)] = std::move(copyA);
  methods[std::string(b)] = std::move(copyB);
  return {};
}

Result<void> addCategory(const Class* cls, const Category& category) {
  if (!cls) return runtimeError(RuntimeError::NoSuchClass, "no class for category " + category.name);
  std::unique_lock lock(registry().m);
  auto& methods = cls->state().methods;
  // The first pass only checks, so a failure returns before any table is touched. Inherited
  // methods are checked as well, because an override must keep their signature.
  for (const auto& m : category.methods) {
    if (!m.imp)
      return runtimeError(RuntimeError::BadArguments, category.name + ": " + m.name + " has no implementation");
    if (const Method* existing = findLocked(cls, m.name); existing && existing->signature != m.signature)
      return runtimeError(RuntimeError::SignatureMismatch, category.name + ": " + cls->name() + " " + m.name + " is " +
                                                               existing->signature.description() + ", not " +
                                                               m.signature.description());
  }
  for (const auto& m : category.methods) {
    Imp original;
    if (auto it = methods.find(m.name); it != methods.end()) {
      // Copied, so the category keeps calling this implementation even if the class's entry is
      // replaced later. Categories stack this way: with A installed first and B second on the same
      // method, B's original is A's wrapper, whose original is the class's own method.
      original = it->second.imp;
    } else {
      // Resolved at call time, so that later changes to the superclass count.
      const Class* super = cls->superclass();
      std::string name = m.name;
      original = [super, name](const Id& self, const Args& args) -> Any {
        if (!super) return Any();
        // Takes the shared lock anew, which works because this runs during a send, after the lock
        // was released. The search starts at the superclass; starting at the class would find the
        // category's method again and recurse.
        auto method = super->instanceMethod(name);
        return method ? method->imp(self, args) : Any();
      };
    }
    // Wraps the three-argument category function as an ordinary Imp, so sending needs no special
    // case. Both functions are captured by value, so the Category may be destroyed after
    // installation.
    Imp imp = [categoryImp = m.imp, original](const Id& self, const Args& args) {
      return categoryImp(self, args, original);
    };
    methods[m.name] = Method{m.name, m.signature, std::move(imp)};
  }
  cls->state().categories.push_back(category.name);
  return {};
}

// Lists only the class's own categories, not those installed on its superclasses.
std::vector<std::string> categoriesOfClass(const Class* cls) {
  if (!cls) return {};
  std::shared_lock lock(registry().m);
  return cls->state().categories;
}

Result<Any> send(const Id& receiver, std::string_view selector, const Args& args) {
  // A success holding nil, not an error, so callers can chain sends without testing each receiver.
  if (!receiver) return Any();
  auto method = receiver->isa()->instanceMethod(selector);
  if (!method)
    return runtimeError(RuntimeError::UnrecognizedSelector,
                        "-[" + receiver->className() + " " + std::string(selector) + "]: unrecognized selector");
  // Only the number of arguments is compared with the signature; the implementation has to check
  // their kinds through Any's accessors.
  if (method->signature.argumentTypes.size() != args.size())
    return runtimeError(RuntimeError::BadArguments, "-[" + receiver->className() + " " + std::string(selector) +
                                                        "] takes " +
                                                        std::to_string(method->signature.argumentTypes.size()) +
                                                        " arguments, not " + std::to_string(args.size()));
  return method->imp(receiver, args);
}

Result<Any> sendClass(const Class* cls, std::string_view selector, const Args& args) {
  if (!cls) return Any();
  auto method = cls->classMethod(selector);
  if (!method)
    return runtimeError(RuntimeError::UnrecognizedSelector,
                        "+[" + cls->name() + " " + std::string(selector) + "]: unrecognized selector");
  if (method->signature.argumentTypes.size() != args.size())
    return runtimeError(RuntimeError::BadArguments,
                        "+[" + cls->name() + " " + std::string(selector) + "]: wrong argument count");
  // Passes the class the message was sent to, not the one that defines the method, so an inherited
  // class method can tell which subclass it serves.
  return method->imp(*cls, args);
}

}  // namespace velmo::rt
