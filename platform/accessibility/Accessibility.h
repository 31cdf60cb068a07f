// Accessibility attributes, the safe block and speech joining.
//
// Every runtime object answers the four attributes (nil label and value, no
// traits, not an element) until its class or a category says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "foundation/Runtime.h"

namespace velmo::ax {

// Trait bits.
using AXTraits = uint64_t;
inline constexpr AXTraits kAXTraitNone = 0;
inline constexpr AXTraits kAXTraitButton = 1ull << 0;
inline constexpr AXTraits kAXTraitLink = 1ull << 1;
inline constexpr AXTraits kAXTraitImage = 1ull << 2;
inline constexpr AXTraits kAXTraitSelected = 1ull << 3;
inline constexpr AXTraits kAXTraitStaticText = 1ull << 6;
// "button, selected"
std::string describeTraits(AXTraits traits);

// Attribute selectors and their signatures.
inline constexpr const char* kAccessibilityLabel = "accessibilityLabel";          // object()
inline constexpr const char* kAccessibilityValue = "accessibilityValue";          // object()
inline constexpr const char* kAccessibilityTraits = "accessibilityTraits";        // int()
inline constexpr const char* kIsAccessibilityElement = "isAccessibilityElement";  // bool()
rt::Signature attributeSignature(std::string_view selector);

// Reading an object's attributes through the runtime. A nil object, or an
// answer of the wrong kind, reads as nothing, 0 or false.
std::optional<std::string> accessibilityLabel(const rt::Id& object);
std::optional<std::string> accessibilityValue(const rt::Id& object);
AXTraits accessibilityTraits(const rt::Id& object);
bool isAccessibilityElement(const rt::Id& object);

// Runs the block, containing any exception it throws (logged). False when
// one was contained.
bool AXPerformSafeBlock(const std::function<void()>& block);

// The standard joining of texts for speech: the non-empty ones, in order,
// separated by ", "; nothing when none is left.
std::optional<std::string> AXStringForVariables(std::initializer_list<std::optional<std::string>> parts);

}  // namespace velmo::ax
