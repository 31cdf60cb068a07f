// The stand-in system-menu service as a process of its own: the bundle's
// validations and installs as the service reports them, a failed validation
// that leaves the service running without them, and a bundle whose string
// table lacks a key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../common/Harness.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kBundle = std::string(VELMO_BUNDLE_DIR) + "/Kandrel.axbundle";
constexpr auto kDeadline = std::chrono::seconds(30);

class Service {
 public:
  explicit Service(std::vector<std::string> args)
      : child_(argvOf(std::move(args)), {"VELMO_LOG_LEVEL=off"}, velmo::harness::Stream::inherited()) {}
  void send(const std::string& line) { ASSERT_TRUE(child_.write(line + "\n")); }
  // The next JSON line, or nothing at the deadline or the end of output.
  std::optional<json> next() {
    auto line = child_.readLine(kDeadline);
    if (!line) return std::nullopt;
    return json::parse(*line, nullptr, false);
  }
  // Lines up to and including the one whose "event" is the given one.
  std::vector<json> until(const std::string& event) {
    std::vector<json> lines;
    while (auto j = next()) {
      lines.push_back(*j);
      if (j->value("event", "") == event) return lines;
    }
    ADD_FAILURE() << "no \"" << event << "\" line before the deadline";
    return lines;
  }
  // Closes stdin and waits for the exit status (-2: still running at the deadline).
  int finish() {
    child_.closeInput();
    return child_.wait(kDeadline).value_or(-2);
  }

 private:
  static std::vector<std::string> argvOf(std::vector<std::string> args) {
    args.insert(args.begin(), velmo::harness::bin("velmo-systemmenu"));
    return args;
  }
  velmo::harness::Child child_;
};

std::vector<json> of(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> out;
  for (const auto& l : lines)
    if (l.value("event", "") == event) out.push_back(l);
  return out;
}

// describe: the cells, then the modules.
std::vector<json> describe(Service& s) {
  s.send("describe");
  std::vector<json> lines = s.until("end");
  lines.pop_back();
  return lines;
}

TEST(SystemMenuService, LoadsTheBundleAndSpeaksForEveryCell) {
  Service s({"--bundle", kBundle});
  auto start = s.until("ready");
  auto checks = of(start, "validation");
  ASSERT_EQ(checks.size(), 9u);
  for (const auto& c : checks) EXPECT_TRUE(c["passed"].get<bool>()) << c.dump();
  EXPECT_EQ(of(start, "installed").size(), 6u);
  EXPECT_TRUE(of(start, "error").empty());
  auto elements = describe(s);
  ASSERT_EQ(elements.size(), 10u);
  EXPECT_EQ(elements[1]["label"], "Now Playing");
  EXPECT_EQ(elements[1]["value"], "Evening News, Channel 4");
  EXPECT_EQ(elements[3]["label"], "Ann Lee");
  EXPECT_EQ(elements[3]["traits"], "selected");
  EXPECT_EQ(elements[0]["isElement"], true);
  EXPECT_EQ(s.finish(), 0);
}

struct FailureCase {
  const char* name;
  const char* omit;
  const char* failedCheck;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
class ValidationFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ValidationFailureTest, LeavesTheServiceRunningUninstrumented) {
  Service s({"--bundle", kBundle, "--omit", GetParam().omit});
  auto start = s.until("ready");
  auto checks = of(start, "validation");
  ASSERT_EQ(checks.size(), 9u);  // every check is still made
  std::vector<std::string> failed;
  for (const auto& c : checks)
    if (!c["passed"].get<bool>()) failed.push_back(c["check"]);
  EXPECT_EQ(failed, std::vector<std::string>{GetParam().failedCheck});
  auto errors = of(start, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["message"].get<std::string>().find(GetParam().failedCheck), std::string::npos) << errors[0];
  EXPECT_TRUE(of(start, "installed").empty());

  // Still serving, with the service's own attributes only.
  auto elements = describe(s);
  ASSERT_EQ(elements.size(), 10u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(elements[i]["label"], "Menu item " + std::to_string(i + 1));
    EXPECT_EQ(elements[i]["traits"], "staticText");
    EXPECT_EQ(elements[i]["isElement"], false);
  }
  for (size_t i = 5; i < 10; ++i) {
    EXPECT_TRUE(elements[i]["label"].is_null()) << elements[i];
    EXPECT_EQ(elements[i]["traits"], "none");
  }
  s.send("describe");
  EXPECT_EQ(s.until("end").size(), 11u);
  EXPECT_EQ(s.finish(), 0);
}
INSTANTIATE_TEST_SUITE_P(
    Kandrel, ValidationFailureTest,
    ::testing::Values(
        FailureCase{"SecondaryText", "KNMButtonViewController.secondaryText",
                    "KNMButtonViewController has method secondaryText with signature object()"},
        FailureCase{"LastName", "TVPeoplePickerUser.lastName",
                    "TVPeoplePickerUser has method lastName with signature object()"},
        FailureCase{
            "ModuleAtIndexPath", "KNMButtonGridCollectionViewController._moduleAtIndexPath:",
            "KNMButtonGridCollectionViewController has method _moduleAtIndexPath: with signature object(object)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemMenuService, WithoutChecksAMissingMethodReadsAsNothing) {
  Service s({"--bundle", kBundle, "--no-validation", "--omit", "KNMButtonViewController.secondaryText", "--omit",
             "TVPeoplePickerUser.firstName"});
  auto start = s.until("ready");
  EXPECT_TRUE(of(start, "validation").empty());
  EXPECT_EQ(of(start, "installed").size(), 6u);
  auto elements = describe(s);
  ASSERT_EQ(elements.size(), 10u);
  EXPECT_EQ(elements[1]["value"], "Evening News");
  EXPECT_EQ(elements[3]["label"], "Lee");
  EXPECT_EQ(s.finish(), 0);
}

TEST(SystemMenuService, AMissingStringKeyFallsBackToTheCellsLabel) {
  char tmpl[] = "/tmp/velmo-kandrel-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path copy = fs::path(tmpl) / "Kandrel.axbundle";
  fs::copy(kBundle, copy, fs::copy_options::recursive);
  std::ofstream(copy / "en.lproj/Accessibility.strings.json")
      << R"({"search.module.title": "Search", "now.playing.module.title": "Now Playing"})";
  {
    Service s({"--bundle", copy.string()});
    s.until("ready");
    auto elements = describe(s);
    ASSERT_EQ(elements.size(), 10u);
    EXPECT_EQ(elements[0]["label"], "Search");
    EXPECT_EQ(elements[2]["label"], "Menu item 3");  // "sleep.module.title" is missing
    EXPECT_EQ(elements[4]["label"], "Menu item 5");  // so is the routing title
    EXPECT_EQ(elements[7]["label"], "");             // the module's own label is empty
    EXPECT_EQ(elements[2]["traits"], "button");
    EXPECT_EQ(s.finish(), 0);
  }
  fs::remove_all(tmpl);
}

TEST(SystemMenuService, ABundleThatDoesNotLoadLeavesTheServiceRunning) {
  Service s({"--bundle", "/nonexistent/Kandrel.axbundle"});
  auto start = s.until("ready");
  EXPECT_EQ(of(start, "load-failed").size(), 1u);
  auto elements = describe(s);
  ASSERT_EQ(elements.size(), 10u);
  EXPECT_EQ(elements[0]["label"], "Menu item 1");
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
