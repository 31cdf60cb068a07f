// Compositing filters: how a layer's pixels combine with what lies beneath
// them, on premultiplied RGBA in 0..1.
#pragma once

#include <array>
#include <string_view>

namespace velmo::layers {

using Premultiplied = std::array<double, 4>;

// Known: kFilterSourceOver (also for an empty name), kFilterDestinationOut,
// kFilterSourceAtop.
bool isKnownFilter(std::string_view filter);
// An unknown filter composites source-over.
Premultiplied composite(std::string_view filter, const Premultiplied& source, const Premultiplied& destination);

}  // namespace velmo::layers
