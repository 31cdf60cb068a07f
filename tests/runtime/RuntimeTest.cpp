// The object runtime: classes by name, sending, method exchange, categories,
// and the same under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/Runtime.h"

namespace velmo::rt {
namespace {

// A signature is the return type followed by the argument types. These two take no arguments.
const Signature kObject{type::Object, {}};
const Signature kInt{type::Integer, {}};

// Builds an implementation that ignores receiver and arguments and returns its own copy of v, so
// the result of a send tells which implementation ran.
Imp constant(Any v) {
  return [v](const Id&, const Args&) { return v; };
}

class Base : public Object {
  VELMO_RT_CLASS
};
class Derived : public Base {
  VELMO_RT_CLASS
};
// The string is the runtime name that classNamed() looks up, and the last argument is the
// superclass. The C++ names Base and Derived are not used for lookup.
VELMO_RT_DEFINE_CLASS(Base, "RTTestBase", Object)
VELMO_RT_DEFINE_CLASS(Derived, "RTTestDerived", Base)

TEST(RuntimeClasses, FoundByNameWithTheirSuperclassAndImage) {
  // The lookup by name comes before this test touches Derived::classObject(), so registration must
  // not wait for that call.
  const Class* d = classNamed("RTTestDerived");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, Derived::classObject());
  EXPECT_EQ(d->superclass(), classNamed("RTTestBase"));
  EXPECT_EQ(d->superclass()->superclass(), Object::classObject());
  // A superclass must have a lower index than its subclasses.
  EXPECT_LT(d->superclass()->registrationIndex(), d->registrationIndex());
  // The path of the binary holding these classes has to contain "runtime_tests", so renaming the
  // test binary breaks this check.
  EXPECT_NE(d->imagePath().find("runtime_tests"), std::string::npos) << d->imagePath();
  EXPECT_EQ(classNamed("RTTestNoSuchClass"), nullptr);

  auto obj = d->createInstance();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->className(), "RTTestDerived");
  EXPECT_TRUE(obj->isKindOfClass(Base::classObject()));
  // The relation runs one way: a Derived is a Base, but a plain Base is not a Derived.
  EXPECT_FALSE(std::make_shared<Base>()->isKindOfClass(d));
}

TEST(RuntimeClasses, ASecondRegistrationOfANameKeepsTheFirst) {
  int marker = 0;
  const Class* first = registerClass("RTTestTwice", nullptr, &marker);
  // Asks for a different superclass than the first call did. The null superclass checked below
  // shows that the second request was ignored, not merged.
  const Class* second = registerClass("RTTestTwice", Object::classObject(), &marker);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->superclass(), nullptr);
}

TEST(RuntimeSend, DispatchesThroughSuperclassesAndReportsErrors) {
  int marker = 0;
  const Class* a = registerClass("RTSendA", Object::classObject(), &marker, [] { return std::make_shared<Object>(); });
  const Class* b = registerClass("RTSendB", a, &marker);
  ASSERT_TRUE(addMethod(a, "name", kObject, constant("a")));
  EXPECT_FALSE(addMethod(a, "name", kObject, constant("again")));  // own method exists
  ASSERT_TRUE(addMethod(b, "name", kObject, constant("b")));       // overriding is fine
  // The implementation reads its argument without checking it. It relies on send() comparing
  // arguments with the declared signature first, which the call without arguments below confirms
  // by getting BadArguments.
  ASSERT_TRUE(addMethod(a, "twice:", {type::Integer, {type::Integer}},
                        [](const Id&, const Args& args) { return Any(*args.at(0).integerValue() * 2); }));

  // Returns whatever class it was given from isa(), so one C++ type can stand for an instance of
  // any class registered at run time.
  struct BObject : Object {
    const Class* cls;
    explicit BObject(const Class* c) : cls(c) {}
    const Class* isa() const override { return cls; }
  };
  auto objA = std::make_shared<BObject>(a), objB = std::make_shared<BObject>(b);
  EXPECT_EQ(*send(objA, "name")->string(), "a");
  EXPECT_EQ(*send(objB, "name")->string(), "b");
  // Only the superclass has "twice:", so dispatch climbs from RTSendB to RTSendA, and 21 * 2 gives
  // 42.
  EXPECT_EQ(send(objB, "twice:", {21})->integerValue(), 42);
  EXPECT_TRUE(objB->respondsToSelector("twice:"));

  auto unknown = send(objA, "nothing");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(kRuntimeErrorDomain, RuntimeError::UnrecognizedSelector));
  auto badArgs = send(objA, "twice:");
  ASSERT_FALSE(badArgs.ok());
  EXPECT_TRUE(badArgs.error().is(kRuntimeErrorDomain, RuntimeError::BadArguments));
  // A nil receiver is not an error: the send succeeds with a nil value.
  EXPECT_TRUE(send(nullptr, "name")->isNil());
}

// Class names are shared by the whole process and the first registration wins, so a prefix must
// not be used by two tests.
struct RuntimeMethods : ::testing::Test {
  // A class pair of its own per test, so that tests do not see each other's changes.
  void make(const std::string& prefix) {
    // The parent goes first because the child's registration takes its pointer.
    parent = registerClass(prefix + "Parent", Object::classObject(), &marker);
    child = registerClass(prefix + "Child", parent, &marker);
  }
  // Makes an object whose isa() is c, so sends to it start their method lookup at that class.
  Id instance(const Class* c) {
    struct O : Object {
      const Class* cls;
      explicit O(const Class* c) : cls(c) {}
      const Class* isa() const override { return cls; }
    };
    return std::make_shared<O>(c);
  }
  int marker = 0;
  const Class* parent = nullptr;
  const Class* child = nullptr;
};

