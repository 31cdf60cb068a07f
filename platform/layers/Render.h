// The compositor: draws a layer tree into pixels, the way the icon host
// shows it. Each layer's contents (fitted by its gravity) or gradient is
// composited with its filter onto what is drawn so far: the layer itself,
// then its sublayers in order of z-position (ties in the order added).
// Transforms apply about each layer's anchor point and compose down the
// tree; perspective divides at the end. Opacity multiplies down the tree.
// Colour channels outside 0..1 are clamped when drawn.
#pragma once

#include <memory>
#include <string>

#include "foundation/Error.h"
#include "layers/Image.h"
#include "layers/Layer.h"

namespace velmo::layers {

// An image of the root's bounds at scale pixels per point (at most
// kMaxImageDimension pixels a side).
Result<std::shared_ptr<const Image>> renderLayerTree(const Layer& root, double scale);
// The image as PAM (RGB_ALPHA) bytes.
std::string encodePAM(const Image& image);

}  // namespace velmo::layers
