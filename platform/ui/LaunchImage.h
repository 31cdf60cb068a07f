// The application-launch framework's launch-image types, shared by the
// launch-image service and its clients (its protocol is in
// LaunchImageProtocol.h): the compatibility info of an application, the launch-state request, the
// launch interfaces an application declares, and the launch-image error.
// All of them are securely codable and travel as archived data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Archiver.h"
#include "foundation/Error.h"
#include "ui/Geometry.h"

namespace velmo::ui {
class Window;
}

namespace velmo {

inline constexpr uint32_t PVInvalidContextId = 0xFFFFFFFFu;
inline constexpr const char* PVLaunchStoryboardErrorDomain = "PVLaunchStoryboardErrorDomain";
inline constexpr const char* PVLaunchStoryboardClientBundleIdentifierKey = "PVLaunchStoryboardClientBundleIdentifier";

// Archived class names.
inline constexpr const char* kPVLaunchInterfaceClass = "PVLaunchInterface";
inline constexpr const char* kPVApplicationLaunchCompatibilityInfoClass = "PVApplicationLaunchCompatibilityInfo";
inline constexpr const char* kPVLaunchStateRequestClass = "PVLaunchStateRequest";
inline constexpr const char* kPVLaunchImageErrorClass = "PVLaunchImageError";

// Most launch interfaces one application may declare.
inline constexpr size_t kPVMaxLaunchInterfaces = 64;

class PVLaunchInterface : public Codable {
 public:
  enum class Kind : int64_t { Unknown = 0, Storyboard = 1, InterfaceFile = 2 };
  static std::shared_ptr<PVLaunchInterface> interfaceWithIdentifier(std::string identifier, std::string name,
                                                                    Kind kind);

  const std::string& identifier() const { return identifier_; }
  const std::string& name() const { return name_; }
  bool isStoryboard() const { return kind_ == Kind::Storyboard; }
  bool isInterfaceFile() const { return kind_ == Kind::InterfaceFile; }

  std::string className() const override { return kPVLaunchInterfaceClass; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  std::string description() const override;

  std::string identifier_, name_;
  Kind kind_ = Kind::Unknown;
};

class PVApplicationLaunchCompatibilityInfo : public Codable {
 public:
  std::optional<std::string> bundleIdentifier() const { return bundleIdentifier_; }
  const std::string& bundlePath() const { return bundlePath_; }
  bool launchesOpaque() const { return launchesOpaque_; }
  // The declared interface of that identifier, or nothing.
  std::shared_ptr<PVLaunchInterface> launchInterfaceWithIdentifier(const std::string& identifier) const;

  std::string className() const override { return kPVApplicationLaunchCompatibilityInfoClass; }
  void encodeWithCoder(KeyedArchiver& coder) const override;

  std::optional<std::string> bundleIdentifier_;
  std::string bundlePath_;
  bool launchesOpaque_ = true;
  std::vector<std::shared_ptr<PVLaunchInterface>> launchInterfaces_;
};

// Decoding refuses a natural size that is not finite and positive, and an
// orientation or style outside its values.
class PVLaunchStateRequest : public Codable {
 public:
  const std::string& launchInterfaceIdentifier() const { return launchInterfaceIdentifier_; }
  ui::Size naturalSize() const { return naturalSize_; }
  ui::InterfaceOrientation interfaceOrientation() const { return interfaceOrientation_; }
  ui::UserInterfaceStyle userInterfaceStyle() const { return userInterfaceStyle_; }
  // 0 hidden, 1 default, 2 double height.
  int64_t statusBarState() const { return statusBarState_; }

  std::string className() const override { return kPVLaunchStateRequestClass; }
  void encodeWithCoder(KeyedArchiver& coder) const override;

  std::string launchInterfaceIdentifier_;
  ui::Size naturalSize_;
  ui::InterfaceOrientation interfaceOrientation_ = ui::InterfaceOrientation::Portrait;
  ui::UserInterfaceStyle userInterfaceStyle_ = ui::UserInterfaceStyle::Unspecified;
  int64_t statusBarState_ = 1;
};

// An error with a fatal flag.
class PVLaunchImageError : public Codable {
 public:
  static std::shared_ptr<PVLaunchImageError> initWithDomain(std::string domain, int64_t code,
                                                            Value::Dictionary userInfo, bool fatal);
  const Error& error() const { return error_; }
  const std::string& domain() const { return error_.domain(); }
  int64_t code() const { return error_.code(); }
  const Value::Dictionary& userInfo() const { return error_.userInfo(); }
  bool isFatal() const { return fatal_; }
  std::string localizedFailureReason() const;
  // "<domain> <code> (fatal): <failure reason>"
  std::string succinctDescription() const;

  std::string className() const override { return kPVLaunchImageErrorClass; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  std::string description() const override;

  Error error_;
  bool fatal_ = false;
};

// Classes a launch-image message may hold besides property lists.
ClassSet launchImageMessageClasses();

// The framework's hook for the capture of a prepared launch interface;
// nothing here relies on what it does.
void _PVPreparedLaunchInterfaceForCapture(uint32_t contextID, const std::shared_ptr<ui::Window>& window,
                                          const std::shared_ptr<PVApplicationLaunchCompatibilityInfo>& info,
                                          const std::shared_ptr<PVLaunchStateRequest>& request,
                                          const std::shared_ptr<PVLaunchInterface>& interface);

}  // namespace velmo
