// Application bundles written on the fly for the launch-image tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/Harness.h"

namespace velmo::pravellod::test {

// Builds application bundles on disk from JSON descriptions, some valid and some deliberately
// broken. writeApp puts an Info.json next to a map of relative paths and file texts, and
// fixtureInterfaces supplies such a map, using interfaceFile and storyboard to wrap objects in
// their top-level format. All writing goes through writeFile, which makes the folders it needs.
// Nothing here deletes what was written, so a fixture that calls makeTempRoot removes the
// directory itself.
inline std::string makeTempRoot(const char* tag) { return harness::makeTempDir(std::string("velmo-") + tag).string(); }

inline void writeFile(const std::string& path, const std::string& text) {
  // Relative names such as "Base.lproj/Launch.storyboard.json" bring their own folders; a folder
  // that already exists is no error.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream is closed at the end of this statement, so the text is on disk before a
  // caller reads it or starts a daemon.
  std::ofstream(path, std::fstream::binary) << text;
}

inline std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, because the iterator is at its end from
  // the start.
  std::ifstream f(path, std::fstream::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A bundle <dir>/<name>.app with Info.json and files relative to it.
inline std::string writeApp(const std::string& dir, const std::string& name, const std::string& identifier,
                            const std::map<std::string, std::string>& files) {
  std::string app = dir + "/" + name + ".app";
  // Written before the files, so an "Info.json" entry in the map would replace it.
  writeFile(app + "/Info.json", nlohmann::json{{"identifier", identifier}, {"developmentRegion", "en"}}.dump());
  for (auto& [rel, text] : files) writeFile(app + "/" + rel, text);
  return app;
}

inline std::string interfaceFile(const nlohmann::json& objects) {
  return nlohmann::json{{"format", "interface"}, {"version", 1}, {"objects", objects}}.dump();
}

inline std::string storyboard(const nlohmann::json& scenes, const nlohmann::json& initial) {
  nlohmann::json j{{"format", "storyboard"}, {"version", 1}, {"scenes", scenes}};
  // A null initial controller leaves the key out altogether. Empty.storyboard.json differs from
  // Launch.storyboard.json in just this: it has the same "main" scene, but nothing names it as the
  // one to show.
  if (!initial.is_null()) j["initialViewController"] = initial;
  return j.dump();
}

// The interfaces of the standard test application "Fixture.app".
inline std::map<std::string, std::string> fixtureInterfaces() {
  using nlohmann::json;
  // The text is a lookup, not a literal: key "hello" in table "Launch" leads to
  // en.lproj/Launch.strings.json, which is why the rendered label reads "Hello".
  json label = {{"class", "Label"}, {"frame", {10, 10, 200, 40}}, {"text", {{"key", "hello"}, {"table", "Launch"}}}};
  json plain = {{"class", "View"}, {"backgroundColor", "systemBackground"}, {"fill", true}, {"subviews", {label}}};
  json deep = {{"class", "View"}};
  // Each pass wraps the previous view in a new one, so the result is 1 + 100 = 101 views, one
  // inside another.
  for (int i = 0; i < 100; ++i) deep = {{"class", "View"}, {"subviews", {deep}}};
  // The brackets balance, so the text is well-formed JSON and only its depth, 200,000 arrays, is
  // out of the ordinary. It tries the JSON reader's own depth handling, while TooDeep tries that
  // of the object decoder.
  std::string brackets = std::string(200000, '[') + std::string(200000, ']');
  return {
      {"Base.lproj/TooDeep.interface.json", interfaceFile(json::array({deep}))},
      {"Base.lproj/Brackets.interface.json",
       "{\"format\": \"interface\", \"version\": 1, \"objects\": " + brackets + "}"},
      {"Base.lproj/Launch.storyboard.json",
       storyboard(json::array({{{"class", "ViewController"}, {"id", "main"}, {"view", plain}}}), "main")},
      {"Base.lproj/Empty.storyboard.json",
       storyboard(json::array({{{"class", "ViewController"}, {"id", "main"}, {"view", plain}}}), nullptr)},
      {"Base.lproj/Plain.interface.json", interfaceFile(json::array({plain}))},
      {"Base.lproj/WindowFirst.interface.json",
       interfaceFile(json::array({{{"class", "Window"}, {"frame", {0, 0, 10, 10}}},
                                  {{"class", "View"}, {"tag", 7}, {"backgroundColor", "#00ff00"}}}))},
      {"Base.lproj/ControllerFirst.interface.json",
       interfaceFile(
           json::array({{{"class", "ViewController"}, {"title", "first"}, {"view", {{"class", "View"}, {"tag", 1}}}},
                        {{"class", "View"}, {"tag", 2}}}))},
      {"Base.lproj/Web.interface.json",
       interfaceFile(json::array(
           {{{"class", "View"},
             {"subviews", {{{"class", "WebView"}, {"frame", {0, 0, 50, 50}}, {"url", "https://x.invalid"}}}}}}))},
      {"Base.lproj/UndefinedKey.interface.json",
       interfaceFile(json::array({{{"class", "View"}, {"keyValues", {{"noSuchKey", 1}}}}}))},
      // A view added under its own subview: an inconsistency of the framework.
      {"Base.lproj/Cycle.interface.json",
       interfaceFile(json::array({{{"class", "View"},
                                   {"id", "top"},
                                   {"subviews", {{{"class", "View"}, {"subviews", {{{"ref", "top"}}}}}}}}}))},
      {"Base.lproj/Malformed.interface.json",
       "{\"format\": \"interface\", \"version\": 1, \"objects\": [ {\"class\": "},
      {"Base.lproj/UnknownClass.interface.json", interfaceFile(json::array({{{"class", "NoSuchClass"}}}))},
      {"Base.lproj/NoContent.interface.json", interfaceFile(json::array({{{"class", "Window"}}}))},
      {"en.lproj/Launch.strings.json", json{{"hello", "Hello"}}.dump()},
  };
}

}  // namespace velmo::pravellod::test
