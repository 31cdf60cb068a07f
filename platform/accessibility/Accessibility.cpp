/*
 * Installs default answers for four accessibility attributes on the runtime's root class and reads
 * them back by sending messages. The four readers share one helper that runs the send inside the
 * safe block and yields an empty value on failure, which each reader turns into its own fallback.
 * Trait descriptions and speech joining are plain text helpers beside this.
 */
#include "accessibility/Accessibility.h"

#include <exception>

#include "foundation/Log.h"

namespace velmo::ax {

namespace {

// Built on first use, so code running during static initialisation in another file can log too.
const Log& axLog() {
  static const Log log("com.velmo.accessibility", "runtime");
  return log;
}

// Defaults on the root class.
[[maybe_unused]] const bool kDefaultsInstalled = [] {
  const rt::Class* root = rt::Object::classObject();
  // The signatures come from attributeSignature(), which attributeOverride() uses as well; a
  // category method whose signature differs from its target's is refused at installation.
  rt::addMethod(root, kAccessibilityLabel, attributeSignature(kAccessibilityLabel),
                [](const rt::Id&, const rt::Args&) { return rt::Any(); });
  rt::addMethod(root, kAccessibilityValue, attributeSignature(kAccessibilityValue),
                [](const rt::Id&, const rt::Args&) { return rt::Any(); });
  rt::addMethod(root, kAccessibilityTraits, attributeSignature(kAccessibilityTraits),
                [](const rt::Id&, const rt::Args&) { return rt::Any(int64_t{0}); });
  rt::addMethod(root, kIsAccessibilityElement, attributeSignature(kIsAccessibilityElement),
                [](const rt::Id&, const rt::Args&) { return rt::Any(false); });
  return true;
}();

// A nil object, a failed send and an exception all leave the result empty, so callers cannot tell
// them apart.
rt::Any attribute(const rt::Id& object, const char* selector) {
  rt::Any out;
  if (!object) return out;
  AXPerformSafeBlock([&] {
    auto r = rt::send(object, selector);
    if (r) out = *r;
  });
  return out;
}

}  // namespace

std::string describeTraits(AXTraits traits) {
  static const std::pair<AXTraits, const char*> names[] = {{kAXTraitButton, "button"},
                                                           {kAXTraitLink, "link"},
                                                           {kAXTraitImage, "image"},
                                                           {kAXTraitSelected, "selected"},
                                                           {kAXTraitStaticText, "staticText"}};
  std::string s;
  for (const auto& [bit, name] : names)
    if (traits & bit) s += (s.empty() ? "" : ", ") + std::string(name);
  // Clearing the named bits leaves those without a name, which are added as one hex number: 0x11
  // gives "button, 0x10".
  AXTraits rest = traits;
  for (const auto& [bit, name] : names) rest &= ~bit;
  if (rest)
    s += (s.empty() ? "" : ", ") + std::string("0x") + [&] {
      // 64 bits need at most 16 hex digits and a terminator, so the buffer is large enough.
      char b[20];
      std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(rest));
      return std::string(b);
    }();
  return s.empty() ? "none" : s;
}

// Any selector other than these two, a misspelt one included, gets the object signature.
rt::Signature attributeSignature(std::string_view selector) {
  if (selector == kAccessibilityTraits) return {rt::type::Integer, {}};
  if (selector == kIsAccessibilityElement) return {rt::type::Bool, {}};
  return {rt::type::Object, {}};
}

std::optional<std::string> accessibilityLabel(const rt::Id& object) {
  rt::Any v = attribute(object, kAccessibilityLabel);
  return v.string() ? std::optional<std::string>(*v.string()) : std::nullopt;
}
std::optional<std::string> accessibilityValue(const rt::Id& object) {
  rt::Any v = attribute(object, kAccessibilityValue);
  return v.string() ? std::optional<std::string>(*v.string()) : std::nullopt;
}
AXTraits accessibilityTraits(const rt::Id& object) {
  // The runtime carries the traits as a signed integer; the cast back to unsigned keeps the bit
  // pattern.
  return static_cast<AXTraits>(attribute(object, kAccessibilityTraits).integerValue().value_or(0));
}
bool isAccessibilityElement(const rt::Id& object) {
  return attribute(object, kIsAccessibilityElement).boolValue().value_or(false);
}

// Whatever the block did before it threw stays done, so callers set their results as its last
// step.
bool AXPerformSafeBlock(const std::function<void()>& block) {
  try {
    block();
    return true;
  } catch (const std::exception& e) {
    axLog().error("safe block contained an exception: %{public}s", e.what());
  } catch (...) {
    axLog().error("safe block contained an exception");
  }
  return false;
}

std::optional<std::string> AXStringForVariables(std::initializer_list<std::optional<std::string>> parts) {
  std::string out;
  bool any = false;
  for (const auto& p : parts) {
    // Skipping empty texts avoids doubled separators: "Play", nothing, "" and "Album" give "Play,
    // Album".
    if (!p || p->empty()) continue;
    if (any) out += ", ";
    out += *p;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace velmo::ax
