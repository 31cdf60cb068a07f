// Screens, trait collections and the process-wide status bar.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/Geometry.h"

namespace velmo::ui {

enum class SizeClass : int64_t { Unspecified = 0, Compact = 1, Regular = 2 };
enum class LayoutDirection : int64_t { Unspecified = -1, LeftToRight = 0, RightToLeft = 1 };

// Immutable; unspecified traits take no part when collections are combined.
class TraitCollection {
 public:
  UserInterfaceIdiom userInterfaceIdiom = UserInterfaceIdiom::Unspecified;
  UserInterfaceStyle userInterfaceStyle = UserInterfaceStyle::Unspecified;
  double displayScale = 0;  // 0: unspecified
  SizeClass horizontalSizeClass = SizeClass::Unspecified;
  SizeClass verticalSizeClass = SizeClass::Unspecified;
  LayoutDirection layoutDirection = LayoutDirection::Unspecified;

  static std::shared_ptr<TraitCollection> traitCollectionWithUserInterfaceIdiom(UserInterfaceIdiom idiom);
  static std::shared_ptr<TraitCollection> traitCollectionWithUserInterfaceStyle(UserInterfaceStyle style);
  // Later collections override the traits they specify.
  static std::shared_ptr<TraitCollection> traitCollectionWithTraitsFromCollections(
      const std::vector<std::shared_ptr<TraitCollection>>& collections);
  // "idiom=tv style=dark scale=1 size=regular/regular"
  std::string description() const;
};
using TraitCollectionPtr = std::shared_ptr<TraitCollection>;

class Screen {
 public:
  // The display: 1920x1080 points at scale 1, a TV.
  static std::shared_ptr<Screen> mainScreen();

  Rect bounds() const;
  double scale() const;
  UserInterfaceIdiom userInterfaceIdiom() const;
  InterfaceOrientation interfaceOrientation() const;
  bool interfaceAlwaysProvidesPeripheryInsets() const;

  void _setInterfaceAlwaysProvidePeripheryInsets(bool always);
  // Reads the device's idiom again.
  void _updateUserInterfaceIdiom();
  void _setInterfaceOrientation(InterfaceOrientation o);
  // The traits a launch image of that orientation and size is made with.
  TraitCollectionPtr _launchImageTraitCollectionForInterfaceOrientation(InterfaceOrientation o, Rect bounds) const;

 private:
  mutable std::mutex m_;
  UserInterfaceIdiom idiom_ = UserInterfaceIdiom::TV;
  InterfaceOrientation orientation_ = InterfaceOrientation::Portrait;
  bool peripheryInsets_ = false;
};
using ScreenPtr = std::shared_ptr<Screen>;

// The process-wide status bar state.
namespace StatusBar {
inline constexpr double kDefaultHeight = 20;
inline constexpr double kDefaultDoubleHeight = 40;
void setOrientation(InterfaceOrientation o);
InterfaceOrientation orientation();
void setHeight(double height);
double height();
}  // namespace StatusBar

}  // namespace velmo::ui
