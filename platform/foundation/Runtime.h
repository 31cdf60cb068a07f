// The object runtime: classes registered by name, methods looked up and sent
// by selector at run time, method exchange, categories and protocols.
//
// Code that knows a class only by its name at run time (a bundle loaded into
// a host, a category on a host's class) meets it here. Classes are never
// unregistered, so a `const Class*` stays valid for the process's life. All
// calls are thread safe; a method runs outside the runtime's lock, so it may
// itself send, register or install.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/Error.h"

namespace velmo::rt {

class Class;
class Object;
using Id = std::shared_ptr<Object>;

inline constexpr const char* kRuntimeErrorDomain = "com.velmo.runtime";
namespace RuntimeError {
inline constexpr int64_t UnrecognizedSelector = 1;
inline constexpr int64_t BadArguments = 2;
inline constexpr int64_t NoSuchClass = 3;
inline constexpr int64_t SignatureMismatch = 4;
}  // namespace RuntimeError

// What a method takes and returns: nil, a boolean, an integer, a double, a
// string or an object.
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Any(T i) : v_(static_cast<int64_t>(i)) {}
  Any(double d) : v_(d) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(Id object) : v_(std::move(object)) {}
  template <class T>
  requires std::derived_from<T, Object> Any(std::shared_ptr<T> object) : v_(Id(std::move(object))) {}

  // Nil, or an empty object pointer.
  bool isNil() const;
  std::optional<bool> boolValue() const;        // bool only
  std::optional<int64_t> integerValue() const;  // integer, or bool as 0/1
  std::optional<double> doubleValue() const;    // double or integer
  const std::string* string() const;
  Id object() const;
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object());
  }
  std::string description() const;
  friend bool operator==(const Any& a, const Any& b) = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Id> v_;
};
using Args = std::vector<Any>;

// Type names of method signatures.
namespace type {
inline constexpr const char* Void = "void";
inline constexpr const char* Bool = "bool";
inline constexpr const char* Integer = "int";
inline constexpr const char* Double = "double";
inline constexpr const char* Object = "object";
}  // namespace type

struct Signature {
  std::string returnType = type::Void;
  std::vector<std::string> argumentTypes;
  // "object(object, int)"
  std::string description() const;
  friend bool operator==(const Signature&, const Signature&) = default;
};

using Imp = std::function<Any(const Id& self, const Args& args)>;
using ClassImp = std::function<Any(const Class& cls, const Args& args)>;

struct Method {
  std::string name;
  Signature signature;
  Imp imp;
};
struct ClassMethod {
  std::string name;
  Signature signature;
  ClassImp imp;
};

class Class {
 public:
  const std::string& name() const { return name_; }
  const Class* superclass() const { return super_; }
  // The shared object (or executable) whose code registered the class.
  const std::string& imagePath() const { return image_; }
  // Order of registration in the process, from 1.
  uint64_t registrationIndex() const { return index_; }
  // True for this class and its subclasses.
  bool isSubclassOfClass(const Class* other) const;

  // Through the superclass chain.
  std::optional<Method> instanceMethod(std::string_view name) const;
  std::optional<ClassMethod> classMethod(std::string_view name) const;
  bool hasOwnInstanceMethod(std::string_view name) const;
  bool conformsToProtocol(std::string_view protocol) const;
  // A new instance, or nothing for a class without a factory.
  Id createInstance() const;

  struct State;
  Class(std::string name, const Class* super, std::string image, uint64_t index, std::function<Id()> factory);
  ~Class();
  State& state() const { return *state_; }

 private:
  std::string name_;
  const Class* super_;
  std::string image_;
  uint64_t index_;
  std::function<Id()> factory_;
  std::unique_ptr<State> state_;
};

// The root of every runtime class ("Object").
class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object();
  static const Class* classObject();
  virtual const Class* isa() const { return classObject(); }
  bool isKindOfClass(const Class* cls) const;
  const std::string& className() const { return isa()->name(); }
  bool respondsToSelector(std::string_view selector) const;
};

// Registers a class. imageAddress is any address inside the registering
// shared object (it names the class's image). A name that is already
// registered keeps its first class, which is returned, and a fault is logged.
const Class* registerClass(std::string name, const Class* superclass, const void* imageAddress,
                           std::function<Id()> factory = {});
const Class* classNamed(std::string_view name);
// Every registered class, in registration order.
std::vector<const Class*> allClasses();

// Adds a method the class does not define itself (an inherited one may be
// overridden). False when the class already has its own method by that name.
bool addMethod(const Class* cls, std::string name, Signature signature, Imp imp);
bool addClassMethod(const Class* cls, std::string name, Signature signature, ClassImp imp);
// Replaces or adds; returns the class's own previous implementation, if any.
Imp replaceMethod(const Class* cls, std::string name, Signature signature, Imp imp);
void addProtocol(const Class* cls, std::string protocol);
// Swaps the implementations of two instance methods of the class; an
// inherited method is first copied into the class, so only the class and its
// subclasses see the swap. Fails when either is missing or their signatures
// differ.
Result<void> exchangeImplementations(const Class* cls, std::string_view a, std::string_view b);

// A category method may call the implementation it replaced: the class's own
// one at installation, else whatever its superclass answers at call time
// (nil when nothing does).
using CategoryImp = std::function<Any(const Id& self, const Args& args, const Imp& original)>;
struct CategoryMethod {
  std::string name;
  Signature signature;
  CategoryImp imp;
};
struct Category {
  std::string name;
  std::vector<CategoryMethod> methods;
};
// Installs every method of the category on the class, or none: a method
// whose signature differs from the one it replaces fails the whole category.
Result<void> addCategory(const Class* cls, const Category& category);
// Categories installed on the class, in order.
std::vector<std::string> categoriesOfClass(const Class* cls);

// Sends a message. Nil receivers answer nil. A selector the receiver does not
// implement, or the wrong argument count, is an error. Exceptions that the
// implementation throws pass through (see the accessibility runtime's safe
// block for containing them).
Result<Any> send(const Id& receiver, std::string_view selector, const Args& args = {});
Result<Any> sendClass(const Class* cls, std::string_view selector, const Args& args = {});

// The image of an address, as dladdr names it ("" when unknown).
std::string imagePathOfAddress(const void* address);

}  // namespace velmo::rt

// In a class body (C++ class derived from rt::Object or a subclass):
// declares the class's runtime class.
#define VELMO_RT_CLASS                            \
 public:                                          \
  static const ::velmo::rt::Class* classObject(); \
  const ::velmo::rt::Class* isa() const override { return classObject(); }

// In one source file: registers CppType under the runtime name, below
// SuperCppType's class. Default-constructible classes get a factory.
#define VELMO_RT_DEFINE_CLASS(CppType, RuntimeName, SuperCppType)                                            \
  const ::velmo::rt::Class* CppType::classObject() {                                                         \
    static const ::velmo::rt::Class* cls =                                                                   \
        ::velmo::rt::registerClass(RuntimeName, SuperCppType::classObject(), &cls, []() -> ::velmo::rt::Id { \
          if constexpr (std::is_default_constructible_v<CppType>)                                            \
            return std::make_shared<CppType>();                                                              \
          else                                                                                               \
            return nullptr;                                                                                  \
        });                                                                                                  \
    return cls;                                                                                              \
  }                                                                                                          \
  [[maybe_unused]] static const ::velmo::rt::Class* const velmoRtRegistered_##CppType = CppType::classObject();
