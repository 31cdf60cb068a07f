/*
 * Checks two readers that fill the same calibration settings from a configuration dictionary with
 * a "Calibration" and an "ADC" section. CalibrationTuningParameters also accepts arrays of levels,
 * takes pixel sizes from camera information and can lay a partial override over a base;
 * ADCTuningParameters wants plain numbers and every key. Most tests start from a complete
 * configuration, change one entry and look at the object, its settings and the log lines. Trace
 * levels come from preferences in a temporary root and have to be set before the object is
 * created. Captured log lines add up over a test, so it clears them before a check that concerns
 * one step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Capture/Processing/Calibration/ADCTuningParameters.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "TuningTestSupport.h"
#include "foundation/Defaults.h"
#include "foundation/Log.h"

namespace velmo::vintrel {
namespace {

using test::AdcSection;
using test::CalibrationSection;
using test::CameraInfo;
using test::Configuration;

class TuningTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper returns from the helper and not from the test, so a preference that
  // cannot be stored is reported while the test goes on.
  void SetTrace(const char* key, int level) {
    ASSERT_TRUE(preferences::setValue(key, Value(level), kTavrinPreferenceDomain));
  }
  // Declared before the log capture, so it is built first and destroyed last.
  velmo::test::TempRoot root_;  // preferences live there
  LogCapture logs_;
};

// Used for both classes, which ties them to the same default values. A default changed in one
// place has to change for both.
void ExpectDefaultConfig(const AdaptiveCorrectionConfig& c) {
  EXPECT_EQ(c.epErrorLimitWidePix_FirstPass, 50.0);
  EXPECT_EQ(c.epErrorLimitWidePix_SecondPass, 4.0);
  EXPECT_EQ(c.rangePFL_T, 60.0);
  EXPECT_EQ(c.rangePFL_W, 50.0);
  EXPECT_EQ(c.rangeOCxT, 30.0);
  EXPECT_EQ(c.rangeOCxW, 50.0);
  EXPECT_EQ(c.rangeOCyW, 50.0);
  EXPECT_EQ(c.intermediateMacroDistMM, 400.0);
  EXPECT_EQ(c.extremeMacroDistMM, 300.0);
  EXPECT_EQ(c.minPointsForAdjustment, 50);
  EXPECT_EQ(c.errorVal_GreaterThanInf, 1.0);
  EXPECT_EQ(c.errorVal_LessThanExtremeMacro, 0.4);
  EXPECT_EQ(c.errorVal_BetweenIntermediate_ExtremeMacro, 0.1);
  EXPECT_TRUE(c.runAnalyticalPreconditioning);
  EXPECT_EQ(c.spgEpsilon, 0.001);
}

// The strict reader takes plain numbers (the media framework's readers).
Value::Dictionary PlainAdcSection() {
  // AdcSection gives rangePFL_T as the level array [70, 80], which the strict reader does not
  // take. The plain 70 equals level 0, so both readers are expected to arrive at the same setting.
  auto adc = AdcSection();
  adc["rangePFL_T"] = 70.0;
  return adc;
}

Value PlainConfiguration() { return Value(Configuration(CalibrationSection(), PlainAdcSection())); }

TEST_F(TuningTest, InitGivesEveryDefault) {
  auto p = CalibrationTuningParameters::init();
  EXPECT_EQ(p->keypointsDetectionThreshold(), 0.9f);
  EXPECT_EQ(p->defaultFocalLengthTeleMicrometers(), 6600.0f);
  EXPECT_EQ(p->defaultFocalLengthTeleMaxDeviationMicrometers(), 500.0f);
  EXPECT_EQ(p->defaultFocalLengthWideMicrometers(), 4000.0f);
  EXPECT_EQ(p->defaultFocalLengthWideMaxDeviationMicrometers(), 500.0f);
  EXPECT_EQ(p->nearLimitDistanceMM(), 300.0f);
  EXPECT_EQ(p->midLimitDistanceMM(), 1000.0f);
  ExpectDefaultConfig(p->adaptiveCorrectionConfig());
  // init receives no camera information, and a port without a known pixel size is answered with 0.
  EXPECT_EQ(p->pixelSizeInMicronsForPortType("PortTypeBack"), 0.0f);

  auto a = ADCTuningParameters::init();
  EXPECT_EQ(a->keypointsDetectionThreshold(), 0.9f);
  EXPECT_EQ(a->defaultFocalLengthWideMicrometers(), 4000.0f);
  ExpectDefaultConfig(*a->getAdaptiveCorrectionConfigPtr());
}

// The limit distances are the defaults: at 0 they would give infinite limit
// disparities and padding.
TEST_F(TuningTest, SingleConfigurationGivesItsSettingsAndDefaultLimitDistances) {
  // The section values differ from nearly every default, for instance 6500 against 6600, so a
  // setting that was not read would be noticed.
  auto p = CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration()), CameraInfo());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->defaultFocalLengthTeleMicrometers(), 6500.0f);
  EXPECT_EQ(p->defaultFocalLengthWideMicrometers(), 4100.0f);
  EXPECT_EQ(p->defaultFocalLengthTeleMaxDeviationMicrometers(), 400.0f);
  EXPECT_EQ(p->defaultFocalLengthWideMaxDeviationMicrometers(), 300.0f);
  EXPECT_EQ(p->keypointsDetectionThreshold(), 0.75f);
  EXPECT_EQ(p->nearLimitDistanceMM(), 300.0f);
  EXPECT_EQ(p->midLimitDistanceMM(), 1000.0f);
  const AdaptiveCorrectionConfig& c = *p->getAdaptiveCorrectionConfigPtr();
  EXPECT_EQ(c.epErrorLimitWidePix_FirstPass, 40.0);
  EXPECT_EQ(c.rangePFL_T, 70.0);  // level 0 of [70, 80]
  EXPECT_EQ(c.rangeOCyW, 20.0);
  EXPECT_EQ(c.extremeMacroDistMM, 250.0);
  EXPECT_EQ(c.minPointsForAdjustment, 40);  // 40.7 truncated
  EXPECT_EQ(c.errorVal_BetweenIntermediate_ExtremeMacro, 0.2);
  EXPECT_FALSE(c.runAnalyticalPreconditioning);
  // 0.001 is also the default, so this line shows the precision kept; that the key is really
  // needed is shown by the missing-key cases.
  EXPECT_EQ(c.spgEpsilon, 0.001);  // read as a double, not narrowed
  EXPECT_FLOAT_EQ(p->pixelSizeInMicronsForPortType("PortTypeBack"), 1.4f);
  EXPECT_EQ(p->pixelSizeInMicronsForPortType("PortTypeBackTelephoto"), 1.0f);
  // A port that the camera information does not list gives 0, the same answer as an object without
  // any camera information.
  EXPECT_EQ(p->pixelSizeInMicronsForPortType("PortTypeFront"), 0.0f);
  // Without a trace level no "Level" line, and nothing is missing.
  EXPECT_FALSE(logs_.contains("Level 0:"));
  EXPECT_FALSE(logs_.contains("Cannot find"));
}

TEST_F(TuningTest, PreconditioningFlagIsAnyNonZeroInteger) {
  // The value is read as an integer first and then compared with 0, so 0.4 is cut to 0 and gives
  // false, while -1 and a boolean true count as set. The default is true, so the false rows also
  // prove that the entry was read.
  for (const auto& [value, expected] :
       {std::pair{Value(0), false}, {Value(2), true}, {Value(-1), true}, {Value(0.4), false}, {Value(true), true}}) {
    auto adc = AdcSection();
    adc["runAnalyticalPreconditioning"] = value;
    auto p = CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration(CalibrationSection(), adc)),
                                                                   CameraInfo());
    ASSERT_NE(p, nullptr) << value.description();
    EXPECT_EQ(p->adaptiveCorrectionConfig().runAnalyticalPreconditioning, expected) << value.description();
  }
}

// Camera-pair form: a base configuration with one override per name. The
// override holds only what differs; the rest comes from the base, silently.
TEST_F(TuningTest, CameraPairFormOverridesOnlyWhatItHolds) {
  // The ports list shows the complete form but plays no part here: the test hands over the base
  // and the override itself. Choosing by ports is the processor's work.
  const Value tuning = Value::Dictionary{
      {"portsToConfig", Value::Array{Value::Dictionary{{"Reference", "PortTypeBackTelephoto"},
                                                       {"Auxiliary", "PortTypeBack"},
                                                       {"Config", "TeleWide"},
                                                       {"DisparityVersion", 4}}}},
      {"BaseConfiguration", Configuration()},
      {"TeleWide", Value::Dictionary{{"Calibration", Value::Dictionary{{"keypointsDetectionThreshold", 0.5}}},
                                     {"ADC", Value::Dictionary{{"rangeOCyW", Value::Array{12.0}},
                                                               {"runAnalyticalPreconditioning", 1}}}}}};
  auto p = CalibrationTuningParameters::initWithTuningDictionary(tuning["BaseConfiguration"], CameraInfo());
  ASSERT_NE(p, nullptr);
  // Creation of the base is done, so the log checks below see the update alone.
  logs_.clear();
  // Updating mode treats an absent key as "keep the present value" and does not log it, which lets
  // an override hold only a few keys.
  EXPECT_EQ(p->updateTuningParametersWith(tuning["TeleWide"]), kTavStatus_OK);
  EXPECT_EQ(p->keypointsDetectionThreshold(), 0.5f);
  EXPECT_EQ(p->defaultFocalLengthTeleMicrometers(), 6500.0f);
  EXPECT_EQ(p->adaptiveCorrectionConfig().rangeOCyW, 12.0);
  // The base configuration has this flag off, so true can only come from the override.
  EXPECT_TRUE(p->adaptiveCorrectionConfig().runAnalyticalPreconditioning);
  EXPECT_EQ(p->adaptiveCorrectionConfig().spgEpsilon, 0.001);
  EXPECT_EQ(p->adaptiveCorrectionConfig().minPointsForAdjustment, 40);
  EXPECT_FALSE(logs_.contains("Cannot find"));
  EXPECT_FALSE(logs_.contains("failed"));
  // An override without sections changes nothing and succeeds.
  EXPECT_EQ(p->updateTuningParametersWith(Value(Value::Dictionary{})), kTavStatus_OK);
  EXPECT_EQ(p->keypointsDetectionThreshold(), 0.5f);
}

struct MissingKey {
  const char* section;
  const char* key;
  // Names the function expected in the failure line, which depends on the type of the setting:
  // float, double or integer.
  const char* reader;
};

class TuningMissingKey : public TuningTest, public ::testing::WithParamInterface<MissingKey> {};

// A complete configuration that lacks one key yields no object; the log names
// the key, then the reader that failed.
TEST_P(TuningMissingKey, RefusesCreationWithTheKeyAndReaderLogged) {
  // The key is erased from the local copy of whichever section the case names; the other section
  // stays complete.
  const MissingKey& m = GetParam();
  auto calibration = CalibrationSection();
  auto adc = AdcSection();
  (std::string(m.section) == "Calibration" ? calibration : adc).erase(m.key);
  EXPECT_EQ(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration(calibration, adc)), CameraInfo()),
            nullptr);
  // This text is compared as a whole with a log entry, prefix included, so any change of wording
  // in the reader has to be repeated here.
  const std::string keyLine = std::string(
                                  "<<<< CalibrationTuningParameters (V1) >>>> _readKeyValue: Disparity "
                                  "tuning:Cannot find the key '") +
                              m.key + "' in the tuning dictionary.";
  // The reader's name appears twice, once as the function that logs and once inside the message.
  const std::string failLine =
      std::string("<<<< CalibrationTuningParameters (V1) >>>> ") + m.reader + ": " + m.reader + " failed";
  const auto entries = logs_.entries();
  // The number of entries serves as "not found", since no index can reach it. The two ASSERT_LT
  // lines rule that out before the positions are compared.
  size_t keyAt = entries.size(), failAt = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].message == keyLine) keyAt = i;
    if (entries[i].message == failLine) failAt = i;
  }
  ASSERT_LT(keyAt, entries.size()) << keyLine;
  ASSERT_LT(failAt, entries.size()) << failLine;
  EXPECT_LT(keyAt, failAt);

  // The strict reader refuses the same dictionary.
  auto plainAdc = PlainAdcSection();
  // The strict reader gets a section of its own with the plain rangePFL_T. With the level array it
  // would refuse for that reason, and the erased key would prove nothing.
  if (std::string(m.section) == "ADC") plainAdc.erase(m.key);
  EXPECT_EQ(ADCTuningParameters::initWithDictionary(Value(Configuration(calibration, plainAdc))), nullptr);
}

// Covers both sections and all three reader functions. The key is used as the test name, so a key
// may appear once in this list.
INSTANTIATE_TEST_SUITE_P(Keys, TuningMissingKey,
                         ::testing::Values(MissingKey{"Calibration", "defaultFocalLengthTeleMicrometers",
                                                      "_readKeyFloat"},
                                           MissingKey{"Calibration", "keypointsDetectionThreshold", "_readKeyFloat"},
                                           MissingKey{"ADC", "epErrorLimitWidePix_FirstPass", "_readKeyFloat_t"},
                                           MissingKey{"ADC", "rangeOCyW", "_readKeyFloat_t"},
                                           MissingKey{"ADC", "minPointsForAdjustment", "_readKeyInteger"},
                                           MissingKey{"ADC", "spgEpsilon", "_readKeyFloat_t"},
                                           MissingKey{"ADC", "runAnalyticalPreconditioning", "_readKeyInteger"}),
                         [](const auto& info) { return std::string(info.param.key); });

TEST_F(TuningTest, MissingKeyKeepsWhatWasReadBeforeIt) {
  auto p = CalibrationTuningParameters::init();
  auto adc = AdcSection();
  adc.erase("spgEpsilon");
  // Settings are written as they are read, with no rollback. After an error the object holds a mix
  // of new and old values, so a direct caller cannot take it as unchanged.
  EXPECT_EQ(p->readAdaptiveCorrectionConfig(Value(adc), false), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(p->adaptiveCorrectionConfig().errorVal_BetweenIntermediate_ExtremeMacro, 0.2);
  EXPECT_EQ(p->adaptiveCorrectionConfig().minPointsForAdjustment, 40);
  // The section says false and the default is true, so true shows that reading stopped at
  // spgEpsilon.
  EXPECT_TRUE(p->adaptiveCorrectionConfig().runAnalyticalPreconditioning);  // after it: untouched
  // A missing section refuses outside updating mode only.
  EXPECT_EQ(p->readCalibrationConfig(Value(), false), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(p->readCalibrationConfig(Value(), true), kTavStatus_OK);
}

TEST_F(TuningTest, EmptyLevelArrayCountsAsMissingAndNamesLevelZero) {
  auto adc = AdcSection();
  // The key exists but has no level 0 to read. It is refused like an absent key, with a message
  // that also names the level.
  adc["rangePFL_T"] = Value::Array{};
  EXPECT_EQ(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration(CalibrationSection(), adc)),
                                                                  CameraInfo()),
            nullptr);
  EXPECT_TRUE(
      logs_.contains("<<<< CalibrationTuningParameters (V1) >>>> _readKeyValue: Disparity tuning:Cannot find "
                     "the key 'rangePFL_T' for the level 0 in the tuning dictionary."));
}

TEST_F(TuningTest, CameraInformationWithoutPixelSizeGivesNoObjectSilently) {
  const Value noSizes = Value::Dictionary{{"PortTypeBack", Value::Dictionary{{"Other", 1}}}};
  // The port is listed but its entry has no pixel size. This and the null value below end the same
  // way: nullptr and no log line, so the caller has to report it.
  EXPECT_EQ(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration()), noSizes), nullptr);
  EXPECT_EQ(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration()), Value()), nullptr);
  EXPECT_TRUE(logs_.entries().empty());
}

// Values that are there but cannot be used: a search range that is no
// integer of sane size, an integer beyond 32 bits, a string.
TEST_F(TuningTest, UnusableValuesAreRefusedAndOverridesKeepTheBase) {
  struct Case {
    const char* name;
    const char* key;
    Value value;
  };
  // The value 1 << 40 has 32 zero low bits, so plain narrowing would turn it into a count of 0.
  // NaN would slip through a simple upper limit because its comparisons are false. The string "45"
  // is not parsed, although it spells the number that the base already holds.
  const Case cases[] = {
      {"NaN range", "rangeOCyW", Value(std::numeric_limits<double>::quiet_NaN())},
      {"infinite range", "rangeOCyW", Value(std::numeric_limits<double>::infinity())},
      {"huge range", "rangeOCyW", Value(1e12)},
      {"huge count", "minPointsForAdjustment", Value(1e20)},
      {"count beyond 32 bits", "minPointsForAdjustment", Value(int64_t(1) << 40)},
      {"string", "rangePFL_W", Value("45")},
  };
  // Every value goes through three routes: a complete configuration for each reader, where it
  // prevents creation, and an override, where it is skipped.
  for (const Case& c : cases) {
    auto adc = AdcSection();
    adc[c.key] = c.value;
    logs_.clear();
    EXPECT_EQ(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration(CalibrationSection(), adc)),
                                                                    CameraInfo()),
              nullptr)
        << c.name;
    EXPECT_TRUE(logs_.contains(c.key)) << c.name;
    auto plainAdc = PlainAdcSection();
    plainAdc[c.key] = c.value;
    EXPECT_EQ(ADCTuningParameters::initWithDictionary(Value(Configuration(CalibrationSection(), plainAdc))), nullptr)
        << c.name;

    // A new base for each case, so a value wrongly taken over in one round cannot affect the next.
    auto base = CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration()), CameraInfo());
    ASSERT_NE(base, nullptr);
    // The update reports success even though the value was not used, so the status does not tell a
    // caller that an entry was skipped.
    EXPECT_EQ(base->updateTuningParametersWith(Value(Value::Dictionary{{"ADC", Value::Dictionary{{c.key, c.value}}}})),
              kTavStatus_OK)
        << c.name;
    const AdaptiveCorrectionConfig cfg = base->adaptiveCorrectionConfig();
    // All three settings are checked in each round, which also shows that a bad entry does not
    // spill into another setting.
    EXPECT_EQ(cfg.rangeOCyW, 20.0) << c.name;
    EXPECT_EQ(cfg.minPointsForAdjustment, 40) << c.name;
    EXPECT_EQ(cfg.rangePFL_W, 45.0) << c.name;
  }
  // The largest sane range is accepted.
  auto adc = AdcSection();
  // The limit is inclusive: 10000 is taken, whereas 1e12 was refused above.
  adc["rangeOCyW"] = 10000.0;
  auto p = CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration(CalibrationSection(), adc)),
                                                                 CameraInfo());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->adaptiveCorrectionConfig().rangeOCyW, 10000.0);
}

TEST_F(TuningTest, TraceLevelFourLogsEveryValueRead) {
  // The level has to be stored before the object is created, because the values are logged while
  // they are being read.
  SetTrace("vintrel_tuningparameters_trace", 4);
  ASSERT_NE(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration()), CameraInfo()), nullptr);
  EXPECT_TRUE(
      logs_.contains("<<<< CalibrationTuningParameters (V1) >>>> _readKeyFloat_t: Level 0:rangePFL_T -> "
                     "70.000000"));
  EXPECT_TRUE(logs_.contains(
      "<<<< CalibrationTuningParameters (V1) >>>> _readKeyFloat: Level 0:keypointsDetectionThreshold -> 0.750000"));
  EXPECT_TRUE(logs_.contains(
      "<<<< CalibrationTuningParameters (V1) >>>> _readKeyInteger: Level 0:minPointsForAdjustment -> 40"));
  // One line per setting: five from the calibration section and fifteen from the ADC section.
  EXPECT_EQ(logs_.count("Level 0:"), 20u);

  logs_.clear();
  // Level 3 is just below the one that logs values. The changed preference takes effect for the
  // next object, so the level is not fixed once for the whole process.
  SetTrace("vintrel_tuningparameters_trace", 3);
  ASSERT_NE(CalibrationTuningParameters::initWithTuningDictionary(Value(Configuration()), CameraInfo()), nullptr);
  EXPECT_EQ(logs_.count("Level 0:"), 0u);
}

TEST_F(TuningTest, StrictReaderFillsTheSameSettingsFromFloats) {
  // The strict reader has a preference key of its own; the one used for the other class does not
  // matter here.
  SetTrace("sf_trace", 4);
  auto p = ADCTuningParameters::initWithDictionary(PlainConfiguration());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->defaultFocalLengthTeleMicrometers(), 6500.0f);
  EXPECT_EQ(p->keypointsDetectionThreshold(), 0.75f);
  const AdaptiveCorrectionConfig& c = *p->getAdaptiveCorrectionConfigPtr();
  EXPECT_EQ(c.rangePFL_T, 70.0);
  EXPECT_EQ(c.minPointsForAdjustment, 40);
  EXPECT_FALSE(c.runAnalyticalPreconditioning);
  // Read as a float and widened.
  EXPECT_EQ(c.spgEpsilon, 0.0010000000474974513);
  // 0.5 is exact in single precision, so this value survives the detour through float, while 0.001
  // above does not.
  EXPECT_EQ(c.errorVal_LessThanExtremeMacro, static_cast<double>(0.5f));
  EXPECT_TRUE(logs_.contains("<<<< ADC >>>> maybeValueFloat_t: ADC tuning: spgEpsilon = 0.001000"));
  EXPECT_TRUE(logs_.contains("<<<< ADC >>>> maybeValueInt: ADC tuning: minPointsForAdjustment = 40"));
  EXPECT_TRUE(
      logs_.contains("<<<< ADC >>>> maybeValueFloat: ADC tuning: defaultFocalLengthTeleMicrometers = "
                     "6500.000000"));
}

TEST_F(TuningTest, StrictReaderNeedsEveryKey) {
  SetTrace("sf_trace", 4);
  // Without the preconditioning flag, even with every other key.
  auto adc = PlainAdcSection();
  // The complete section has to succeed first; otherwise the nullptr after the erase could have
  // another cause.
  ASSERT_NE(ADCTuningParameters::initWithDictionary(Value(Configuration(CalibrationSection(), adc))), nullptr);
  adc.erase("runAnalyticalPreconditioning");
  EXPECT_EQ(ADCTuningParameters::initWithDictionary(Value(Configuration(CalibrationSection(), adc))), nullptr);

  // A missing threshold fails after the four focal lengths were read.
  auto calibration = CalibrationSection();
  calibration.erase("keypointsDetectionThreshold");
  logs_.clear();
  EXPECT_EQ(ADCTuningParameters::initWithDictionary(Value(Configuration(calibration, PlainAdcSection()))), nullptr);
  // The prefix matches both defaults and both deviations. Four hits therefore mean that these were
  // read before the threshold, so the log shows the order of reading as well.
  EXPECT_EQ(logs_.count("<<<< ADC >>>> maybeValueFloat: ADC tuning: defaultFocalLength"), 4u);
  EXPECT_TRUE(logs_.contains("<<<< ADC >>>> maybeValueFloat: ADC tuning: keypointsDetectionThreshold is not present"));
  // A dictionary with an ADC section but no calibration section is refused too.
  EXPECT_EQ(ADCTuningParameters::initWithDictionary(Value(Value::Dictionary{{"ADC", AdcSection()}})), nullptr);

  // The section reader keeps what it read before the missing key.
  auto p = ADCTuningParameters::init();
  adc = PlainAdcSection();
  adc.erase("errorVal_LessThanExtremeMacro");
  // As with the other class, earlier values stay: 2.0 was read just before the gap, the absent key
  // keeps its default of 0.4, and the flag after it keeps its default of true.
  EXPECT_FALSE(p->readAdaptiveCorrectionConfig(Value(adc)));
  EXPECT_EQ(p->adaptiveCorrectionConfig().minPointsForAdjustment, 40);
  EXPECT_EQ(p->adaptiveCorrectionConfig().errorVal_GreaterThanInf, 2.0);
  EXPECT_EQ(p->adaptiveCorrectionConfig().errorVal_LessThanExtremeMacro, 0.4);
  EXPECT_TRUE(p->adaptiveCorrectionConfig().runAnalyticalPreconditioning);

  // Missing arguments give 0 without a log line.
  float f = 1;
  logs_.clear();
  // Level 4 is passed in directly, so the empty log is not due to a low trace level. f must still
  // be 1 at the end, which shows that a refused read does not write to its output.
  EXPECT_EQ(maybeValueFloat(Value(), "k", &f, 4), 0);
  EXPECT_EQ(maybeValueFloat(Value(Value::Dictionary{}), nullptr, &f, 4), 0);
  EXPECT_EQ(maybeValueFloat(Value(Value::Dictionary{{"k", 2.0}}), "k", nullptr, 4), 0);
  EXPECT_EQ(maybeValueInt(Value(), nullptr, 4), 0);
  EXPECT_TRUE(logs_.entries().empty());
  EXPECT_EQ(f, 1);
}

TEST_F(TuningTest, FocalLengthChecksHoldAtTheirBounds) {
  auto p = ADCTuningParameters::init();
  struct Case {
    float in, tele, wide;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each input goes through both checks, and the expected telephoto and wide results stand side by
  // side. The ranges are 6600 +/- 500 and 4000 +/- 500 with the ends included. A value outside
  // falls back to the default and is not clamped to the nearest end: 7100.5 gives 6600, not 7100.
  const Case cases[] = {
      {7100.0f, 7100.0f, 4000.0f}, {7100.5f, 6600.0f, 4000.0f}, {6100.0f, 6100.0f, 4000.0f},
      {6099.5f, 6600.0f, 4000.0f}, {3500.0f, 6600.0f, 3500.0f}, {3499.0f, 6600.0f, 4000.0f},
      {4500.0f, 6600.0f, 4500.0f}, {4500.5f, 6600.0f, 4000.0f}, {0.0f, 6600.0f, 4000.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->checkAndCorrectFocalLengthTele(c.in), c.tele) << c.in;
    EXPECT_EQ(p->checkAndCorrectFocalLengthWide(c.in), c.wide) << c.in;
  }
  // NaN comes back unchanged, not replaced by the default, so callers cannot take the result to be
  // a number in range.
  EXPECT_TRUE(std::isnan(p->checkAndCorrectFocalLengthTele(nan)));
  EXPECT_TRUE(std::isnan(p->checkAndCorrectFocalLengthWide(nan)));

  // The tuned defaults and deviations are the ones checked against.
  auto tuned = ADCTuningParameters::initWithDictionary(PlainConfiguration());
  ASSERT_NE(tuned, nullptr);
  // The tuned wide range is 4100 +/- 300, so 4400 is its upper end and 4400.5 falls back to 4100.
  // For the telephoto, 6500 +/- 400 puts the lower end at 6100, and 6099 falls back to 6500.
  EXPECT_EQ(tuned->checkAndCorrectFocalLengthWide(4400.0f), 4400.0f);
  EXPECT_EQ(tuned->checkAndCorrectFocalLengthWide(4400.5f), 4100.0f);
  EXPECT_EQ(tuned->checkAndCorrectFocalLengthTele(6100.0f), 6100.0f);
  EXPECT_EQ(tuned->checkAndCorrectFocalLengthTele(6099.0f), 6500.0f);
}

}  // namespace
}  // namespace velmo::vintrel
