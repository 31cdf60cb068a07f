// Validations and the validation manager.
//
// A bundle checks that the host's classes still have what its safe
// categories read, then installs them. The manager runs one pass:
//   1. the pre-validation handler names the target and answers whether
//      checks are to be made;
//   2. the installation handler names the categories to install, in order;
//   3. when checks are made: the validations block, then each named
//      category's _accessibilityPerformValidations:, in the order the bundle
//      declares its categories (their registration order);
//   4. the post-validation handler hears the outcome;
//   5. only when every check passed (or none were made) the categories are
//      installed, in the installation handler's order. A failed check is
//      reported with what it checked, and nothing is installed.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Runtime.h"

namespace velmo::ax {

struct AXValidationCheck {
  std::string className;
  std::string method;                  // empty: the class's existence
  std::vector<std::string> signature;  // return type, argument types
  bool passed = false;
  std::string failure;  // why it failed
  // "KNMNowPlayingModule has method buttonViewController with signature object()"
  std::string description() const;
};

class AXValidator : public rt::Object {
  VELMO_RT_CLASS
  // The class exists.
  bool validateClass(std::string_view className);
  // The class has the instance method with this full signature: the return
  // type, the argument types and then the end marker nullptr. A signature
  // without its end marker fails.
  bool validateClass(std::string_view className, std::string_view hasInstanceMethod,
                     std::initializer_list<const char*> withFullSignature);

  std::vector<AXValidationCheck> checks() const;
  bool hasFailures() const;

 private:
  mutable std::mutex m_;
  std::vector<AXValidationCheck> checks_;
};

struct AXValidationReport {
  std::string targetName;
  bool performed = false;  // checks were made
  bool passed = false;     // every check passed (true when none were made)
  std::vector<AXValidationCheck> checks;
  std::vector<std::string> requested;  // categories the bundle asked for
  std::vector<std::string> installed;  // those installed, in order
  std::vector<std::string> errors;     // failed checks and failed installs
};

class AXSafeCategoryInstaller {
 public:
  void installSafeCategory(std::string name, bool canInteractWithTargetClass);
  struct Request {
    std::string name;
    bool canInteractWithTargetClass;
  };
  const std::vector<Request>& requests() const { return requests_; }

 private:
  std::vector<Request> requests_;
};

class AXValidationManager {
 public:
  static AXValidationManager& sharedInstance();

  using ValidationsBlock = std::function<bool(AXValidator&)>;
  using PreValidationHandler = std::function<bool(AXValidationManager&)>;
  using PostValidationHandler = std::function<void(AXValidationManager&, bool passed)>;
  using SafeCategoryInstallationHandler = std::function<void(AXSafeCategoryInstaller&)>;

  // One pass (see above); returns its report, which is also kept.
  AXValidationReport performValidations(const ValidationsBlock& validations,
                                        const PreValidationHandler& preValidationHandler,
                                        const PostValidationHandler& postValidationHandler,
                                        const SafeCategoryInstallationHandler& safeCategoryInstallationHandler);

  // Set by pre-validation handlers.
  void setValidationTargetName(std::string name);
  void setOverrideProcessName(std::string name);
  void setDebugBuild(bool debug);
  std::string validationTargetName() const;
  std::string overrideProcessName() const;
  bool debugBuild() const;

  // Whether checks are to be made; true unless the host turned them off.
  bool shouldPerformValidationChecks() const;
  void setShouldPerformValidationChecks(bool perform);

  // Every pass so far, in order.
  std::vector<AXValidationReport> reports() const;

 private:
  mutable std::mutex m_;
  std::mutex passLock_;  // one pass at a time
  std::string targetName_, processName_;
  bool debugBuild_ = false;
  bool performChecks_ = true;
  std::vector<AXValidationReport> reports_;
};

}  // namespace velmo::ax
