// Attribute keys and values of key items, as tokens report them and as
// clients pass them to create keys.
#pragma once

namespace velmo {

namespace BXKeyAttribute {
inline constexpr const char* ItemClass = "itemClass";
inline constexpr const char* KeyType = "keyType";
inline constexpr const char* KeySizeInBits = "keySizeInBits";
inline constexpr const char* EffectiveKeySize = "effectiveKeySize";
inline constexpr const char* KeyClass = "keyClass";
inline constexpr const char* ValueData = "valueData";
inline constexpr const char* AccessControl = "accessControl";  // serialised BXAccessControl
inline constexpr const char* IsPrivate = "isPrivate";
inline constexpr const char* IsModifiable = "isModifiable";
inline constexpr const char* IsExtractable = "isExtractable";
inline constexpr const char* WasNeverExtractable = "wasNeverExtractable";
inline constexpr const char* CanEncrypt = "canEncrypt";
inline constexpr const char* CanDecrypt = "canDecrypt";
inline constexpr const char* CanDerive = "canDerive";
inline constexpr const char* CanSign = "canSign";
inline constexpr const char* CanVerify = "canVerify";
inline constexpr const char* CanWrap = "canWrap";
inline constexpr const char* TokenObjectID = "tokenObjectID";
inline constexpr const char* PaymentEnabled = "paymentEnabled";  // boolean
}  // namespace BXKeyAttribute

// Values of BXKeyAttribute::ItemClass.
namespace BXItemClass {
inline constexpr const char* Key = "key";
}

// Values of BXKeyAttribute::KeyClass.
namespace BXKeyClass {
inline constexpr const char* Private = "private";
inline constexpr const char* Public = "public";
}  // namespace BXKeyClass

}  // namespace velmo
