/*
 * Blends one premultiplied pixel with another by a named operator, alpha going through the same
 * formula as the colours.
 */
#include "layers/Filter.h"

#include "layers/Layer.h"

namespace velmo::layers {

bool isKnownFilter(std::string_view f) {
  return f.empty() || f == kFilterSourceOver || f == kFilterDestinationOut || f == kFilterSourceAtop;
}

Premultiplied composite(std::string_view filter, const Premultiplied& s, const Premultiplied& d) {
  double sa = s[3], da = d[3];
  Premultiplied r{};
  for (int i = 0; i < 4; ++i) {
    if (filter == kFilterDestinationOut)
      r[i] = d[i] * (1 - sa);  // erase by the source's alpha
    else if (filter == kFilterSourceAtop)
      r[i] = s[i] * da + d[i] * (1 - sa);  // paint only where d is
    else
      r[i] = s[i] + d[i] * (1 - sa);
  }
  // The formula already gives sa * da + da * (1 - sa) = da; assigning it removes rounding drift.
  if (filter == kFilterSourceAtop) r[3] = da;
  return r;
}

}  // namespace velmo::layers
