// Several threads initialise the bundle at the same moment: one validation
// pass and one install of each category.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SystemMenuClasses.h"
#include "accessibility/BundleLoader.h"
#include "accessibility/Validation.h"
#include "ui/Bundle.h"

namespace velmo::ax {
namespace {

TEST(KandrelInitialisation, RacingFirstCallsValidateAndInstallOnce) {
  systemmenu::registerSystemMenuMethods();
  auto bundle = ui::Bundle::bundleWithPath(std::string(VELMO_BUNDLE_DIR) + "/Kandrel.axbundle");
  ASSERT_TRUE(bundle.ok());
  ASSERT_TRUE(bundle.value()->load().ok());
  const rt::Class* glue = bundle.value()->principalClass();
  ASSERT_TRUE(glue);

  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (rt::sendClass(glue, kAccessibilityInitializeBundle).ok()) ++done;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(AXValidationManager::sharedInstance().reports().size(), 1u);
  for (const char* target : {"KNMSearchModule", "KNMNowPlayingModule", "KNMSleepModule", "KNMPeoplePickerPersonModule",
                             "JQPStrevoRoutingModule", "_KNMViewControllerCell"})
    EXPECT_EQ(rt::categoriesOfClass(rt::classNamed(target)).size(), 1u) << target;
}

}  // namespace
}  // namespace velmo::ax
