// The decoder of our interface-file format (JSON). Every object node is
//
//   {"class": "<registered class>", "id": "<optional name>", ...fields...,
//    "keyValues": {"<key>": <value>, ...}}      or      {"ref": "<id>"}
//
// Decoding a node allocates the class, records its id (so that later nodes,
// including the node's own descendants, may refer to it), and runs the
// class's "initWithCoder:" with a coder over the node; the object that
// method returns stands for the node. "keyValues" are then set by key.
// A missing or wrong-typed field, an unknown class or reference, nesting
// deeper than kMaxInterfaceDepth or more than kMaxInterfaceObjects objects
// raise kInterfaceFileException.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/Color.h"
#include "ui/Geometry.h"
#include "ui/Object.h"

namespace velmo::ui {

class Bundle;

inline constexpr int kMaxInterfaceDepth = 64;
inline constexpr size_t kMaxInterfaceObjects = 10000;

class InterfaceCoder {
 public:
  struct Context {
    std::shared_ptr<Bundle> bundle;
    std::string fileName;
    std::map<std::string, ObjectPtr, std::less<>> objectsById;
    size_t objectCount = 0;
  };

  InterfaceCoder(std::shared_ptr<Context> context, const nlohmann::json& node, int depth = 0);

  const nlohmann::json& node() const { return node_; }
  const std::shared_ptr<Bundle>& bundle() const { return context_->bundle; }
  bool containsValueForKey(const std::string& key) const;

  // A string, or a localized string {"key": k, "table": t, "value": default}
  // looked up in the bundle's string table t (default "Localizable").
  std::optional<std::string> decodeStringForKey(const std::string& key);
  double decodeDoubleForKey(const std::string& key, double absent = 0);
  int64_t decodeInt64ForKey(const std::string& key, int64_t absent = 0);
  bool decodeBoolForKey(const std::string& key, bool absent = false);
  // [x, y, width, height], finite.
  std::optional<Rect> decodeRectForKey(const std::string& key);
  std::optional<Color> decodeColorForKey(const std::string& key);
  ObjectPtr decodeObjectForKey(const std::string& key);
  std::vector<ObjectPtr> decodeArrayOfObjectsForKey(const std::string& key);

  // Decodes one object node.
  ObjectPtr decodeObjectNode(const nlohmann::json& node);

  [[noreturn]] void fail(const std::string& why) const;

 private:
  std::shared_ptr<Context> context_;
  const nlohmann::json& node_;
  int depth_;
};

}  // namespace velmo::ui
