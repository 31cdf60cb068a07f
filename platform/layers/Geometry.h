// Layers share the ui layer's points, sizes and rectangles (points, y
// down), printed in the layer-tree form below.
#pragma once

#include <string>

#include "ui/Geometry.h"

namespace velmo::layers {

using ui::Point;
using ui::Rect;
using ui::Size;

std::string describe(const Point& p);
std::string describe(const Size& s);
std::string describe(const Rect& r);

}  // namespace velmo::layers
