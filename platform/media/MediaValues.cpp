/*
 * Converts times and points to and from dictionary values and reads numbers out of loosely typed
 * ones. The float readers rest on TavNumberGetFloat64, while the int32 reader tries an exact
 * integer before falling back to it. The dictionary and preference readers are thin layers over
 * these, and a failed read leaves the caller's output untouched.
 */
#include "media/MediaValues.h"

#include <cmath>
#include <limits>

#include "foundation/Defaults.h"

namespace media {

TavTime TavTimeMake(int64_t value, int32_t timescale) {
  TavTime t;
  t.value = value;
  t.timescale = timescale;
  // A timescale of zero or less leaves the flag clear but keeps the numbers: TavTimeMake(5, 0) is
  // an invalid time whose value is 5.
  t.flags = timescale > 0 ? uint32_t(kTavTimeFlags_Valid) : 0u;
  return t;
}

// Both parts are tested because a time read from a dictionary can carry the flag together with a
// timescale of 0.
bool TavTimeIsValid(const TavTime& t) { return (t.flags & kTavTimeFlags_Valid) && t.timescale > 0; }

double TavTimeGetSeconds(const TavTime& t) {
  if (!TavTimeIsValid(t)) return std::numeric_limits<double>::quiet_NaN();
  // Both sides become double before dividing, so 1 / 30 gives about 0.033 and not 0.
  return static_cast<double>(t.value) / static_cast<double>(t.timescale);
}

velmo::Value TavTimeCopyAsDictionary(const TavTime& t) {
  velmo::Value::Dictionary d;
  d[kTavTimeValueKey] = t.value;
  d[kTavTimeScaleKey] = t.timescale;
  d[kTavTimeFlagsKey] = t.flags;
  d[kTavTimeEpochKey] = t.epoch;
  return d;
}

TavTime TavTimeMakeFromDictionary(const velmo::Value& dictionary) {
  if (!dictionary.isDictionary()) return kTavTimeInvalid;
  auto value = dictionary[kTavTimeValueKey].integerValue();
  auto scale = dictionary[kTavTimeScaleKey].integerValue();
  auto flags = dictionary[kTavTimeFlagsKey].integerValue();
  if (!value || !scale || !flags) return kTavTimeInvalid;
  // The ranges are checked on the wide integers, before the casts below narrow them. A scale of 0
  // passes here.
  if (*scale < 0 || *scale > std::numeric_limits<int32_t>::max() || *flags < 0 ||
      *flags > std::numeric_limits<uint32_t>::max())
    return kTavTimeInvalid;
  TavTime t;
  t.value = *value;
  t.timescale = static_cast<int32_t>(*scale);
  t.flags = static_cast<uint32_t>(*flags);
  // The epoch alone is optional; a missing one reads as 0.
  t.epoch = dictionary[kTavTimeEpochKey].integerValue().value_or(0);
  return t;
}

velmo::Value TavPointCreateDictionaryRepresentation(const TavPoint& p) {
  velmo::Value::Dictionary d;
  d[kTavPointXKey] = p.x;
  d[kTavPointYKey] = p.y;
  return d;
}

bool TavPointMakeWithDictionaryRepresentation(const velmo::Value& dictionary, TavPoint* out) {
  if (!out || !dictionary.isDictionary()) return false;
  // Reading into locals first keeps *out whole: a good X with a missing Y must not change half of
  // the point.
  double x, y;
  if (!TavNumberGetFloat64(dictionary[kTavPointXKey], &x) || !TavNumberGetFloat64(dictionary[kTavPointYKey], &y))
    return false;
  out->x = x;
  out->y = y;
  return true;
}

bool TavNumberGetFloat64(const velmo::Value& number, double* out) {
  if (!out) return false;
  if (auto b = number.boolValue()) {
    *out = *b ? 1.0 : 0.0;
    return true;
  }
  if (auto d = number.doubleValue()) {
    *out = *d;
    return true;
  }
  return false;
}

bool TavNumberGetFloat32(const velmo::Value& number, float* out) {
  double d;
  if (!out || !TavNumberGetFloat64(number, &d)) return false;
  *out = static_cast<float>(d);
  return true;
}

bool TavNumberGetInt32(const velmo::Value& number, int32_t* out) {
  if (!out) return false;
  // An integer is cast directly without passing through double, and one outside int32 fails here
  // without trying the path below.
  if (auto i = number.integerValue()) {
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) return false;
    *out = static_cast<int32_t>(*i);
    return true;
  }
  double d;
  if (!TavNumberGetFloat64(number, &d)) return false;
  // Truncating before the range test lets 2147483647.9 through as 2147483647; -2.7 reads as -2.
  d = std::trunc(d);
  // NaN fails both comparisons.
  if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) return false;
  *out = static_cast<int32_t>(d);
  return true;
}

bool TavDictionaryGetFloat32IfPresent(const velmo::Value& dictionary, std::string_view key, float* out) {
  if (!dictionary.isDictionary()) return false;
  return TavNumberGetFloat32(dictionary[key], out);
}

bool TavDictionaryGetInt32IfPresent(const velmo::Value& dictionary, std::string_view key, int32_t* out) {
  if (!dictionary.isDictionary()) return false;
  return TavNumberGetInt32(dictionary[key], out);
}

int32_t TavPreferenceGetInt32WithDefault(const char* key, const char* domain, int32_t defaultValue) {
  if (!key || !domain) return defaultValue;
  int32_t v;
  // v has a value only after a successful read, and the conditional looks at it only then.
  return TavNumberGetInt32(velmo::preferences::copyValue(key, domain), &v) ? v : defaultValue;
}

}  // namespace media
