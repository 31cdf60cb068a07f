/*
 * Checks that expected classes and methods exist before safe categories are installed. A pass
 * collects the installation requests, lets the validations block and each category record checks
 * in one shared validator, and derives a single verdict. A failed verdict blocks all
 * installations; otherwise the requests are carried out in order. The report of each completed
 * pass is kept by the shared manager.
 */
#include "accessibility/Validation.h"

#include <algorithm>

#include "accessibility/SafeCategory.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"

namespace velmo::ax {

VELMO_RT_DEFINE_CLASS(AXValidator, "AXValidator", rt::Object)

namespace {
const Log& validationLog() {
  static const Log log("com.velmo.accessibility", "validation");
  return log;
}
}  // namespace

// Signature entry 0 is the return type and the rest are arguments, so {"R", "A", "B"} reads as
// R(A, B).
std::string AXValidationCheck::description() const {
  if (method.empty()) return className + " exists";
  std::string s = className + " has method " + method + " with signature ";
  if (signature.empty()) return s + "(no signature)";
  s += signature[0] + "(";
  for (size_t i = 1; i < signature.size(); ++i) s += (i > 1 ? ", " : "") + signature[i];
  return s + ")";
}

bool AXValidator::validateClass(std::string_view className) {
  // The empty method name marks a check of the class alone, which description() relies on.
  AXValidationCheck c{std::string(className), "", {}, false, ""};
  c.passed = rt::classNamed(className) != nullptr;
  if (!c.passed) c.failure = "no such class";
  std::lock_guard lock(m_);
  checks_.push_back(std::move(c));
  // Read while the lock is held, so the last entry is still the one just added.
  return checks_.back().passed;
}

bool AXValidator::validateClass(std::string_view className, std::string_view hasInstanceMethod,
                                std::initializer_list<const char*> withFullSignature) {
  AXValidationCheck c{std::string(className), std::string(hasInstanceMethod), {}, false, ""};
  // A null pointer must end the list: {"R", "A", nullptr} asks for return type R and one argument
  // A, while {"R"} and {nullptr} both fail. Entries after the null are ignored.
  bool terminated = false;
  for (const char* t : withFullSignature) {
    if (!t) {
      terminated = true;
      break;
    }
    c.signature.emplace_back(t);
  }
  const rt::Class* cls = rt::classNamed(className);
  // Tested first because the last branch reads entry 0 and builds a range from entry 1, which
  // needs a non-empty signature.
  if (!terminated || c.signature.empty()) {
    c.failure = "signature without a return type or end marker";
  } else if (!cls) {
    c.failure = "no such class";
  } else if (auto m = cls->instanceMethod(hasInstanceMethod); !m) {
    c.failure = "no such instance method";
  } else {
    rt::Signature wanted{c.signature[0], {c.signature.begin() + 1, c.signature.end()}};
    if (m->signature == wanted)
      c.passed = true;
    else
      c.failure = "its signature is " + m->signature.description();
  }
  std::lock_guard lock(m_);
  checks_.push_back(std::move(c));
  return checks_.back().passed;
}

std::vector<AXValidationCheck> AXValidator::checks() const {
  std::lock_guard lock(m_);
  return checks_;
}

bool AXValidator::hasFailures() const {
  std::lock_guard lock(m_);
  return std::ranges::any_of(checks_, [](const auto& c) { return !c.passed; });
}

void AXSafeCategoryInstaller::installSafeCategory(std::string name, bool canInteractWithTargetClass) {
  // Only notes the request; nothing is installed until performValidations has its verdict.
  requests_.push_back({std::move(name), canInteractWithTargetClass});
}

AXValidationManager& AXValidationManager::sharedInstance() {
  static NeverDestroyed<AXValidationManager> m;
  return *m;
}

void AXValidationManager::setValidationTargetName(std::string name) {
  std::lock_guard lock(m_);
  targetName_ = std::move(name);
}
void AXValidationManager::setOverrideProcessName(std::string name) {
  std::lock_guard lock(m_);
  processName_ = std::move(name);
}
void AXValidationManager::setDebugBuild(bool debug) {
  std::lock_guard lock(m_);
  debugBuild_ = debug;
}
std::string AXValidationManager::validationTargetName() const {
  std::lock_guard lock(m_);
  return targetName_;
}
std::string AXValidationManager::overrideProcessName() const {
  std::lock_guard lock(m_);
  return processName_;
}
bool AXValidationManager::debugBuild() const {
  std::lock_guard lock(m_);
  return debugBuild_;
}
bool AXValidationManager::shouldPerformValidationChecks() const {
  std::lock_guard lock(m_);
  return performChecks_;
}
void AXValidationManager::setShouldPerformValidationChecks(bool perform) {
  std::lock_guard lock(m_);
  performChecks_ = perform;
}
std::vector<AXValidationReport> AXValidationManager::reports() const {
  std::lock_guard lock(m_);
  return reports_;
}

AXValidationReport AXValidationManager::performValidations(
    const ValidationsBlock& validations, const PreValidationHandler& preValidationHandler,
    const PostValidationHandler& postValidationHandler,
    const SafeCategoryInstallationHandler& safeCategoryInstallationHandler) {
  // Keeps passes apart from each other. It is separate from m_, which stays free for the getters
  // called here and for handlers that change settings.
  std::lock_guard pass(passLock_);
  AXValidationReport report;
  // A pre-validation handler's answer replaces the stored setting. The target name is read
  // afterwards, so a name set by the handler reaches the report.
  report.performed = preValidationHandler ? preValidationHandler(*this) : shouldPerformValidationChecks();
  report.targetName = validationTargetName();

  AXSafeCategoryInstaller installer;
  if (safeCategoryInstallationHandler) safeCategoryInstallationHandler(installer);
  for (const auto& r : installer.requests()) report.requested.push_back(r.name);

  bool passed = true;
  if (report.performed) {
    auto validator = std::make_shared<AXValidator>();
    // A missing block counts as success, but a block that returns false fails the pass even when
    // its recorded checks passed.
    if (validations && !validations(*validator)) {
      passed = false;
      report.errors.push_back("the validations block failed");
    }
    std::vector<const rt::Class*> categories;
    for (const auto& r : installer.requests()) {
      const rt::Class* cls = rt::classNamed(r.name);
      // Duplicates are dropped so each category is asked once. Names without a class are skipped
      // here; if the pass succeeds, the installation below reports them as errors.
      if (cls && std::ranges::find(categories, cls) == categories.end()) categories.push_back(cls);
    }
    // Categories are checked in order of class registration, whatever the order of the requests.
    std::ranges::sort(categories, {}, &rt::Class::registrationIndex);
    for (const rt::Class* cls : categories) {
      auto r = rt::sendClass(cls, kAccessibilityPerformValidations, {validator});
      if (!r || !r->boolValue().value_or(false)) {
        passed = false;
        // Only a failed send is described here. A category that merely answers false adds no text
        // of its own, though its failed checks are listed below.
        if (!r) report.errors.push_back(cls->name() + ": " + r.error().localizedDescription());
      }
    }
    report.checks = validator->checks();
    for (const auto& c : report.checks)
      if (!c.passed) {
        // One failed check fails the pass even if the block or category that made it returned
        // true.
        passed = false;
        report.errors.push_back("Validation failed: " + c.description() + ": " + c.failure);
      }
  }
  // When checks are not performed, passed is still true and the installations go ahead.
  report.passed = passed;
  // Called before anything is installed, so the handler learns the verdict but not the outcome of
  // the installations.
  if (postValidationHandler) postValidationHandler(*this, passed);

  if (!passed) {
    for (const auto& e : report.errors)
      validationLog().error("%{public}s: %{public}s", report.targetName.c_str(), e.c_str());
    validationLog().error("%{public}s: validation failed; no safe category installed", report.targetName.c_str());
  } else {
    for (const auto& r : installer.requests()) {
      // One failure does not stop the rest or change passed. If a new category is requested twice,
      // the first request installs it and the second becomes an error.
      if (auto installed = installSafeCategory(r.name, r.canInteractWithTargetClass); installed) {
        report.installed.push_back(r.name);
      } else {
        report.errors.push_back(installed.error().localizedDescription());
        validationLog().error("%{public}s: %{public}@", report.targetName.c_str(), installed.error());
      }
    }
  }
  std::lock_guard lock(m_);
  // Stored last, so the kept copy includes the installed names and installation errors.
  reports_.push_back(report);
  return report;
}

}  // namespace velmo::ax