TEST_F(RuntimeMethods, ExchangeSwapsImplementationsOnlyBelowTheClass) {
  make("RTExchange");
  addMethod(parent, "left", kObject, constant("L"));
  addMethod(parent, "right", kObject, constant("R"));
  addMethod(parent, "count", kInt, constant(1));
  // The child has neither method of its own at this point; both are inherited from the parent.
  ASSERT_TRUE(exchangeImplementations(child, "left", "right").ok());
  EXPECT_EQ(*send(instance(child), "left")->string(), "R");
  EXPECT_EQ(*send(instance(child), "right")->string(), "L");
  EXPECT_EQ(*send(instance(parent), "left")->string(), "L");  // the inherited ones were copied down

  // "left" returns an object and "count" an integer. Swapping them would give callers a result of
  // the wrong type.
  auto mismatch = exchangeImplementations(child, "left", "count");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().is(kRuntimeErrorDomain, RuntimeError::SignatureMismatch));
  EXPECT_FALSE(exchangeImplementations(child, "left", "missing").ok());
  EXPECT_EQ(*send(instance(child), "left")->string(), "R");  // failures change nothing
}

TEST_F(RuntimeMethods, CategoryMethodsReachWhatTheyReplaced) {
  make("RTCategory");
  addMethod(parent, "label", kObject, constant("parent"));
  addMethod(child, "own", kObject, constant("own"));
  // Makes a category implementation that calls what it replaced and appends s. A nil result
  // becomes the text "nil", so a missing original shows up in the string. Only the pointer s is
  // captured, so the text must outlive the method, as a literal does.
  auto suffix = [](const char* s) {
    return [s](const Id& self, const Args& args, const Imp& original) {
      Any o = original(self, args);
      return Any((o.string() ? *o.string() : std::string("nil")) + s);
    };
  };
  ASSERT_TRUE(addCategory(child, {"Extra",
                                  {{"label", kObject, suffix("+cat")},
                                   {"own", kObject, suffix("+cat")},
                                   {"fresh", kObject, suffix("+cat")}}})
                  .ok());
  Id c = instance(child);
  EXPECT_EQ(*send(c, "label")->string(), "parent+cat");  // inherited: the superclass answers
  EXPECT_EQ(*send(c, "own")->string(), "own+cat");       // own: the replaced implementation
  EXPECT_EQ(*send(c, "fresh")->string(), "nil+cat");     // nothing before: nil
  // The superclass is asked at call time.
  replaceMethod(parent, "label", kObject, constant("changed"));
  // The original of an inherited method cannot be a copy taken when the category was added, or
  // this would still give "parent+cat".
  EXPECT_EQ(*send(c, "label")->string(), "changed+cat");
  EXPECT_EQ(categoriesOfClass(child), std::vector<std::string>{"Extra"});
}

TEST_F(RuntimeMethods, ACategoryWithAWrongSignatureInstallsNothing) {
  make("RTBadCategory");
  addMethod(parent, "count", kInt, constant(1));
  auto imp = [](const Id&, const Args&, const Imp&) { return Any("x"); };
  // The valid "first" stands before the clashing "count", so an installer that added methods while
  // still checking would leave "first" behind.
  auto r = addCategory(child, {"Bad", {{"first", kObject, imp}, {"count", kObject, imp}}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kRuntimeErrorDomain, RuntimeError::SignatureMismatch));
  EXPECT_FALSE(child->instanceMethod("first").has_value());
  EXPECT_TRUE(categoriesOfClass(child).empty());
}

TEST_F(RuntimeMethods, ConcurrentRegistrationInstallationAndSendingAgree) {
  make("RTConcurrent");
  addMethod(parent, "value", kInt, constant(0));
  constexpr int kThreads = 8, kPerThread = 200;
  // Holds the threads back until all have been started, so that their work overlaps.
  std::atomic<bool> go{false};
  std::atomic<int> sends{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index make the name unique, so no two threads register the same class.
        std::string name = "RTConcurrent" + std::to_string(t) + "_" + std::to_string(i);
        const Class* c = registerClass(name, parent, &marker);
        // For thread 3 and index 5 the value is 3 * 200 + 5 = 605. The index is odd, so the
        // category below raises it to 606.
        addMethod(c, "value", kInt, constant(t * kPerThread + i));
        if (i % 2)
          (void)addCategory(c, {"Plus", {{"value", kInt, [](const Id& s, const Args& a, const Imp& o) {
                                            return Any(*o(s, a).integerValue() + 1);
                                          }}}});
        // Looks the class up again by name instead of using c, so the name table is also read
        // while other threads add to it.
        auto v = send(instance(classNamed(name)), "value");
        // A wrong or failed send is simply not counted, and the total of 8 * 200 = 1600 then falls
        // short.
        if (v && v->integerValue() == t * kPerThread + i + (i % 2)) ++sends;
      }
    });
  go = true;
  // The threads use locals of this test by reference, so they must end before it returns and
  // before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sends, kThreads * kPerThread);
}

}  // namespace
}  // namespace velmo::rt
