// Plain values of the media stack in their dictionary forms (times and
// points as capture metadata carries them), the typed dictionary readers, and
// the preference reader the media components take their trace levels from.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Value.h"

namespace media {

// A rational time: value / timescale seconds. Only a time with the valid flag
// and a positive timescale means anything.
struct TavTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;
};

enum TavTimeFlags : uint32_t { kTavTimeFlags_Valid = 1 };

inline constexpr TavTime kTavTimeInvalid{};

TavTime TavTimeMake(int64_t value, int32_t timescale);
bool TavTimeIsValid(const TavTime& t);
// Seconds; NaN for an invalid time.
double TavTimeGetSeconds(const TavTime& t);

// Dictionary form keys of a time.
inline constexpr const char* kTavTimeValueKey = "value";
inline constexpr const char* kTavTimeScaleKey = "timescale";
inline constexpr const char* kTavTimeFlagsKey = "flags";
inline constexpr const char* kTavTimeEpochKey = "epoch";

velmo::Value TavTimeCopyAsDictionary(const TavTime& t);
// The time of a dictionary form; the invalid time when the value is not a
// dictionary or lacks an integer value, timescale or flags.
TavTime TavTimeMakeFromDictionary(const velmo::Value& dictionary);

struct TavPoint {
  double x = 0;
  double y = 0;
};

// Dictionary form keys of a point.
inline constexpr const char* kTavPointXKey = "X";
inline constexpr const char* kTavPointYKey = "Y";

velmo::Value TavPointCreateDictionaryRepresentation(const TavPoint& p);
// True and *out set when the value is a dictionary with numbers under both
// keys; otherwise false and *out untouched.
bool TavPointMakeWithDictionaryRepresentation(const velmo::Value& dictionary, TavPoint* out);

// Readers of a number under key. Each returns true and writes *out only when
// the dictionary holds a number there that fits the type: a bool reads as 0
// or 1, an integer-valued read truncates a fraction toward zero and refuses
// NaN, infinities and values outside int32.
bool TavDictionaryGetFloat32IfPresent(const velmo::Value& dictionary, std::string_view key, float* out);
bool TavDictionaryGetInt32IfPresent(const velmo::Value& dictionary, std::string_view key, int32_t* out);
// A number as float32, double or int32 (the same rules), for values already
// looked up.
bool TavNumberGetFloat32(const velmo::Value& number, float* out);
bool TavNumberGetFloat64(const velmo::Value& number, double* out);
bool TavNumberGetInt32(const velmo::Value& number, int32_t* out);

// The int32 value of key in a preference domain, or defaultValue when it is
// absent or not a number that fits.
int32_t TavPreferenceGetInt32WithDefault(const char* key, const char* domain, int32_t defaultValue);

}  // namespace media
