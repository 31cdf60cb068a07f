// Stand-in for the system-menu service's own classes: its modules, the
// button controller and user they hold, the cells that host modules and the
// button-grid controller behind the collection view. They are what an
// accessibility bundle finds by name in the service process.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accessibility/Views.h"
#include "foundation/Runtime.h"

namespace velmo::systemmenu {

class KNMButtonViewController : public rt::Object {
  VELMO_RT_CLASS
  std::optional<std::string> titleText, secondaryText;
};

class TVPeoplePickerUser : public rt::Object {
  VELMO_RT_CLASS
  std::optional<std::string> firstName, lastName;
};

class KNMModule : public rt::Object {
  VELMO_RT_CLASS
};
class KNMSearchModule : public KNMModule {
  VELMO_RT_CLASS
};
class KNMNowPlayingModule : public KNMModule {
  VELMO_RT_CLASS
  std::shared_ptr<KNMButtonViewController> buttonViewController;
};
class KNMSleepModule : public KNMModule {
  VELMO_RT_CLASS
};
class KNMPeoplePickerPersonModule : public KNMModule {
  VELMO_RT_CLASS
  bool selected = false;
  std::shared_ptr<TVPeoplePickerUser> user;
};
class JQPStrevoRoutingModule : public KNMModule {
  VELMO_RT_CLASS
};

// Runtime name "_KNMViewControllerCell".
class KNMViewControllerCell : public ax::CollectionViewCell {
  VELMO_RT_CLASS
  std::shared_ptr<KNMModule> module;
};

// The collection view's delegate. _moduleAtIndexPath: throws for an index
// outside the grid, as the service does.
class KNMButtonGridCollectionViewController : public rt::Object {
  VELMO_RT_CLASS
  std::vector<std::shared_ptr<KNMModule>> modules;
  std::shared_ptr<KNMModule> _moduleAtIndexPath(const std::shared_ptr<ax::IndexPath>& indexPath) const;
};

// Gives the classes their methods, except the "Class.method" names in omit
// (a service whose classes changed).
void registerSystemMenuMethods(const std::set<std::string>& omit = {});

// The menu as the service shows it: one cell per module in a button grid,
// each cell with its own label "Menu item <n>".
struct SystemMenu {
  std::shared_ptr<ax::CollectionView> collectionView;
  std::shared_ptr<KNMButtonGridCollectionViewController> controller;
  std::vector<std::shared_ptr<KNMViewControllerCell>> cells;
  std::shared_ptr<KNMSearchModule> search;
  std::shared_ptr<KNMNowPlayingModule> nowPlaying;
  std::shared_ptr<KNMSleepModule> sleep;
  std::shared_ptr<KNMPeoplePickerPersonModule> person;
  std::shared_ptr<JQPStrevoRoutingModule> routing;
};
SystemMenu makeSystemMenu();

}  // namespace velmo::systemmenu
