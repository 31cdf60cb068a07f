#include "SystemMenuClasses.h"

#include <stdexcept>

namespace velmo::systemmenu {

VELMO_RT_DEFINE_CLASS(KNMButtonViewController, "KNMButtonViewController", rt::Object)
VELMO_RT_DEFINE_CLASS(TVPeoplePickerUser, "TVPeoplePickerUser", rt::Object)
VELMO_RT_DEFINE_CLASS(KNMModule, "KNMModule", rt::Object)
VELMO_RT_DEFINE_CLASS(KNMSearchModule, "KNMSearchModule", KNMModule)
VELMO_RT_DEFINE_CLASS(KNMNowPlayingModule, "KNMNowPlayingModule", KNMModule)
VELMO_RT_DEFINE_CLASS(KNMSleepModule, "KNMSleepModule", KNMModule)
VELMO_RT_DEFINE_CLASS(KNMPeoplePickerPersonModule, "KNMPeoplePickerPersonModule", KNMModule)
VELMO_RT_DEFINE_CLASS(JQPStrevoRoutingModule, "JQPStrevoRoutingModule", KNMModule)
VELMO_RT_DEFINE_CLASS(KNMViewControllerCell, "_KNMViewControllerCell", ax::CollectionViewCell)
VELMO_RT_DEFINE_CLASS(KNMButtonGridCollectionViewController, "KNMButtonGridCollectionViewController", rt::Object)

std::shared_ptr<KNMModule> KNMButtonGridCollectionViewController::_moduleAtIndexPath(
    const std::shared_ptr<ax::IndexPath>& indexPath) const {
  if (!indexPath || indexPath->section() != 0 || indexPath->item() < 0 ||
      static_cast<uint64_t>(indexPath->item()) >= modules.size())
    throw std::out_of_range("no module at that index path");
  return modules[static_cast<size_t>(indexPath->item())];
}

namespace {

template <class T>
std::shared_ptr<T> as(const rt::Id& self) {
  return std::dynamic_pointer_cast<T>(self);
}
rt::Any text(const std::optional<std::string>& s) { return s ? rt::Any(*s) : rt::Any(); }

}  // namespace

void registerSystemMenuMethods(const std::set<std::string>& omit) {
  auto add = [&](const rt::Class* cls, const char* name, rt::Signature sig, rt::Imp imp) {
    if (!omit.contains(cls->name() + "." + name)) rt::addMethod(cls, name, std::move(sig), std::move(imp));
  };
  const rt::Signature object{rt::type::Object, {}};
  add(KNMButtonViewController::classObject(), "titleText", object,
      [](const rt::Id& s, const rt::Args&) { return text(as<KNMButtonViewController>(s)->titleText); });
  add(KNMButtonViewController::classObject(), "secondaryText", object,
      [](const rt::Id& s, const rt::Args&) { return text(as<KNMButtonViewController>(s)->secondaryText); });
  add(TVPeoplePickerUser::classObject(), "firstName", object,
      [](const rt::Id& s, const rt::Args&) { return text(as<TVPeoplePickerUser>(s)->firstName); });
  add(TVPeoplePickerUser::classObject(), "lastName", object,
      [](const rt::Id& s, const rt::Args&) { return text(as<TVPeoplePickerUser>(s)->lastName); });
  add(KNMNowPlayingModule::classObject(), "buttonViewController", object,
      [](const rt::Id& s, const rt::Args&) { return rt::Any(as<KNMNowPlayingModule>(s)->buttonViewController); });
  add(KNMPeoplePickerPersonModule::classObject(), "selected", {rt::type::Bool, {}},
      [](const rt::Id& s, const rt::Args&) { return rt::Any(as<KNMPeoplePickerPersonModule>(s)->selected); });
  add(KNMPeoplePickerPersonModule::classObject(), "user", object,
      [](const rt::Id& s, const rt::Args&) { return rt::Any(as<KNMPeoplePickerPersonModule>(s)->user); });
  add(KNMButtonGridCollectionViewController::classObject(),
      "_moduleAtIndexPath:", {rt::type::Object, {rt::type::Object}}, [](const rt::Id& s, const rt::Args& a) {
        return rt::Any(
            as<KNMButtonGridCollectionViewController>(s)->_moduleAtIndexPath(a.at(0).objectAs<ax::IndexPath>()));
      });
}

SystemMenu makeSystemMenu() {
  SystemMenu m;
  m.collectionView = std::make_shared<ax::CollectionView>();
  m.controller = std::make_shared<KNMButtonGridCollectionViewController>();
  m.collectionView->setDelegate(m.controller);

  m.search = std::make_shared<KNMSearchModule>();
  m.nowPlaying = std::make_shared<KNMNowPlayingModule>();
  m.nowPlaying->buttonViewController = std::make_shared<KNMButtonViewController>();
  m.nowPlaying->buttonViewController->titleText = "Evening News";
  m.nowPlaying->buttonViewController->secondaryText = "Channel 4";
  m.sleep = std::make_shared<KNMSleepModule>();
  m.person = std::make_shared<KNMPeoplePickerPersonModule>();
  m.person->user = std::make_shared<TVPeoplePickerUser>();
  m.person->user->firstName = "Ann";
  m.person->user->lastName = "Lee";
  m.person->selected = true;
  m.routing = std::make_shared<JQPStrevoRoutingModule>();

  m.controller->modules = {m.search, m.nowPlaying, m.sleep, m.person, m.routing};
  for (size_t i = 0; i < m.controller->modules.size(); ++i) {
    auto cell = std::make_shared<KNMViewControllerCell>();
    cell->module = m.controller->modules[i];
    cell->setAccessibilityLabel("Menu item " + std::to_string(i + 1));
    cell->setAccessibilityTraits(ax::kAXTraitStaticText);
    m.collectionView->addCell(cell, 0, static_cast<int64_t>(i));
    m.cells.push_back(cell);
  }
  return m;
}

}  // namespace velmo::systemmenu
