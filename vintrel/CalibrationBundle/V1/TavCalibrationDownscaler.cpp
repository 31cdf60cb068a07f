#include "CalibrationBundle/V1/TavCalibrationDownscaler.h"

namespace velmo::vintrel {

// The half-size downscaler class is not part of the plug-in yet; until it is,
// there is none, and the processor cannot be created.
std::shared_ptr<TavCalibrationDownscaler> MakeTavCalibrationDownscaler(const std::shared_ptr<media::TavKovrelContext>&) {
  return nullptr;
}

}  // namespace velmo::vintrel
