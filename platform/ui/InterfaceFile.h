// Interface files and storyboards, in our own JSON format (see
// InterfaceCoder.h for object nodes).
//
//   <name>.interface.json:  {"format": "interface", "version": 1,
//                            "objects": [<object node>, ...]}
//   <name>.storyboard.json: {"format": "storyboard", "version": 1,
//                            "initialViewController": "<scene id>",
//                            "scenes": [<view-controller node with an "id">, ...]}
//
// Both are found in a bundle like any resource (localization first). A
// file that is missing, over kMaxInterfaceFileSize, not JSON or not of this
// shape raises kInterfaceFileException; so does any malformed object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/Bundle.h"
#include "ui/Object.h"
#include "ui/ViewController.h"

namespace velmo::ui {

inline constexpr size_t kMaxInterfaceFileSize = 4u << 20;

class InterfaceFile {
 public:
  static std::shared_ptr<InterfaceFile> interfaceFileWithName(const std::string& name, const BundlePtr& bundle);
  // Decodes the top-level objects, afresh at every call.
  std::vector<ObjectPtr> instantiateWithOwner(const ObjectPtr& owner, const nlohmann::json& options);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  BundlePtr bundle_;
  nlohmann::json json_;
};

class Storyboard {
 public:
  static std::shared_ptr<Storyboard> storyboardWithName(const std::string& name, const BundlePtr& bundle);
  // The initial scene's controller, or nothing when the storyboard names none.
  ViewControllerPtr instantiateInitialViewController();
  ViewControllerPtr instantiateViewControllerWithIdentifier(const std::string& identifier);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  BundlePtr bundle_;
  nlohmann::json json_;
};

}  // namespace velmo::ui
