/*
 * Describes the display and the traits derived from it, and keeps the process-wide status bar
 * values. Trait collections are built with unspecified defaults and then filled in, so that
 * combining several of them can tell a set trait from an absent one. The single main screen has a
 * fixed size and scale and guards its changeable fields with a mutex, while the status bar uses
 * two independent atomics.
 */
#include "ui/Screen.h"

#include <atomic>

#include "foundation/Format.h"

namespace velmo::ui {

namespace {
const char* idiomName(UserInterfaceIdiom i) {
  switch (i) {
    case UserInterfaceIdiom::Phone: return "phone";
    case UserInterfaceIdiom::Pad: return "pad";
    case UserInterfaceIdiom::TV: return "tv";
    // Covers Unspecified and any value outside the named ones, so the result is never null.
    default: return "unspecified";
  }
}
const char* styleName(UserInterfaceStyle s) {
  switch (s) {
    case UserInterfaceStyle::Light: return "light";
    case UserInterfaceStyle::Dark: return "dark";
    default: return "unspecified";
  }
}
const char* sizeName(SizeClass s) {
  switch (s) {
    case SizeClass::Compact: return "compact";
    case SizeClass::Regular: return "regular";
    default: return "unspecified";
  }
}
}  // namespace

TraitCollectionPtr TraitCollection::traitCollectionWithUserInterfaceIdiom(UserInterfaceIdiom idiom) {
  auto t = std::make_shared<TraitCollection>();
  t->userInterfaceIdiom = idiom;
  return t;
}

TraitCollectionPtr TraitCollection::traitCollectionWithUserInterfaceStyle(UserInterfaceStyle style) {
  auto t = std::make_shared<TraitCollection>();
  t->userInterfaceStyle = style;
  return t;
}

TraitCollectionPtr TraitCollection::traitCollectionWithTraitsFromCollections(
    const std::vector<TraitCollectionPtr>& collections) {
  auto t = std::make_shared<TraitCollection>();
  // Order matters: {idiom tv, scale 2} followed by {style dark, scale 1} gives tv, dark and scale
  // 1. Null entries are skipped, and an empty list gives a collection with nothing specified.
  for (auto& c : collections) {
    if (!c) continue;
    if (c->userInterfaceIdiom != UserInterfaceIdiom::Unspecified) t->userInterfaceIdiom = c->userInterfaceIdiom;
    if (c->userInterfaceStyle != UserInterfaceStyle::Unspecified) t->userInterfaceStyle = c->userInterfaceStyle;
    // Scale has no enum value for "unspecified"; 0 plays that part, so a later 0 cannot undo an
    // earlier scale.
    if (c->displayScale != 0) t->displayScale = c->displayScale;
    if (c->horizontalSizeClass != SizeClass::Unspecified) t->horizontalSizeClass = c->horizontalSizeClass;
    if (c->verticalSizeClass != SizeClass::Unspecified) t->verticalSizeClass = c->verticalSizeClass;
    if (c->layoutDirection != LayoutDirection::Unspecified) t->layoutDirection = c->layoutDirection;
  }
  return t;
}

// The layout direction is not part of this text, so two collections that differ only in it read
// the same.
std::string TraitCollection::description() const {
  return format("idiom=%s style=%s scale=%g size=%s/%s", idiomName(userInterfaceIdiom), styleName(userInterfaceStyle),
                displayScale, sizeName(horizontalSizeClass), sizeName(verticalSizeClass));
}

std::shared_ptr<Screen> Screen::mainScreen() {
  // Created on first use, with initialization that the language makes thread-safe; each caller
  // shares this one object and its state.
  static auto s = std::make_shared<Screen>();
  return s;
}

Rect Screen::bounds() const { return Rect(0, 0, 1920, 1080); }
double Screen::scale() const { return 1; }

UserInterfaceIdiom Screen::userInterfaceIdiom() const {
  // The lock covers one field for one call, so reading the idiom and then the orientation is not a
  // single snapshot.
  std::lock_guard<std::mutex> g(m_);
  return idiom_;
}
InterfaceOrientation Screen::interfaceOrientation() const {
  std::lock_guard<std::mutex> g(m_);
  return orientation_;
}
bool Screen::interfaceAlwaysProvidesPeripheryInsets() const {
  std::lock_guard<std::mutex> g(m_);
  return peripheryInsets_;
}
void Screen::_setInterfaceAlwaysProvidePeripheryInsets(bool always) {
  std::lock_guard<std::mutex> g(m_);
  peripheryInsets_ = always;
}
void Screen::_updateUserInterfaceIdiom() {
  std::lock_guard<std::mutex> g(m_);
  idiom_ = UserInterfaceIdiom::TV;  // the only device this platform runs on
}
void Screen::_setInterfaceOrientation(InterfaceOrientation o) {
  std::lock_guard<std::mutex> g(m_);
  orientation_ = o;
}

// Only the size decides: 1920x1080 gives regular/regular and 768x1024 gives compact/regular.
// Idiom, style and layout direction stay unspecified, so they override nothing when this is
// combined with other collections.
TraitCollectionPtr Screen::_launchImageTraitCollectionForInterfaceOrientation(InterfaceOrientation, Rect b) const {
  auto t = std::make_shared<TraitCollection>();
  t->displayScale = scale();
  t->horizontalSizeClass = b.width() >= 1024 ? SizeClass::Regular : SizeClass::Compact;
  t->verticalSizeClass = b.height() >= 600 ? SizeClass::Regular : SizeClass::Compact;
  return t;
}

namespace StatusBar {
namespace {
// Kept as an integer and cast in the setter and getter. Orientation and height are separate
// atomics, so a reader may see a new orientation with the old height.
std::atomic<int64_t> gOrientation{1};
std::atomic<double> gHeight{kDefaultHeight};
}  // namespace
void setOrientation(InterfaceOrientation o) { gOrientation = static_cast<int64_t>(o); }
InterfaceOrientation orientation() { return static_cast<InterfaceOrientation>(gOrientation.load()); }
void setHeight(double h) { gHeight = h; }
double height() { return gHeight.load(); }
}  // namespace StatusBar

}  // namespace velmo::ui
