/*
 * Adapts ui objects and their decoding methods to the object runtime, so that classes can be
 * found, allocated and extended by name. defineClass() registers an allocator and a decoder;
 * allocate() and method() look them up again and hide the boxing from callers. Objects and the
 * coder travel through runtime calls inside Boxed, packed by box() and unpacked by unbox(). Having
 * an "alloc" class method is what marks a runtime class as belonging to the ui, and uiClass()
 * applies that test for the lookups.
 */
#include "ui/Object.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/Format.h"
#include "foundation/Runtime.h"
#include "ui/Exception.h"

namespace velmo::ui {

namespace {

// The runtime carries ui objects and the coder in a box: its methods take
// and return runtime objects.
class Boxed : public rt::Object {
  VELMO_RT_CLASS
 public:
  ObjectPtr object;
  // Not owned: a box carrying a coder is good only while that coder lives, in practice for one
  // method call.
  InterfaceCoder* coder = nullptr;
};
VELMO_RT_DEFINE_CLASS(Boxed, "_VUIBoxedObject", rt::Object)

inline constexpr const char* kAllocSelector = "alloc";
const rt::Signature kCoderSignature{rt::type::Object, {rt::type::Object}};
const rt::Signature kAllocSignature{rt::type::Object, {}};

rt::Id box(ObjectPtr object, InterfaceCoder* coder = nullptr) {
  auto b = std::make_shared<Boxed>();
  b->object = std::move(object);
  b->coder = coder;
  return b;
}
ObjectPtr unbox(const rt::Any& a) {
  auto b = a.objectAs<Boxed>();
  return b ? b->object : nullptr;
}

rt::Imp coderImp(CoderMethod method) {
  return [method = std::move(method)](const rt::Id& self, const rt::Args& args) -> rt::Any {
    auto s = std::dynamic_pointer_cast<Boxed>(self);
    auto c = args.empty() ? nullptr : args[0].objectAs<Boxed>();
    // A receiver or argument that is not one of our boxes, or a box without a coder, yields an
    // empty result instead of a call.
    if (!s || !c || !c->coder) return rt::Any();
    return box(method(s->object, *c->coder));
  };
}

// A ui class, or nothing for an unknown name or a runtime class outside the
// ui hierarchy (one without an allocator of ours up its chain).
const rt::Class* uiClass(std::string_view name) {
  const rt::Class* cls = rt::classNamed(name);
  return cls && cls->classMethod(kAllocSelector) ? cls : nullptr;
}

}  // namespace

Object::~Object() = default;

// The end of the chain for key-value coding: an override handles its own keys and passes the rest
// on to here.
void Object::setValueForKey(const nlohmann::json&, const std::string& key) {
  Exception::raise(kUndefinedKeyException,
                   format("[%s setValue:forKey:]: this class has no value for the key %s.", className(), key));
}

std::string Object::description() const { return format("<%s: %p>", className(), static_cast<const void*>(this)); }

bool Object::isKindOfClass(std::string_view name) const { return ClassTable::isSubclassOf(className(), name); }

void ClassTable::defineClass(const std::string& name, const std::string& superclass, Allocator alloc,
                             CoderMethod initWithCoder) {
  // An empty or unknown superclass name makes the class a direct child of the runtime's root
  // class.
  const rt::Class* super = superclass.empty() ? rt::Object::classObject() : rt::classNamed(superclass);
  const rt::Class* cls = rt::classNamed(name);
  // A class defined again keeps its allocator; its decoder is replaced.
  if (!cls) {
    cls = rt::registerClass(name, super ? super : rt::Object::classObject(), &kAllocSignature);
    rt::addClassMethod(cls, kAllocSelector, kAllocSignature,
                       [alloc = std::move(alloc)](const rt::Class&, const rt::Args&) -> rt::Any {
                         return alloc ? box(alloc()) : rt::Any();
                       });
  }
  // A runtime class of that name from outside the ui (an accessibility view,
  // say) is left alone: the name stays undefined for interface files.
  if (!cls->classMethod(kAllocSelector)) return;
  // Without a decoder nothing is installed, and lookup finds the nearest superclass's
  // "initWithCoder:".
  if (initWithCoder) rt::replaceMethod(cls, kInitWithCoder, kCoderSignature, coderImp(std::move(initWithCoder)));
}

bool ClassTable::isDefined(std::string_view name) {
  registerFrameworkClasses();
  return uiClass(name) != nullptr;
}

std::string ClassTable::superclassOf(std::string_view name) {
  const rt::Class* cls = uiClass(name);
  const rt::Class* super = cls ? cls->superclass() : nullptr;
  // The runtime's root class is not a ui class, so a class directly under it reports "".
  return super && super != rt::Object::classObject() ? super->name() : std::string();
}

bool ClassTable::isSubclassOf(std::string_view name, std::string_view base) {
  registerFrameworkClasses();
  const rt::Class* cls = uiClass(name);
  const rt::Class* b = uiClass(base);
  // A class counts as a subclass of itself if the runtime says so, but an unknown name on either
  // side gives false.
  return cls && b && cls->isSubclassOfClass(b);
}

bool ClassTable::addMethod(const std::string& className, const std::string& selector, CoderMethod method) {
  registerFrameworkClasses();
  const rt::Class* cls = uiClass(className);
  if (!cls || !method) return false;
  rt::replaceMethod(cls, selector, kCoderSignature, coderImp(std::move(method)));
  return true;
}

CoderMethod ClassTable::method(std::string_view className, std::string_view selector) {
  registerFrameworkClasses();
  const rt::Class* cls = uiClass(className);
  auto m = cls ? cls->instanceMethod(selector) : std::nullopt;
  // The signature must match before the call is wrapped, because the wrapper passes exactly one
  // boxed coder and expects an object back.
  if (!m || m->signature != kCoderSignature) return nullptr;
  // The implementation is captured at lookup, so a later exchange does not alter a function
  // already handed out; look it up again to see the change.
  return [imp = m->imp](const ObjectPtr& self, InterfaceCoder& coder) {
    return unbox(imp(box(self), {box(nullptr, &coder)}));
  };
}

bool ClassTable::exchangeImplementations(const std::string& className, const std::string& a, const std::string& b) {
  registerFrameworkClasses();
  const rt::Class* cls = uiClass(className);
  return cls && rt::exchangeImplementations(cls, a, b).ok();
}

ObjectPtr ClassTable::allocate(std::string_view className) {
  registerFrameworkClasses();
  const rt::Class* cls = uiClass(className);
  if (!cls) return nullptr;
  // The allocator may be inherited, in which case the object made is the one the superclass's
  // allocator builds.
  auto alloc = cls->classMethod(kAllocSelector);
  if (!alloc) return nullptr;
  return unbox(alloc->imp(*cls, {}));
}

}  // namespace velmo::ui
