// The UI framework's classes by name, for the interface-file decoder.
//
// Each class that can appear in an interface file registers with the object
// runtime (foundation/Runtime.h) under its name, with its superclass, an
// "alloc" class method and its "initWithCoder:". Categories add methods to a
// class; exchangeImplementations is the runtime's method exchange, so that
// decoding an archived object of that class runs the other method. Method
// lookup walks up the superclasses. ClassTable adapts ui objects and the
// coder to runtime messages; it keeps no table of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmo::ui {

class InterfaceCoder;

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object();
  // The registered class name.
  virtual std::string className() const = 0;
  // Key-value coding for the attributes an interface file sets by key
  // ("keyValues"). An unknown key raises kUndefinedKeyException.
  virtual void setValueForKey(const nlohmann::json& value, const std::string& key);
  // "<ClassName: 0x...>"
  virtual std::string description() const;
  bool isKindOfClass(std::string_view className) const;
};
using ObjectPtr = std::shared_ptr<Object>;

using Allocator = std::function<ObjectPtr()>;
// A decoding method: receives the allocated object and returns the object
// that stands for it (usually the same one).
using CoderMethod = std::function<ObjectPtr(const ObjectPtr& self, InterfaceCoder& coder)>;

inline constexpr const char* kInitWithCoder = "initWithCoder:";

class ClassTable {
 public:
  // Registers (or replaces) a class.
  static void defineClass(const std::string& name, const std::string& superclass, Allocator alloc,
                          CoderMethod initWithCoder);
  static bool isDefined(std::string_view name);
  // "" for a root class or an unknown one.
  static std::string superclassOf(std::string_view name);
  static bool isSubclassOf(std::string_view name, std::string_view base);
  // Adds a method to the class itself (a category); false for an unknown class.
  static bool addMethod(const std::string& className, const std::string& selector, CoderMethod method);
  // The method of the class or its nearest superclass that has one.
  static CoderMethod method(std::string_view className, std::string_view selector);
  // Swaps two methods of the class itself (both must be its own, or found
  // up its superclasses, in which case the class gets its own copies first).
  static bool exchangeImplementations(const std::string& className, const std::string& a, const std::string& b);
  static ObjectPtr allocate(std::string_view className);
};

// Makes sure the framework's own classes are registered.
void registerFrameworkClasses();

}  // namespace velmo::ui
