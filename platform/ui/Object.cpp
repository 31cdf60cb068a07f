#include "ui/Object.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/Format.h"
#include "ui/Exception.h"

namespace velmo::ui {

namespace {

struct ClassRecord {
  std::string superclass;
  Allocator alloc;
  std::map<std::string, CoderMethod, std::less<>> methods;
};

struct Table {
  std::recursive_mutex m;
  std::map<std::string, ClassRecord, std::less<>> classes;
};

Table& table() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

Object::~Object() = default;

void Object::setValueForKey(const nlohmann::json&, const std::string& key) {
  Exception::raise(kUndefinedKeyException,
                   format("[%s setValue:forKey:]: this class has no value for the key %s.", className(), key));
}

std::string Object::description() const { return format("<%s: %p>", className(), static_cast<const void*>(this)); }

bool Object::isKindOfClass(std::string_view name) const { return ClassTable::isSubclassOf(className(), name); }

void ClassTable::defineClass(const std::string& name, const std::string& superclass, Allocator alloc,
                             CoderMethod initWithCoder) {
  auto& t = table();
  std::lock_guard<std::recursive_mutex> g(t.m);
  auto& r = t.classes[name];
  r.superclass = superclass;
  r.alloc = std::move(alloc);
  if (initWithCoder) r.methods[kInitWithCoder] = std::move(initWithCoder);
}

bool ClassTable::isDefined(std::string_view name) {
  registerFrameworkClasses();
  auto& t = table();
  std::lock_guard<std::recursive_mutex> g(t.m);
  return t.classes.find(name) != t.classes.end();
}

std::string ClassTable::superclassOf(std::string_view name) {
  auto& t = table();
  std::lock_guard<std::recursive_mutex> g(t.m);
  auto it = t.classes.find(name);
  return it == t.classes.end() ? std::string() : it->second.superclass;
}

bool ClassTable::isSubclassOf(std::string_view name, std::string_view base) {
  registerFrameworkClasses();
  std::string n(name);
  for (int depth = 0; !n.empty() && depth < 64; ++depth) {
    if (n == base) return true;
    n = superclassOf(n);
  }
  return false;
}

bool ClassTable::addMethod(const std::string& className, const std::string& selector, CoderMethod method) {
  registerFrameworkClasses();
  auto& t = table();
  std::lock_guard<std::recursive_mutex> g(t.m);
  auto it = t.classes.find(className);
  if (it == t.classes.end()) return false;
  it->second.methods[selector] = std::move(method);
  return true;
}

CoderMethod ClassTable::method(std::string_view className, std::string_view selector) {
  registerFrameworkClasses();
  auto& t = table();
  std::lock_guard<std::recursive_mutex> g(t.m);
  std::string n(className);
  for (int depth = 0; !n.empty() && depth < 64; ++depth) {
    auto it = t.classes.find(n);
    if (it == t.classes.end()) return nullptr;
    auto m = it->second.methods.find(selector);
    if (m != it->second.methods.end()) return m->second;
    n = it->second.superclass;
  }
  return nullptr;
}

bool ClassTable::exchangeImplementations(const std::string& className, const std::string& a, const std::string& b) {
  registerFrameworkClasses();
  auto& t = table();
  std::lock_guard<std::recursive_mutex> g(t.m);
  auto it = t.classes.find(className);
  if (it == t.classes.end()) return false;
  auto ma = method(className, a), mb = method(className, b);
  if (!ma || !mb) return false;
  it->second.methods[a] = std::move(mb);
  it->second.methods[b] = std::move(ma);
  return true;
}

ObjectPtr ClassTable::allocate(std::string_view className) {
  registerFrameworkClasses();
  Allocator alloc;
  {
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.m);
    auto it = t.classes.find(className);
    if (it == t.classes.end()) return nullptr;
    alloc = it->second.alloc;
  }
  return alloc ? alloc() : nullptr;
}

}  // namespace velmo::ui
