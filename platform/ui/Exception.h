// The UI framework's exceptions. They are raised inside the framework (while
// decoding interface files, laying out and drawing) and caught by whoever
// loads an interface; they never cross a component boundary.
#pragma once

#include <stdexcept>
#include <string>

namespace velmo::ui {

// Setting a value for a key that the object does not have.
inline constexpr const char* kUndefinedKeyException = "VUndefinedKeyException";
// A state of objects that must not occur (a view added under itself, ...).
inline constexpr const char* kInternalInconsistencyException = "VInternalInconsistencyException";
// An interface file or storyboard that is missing, unreadable or malformed.
inline constexpr const char* kInterfaceFileException = "VInterfaceFileException";
// A bad argument to a framework call.
inline constexpr const char* kInvalidArgumentException = "VInvalidArgumentException";

class Exception : public std::runtime_error {
 public:
  Exception(std::string name, std::string reason)
      : std::runtime_error(reason), name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  // "<name>: <reason>"
  std::string description() const { return name_ + ": " + reason_; }

  [[noreturn]] static void raise(std::string name, std::string reason) {
    throw Exception(std::move(name), std::move(reason));
  }

 private:
  std::string name_;
  std::string reason_;
};

}  // namespace velmo::ui
