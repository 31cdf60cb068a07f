/*
 * Loads interface files and storyboards from a bundle and instantiates objects from them. Both
 * factories go through loadFile, which finds, reads and checks the JSON, and then keep the parsed
 * tree, so a file is read once and can be instantiated many times. Each instantiation starts a new
 * Context, so ids and the object limit apply to that run alone and each call decodes its objects
 * anew. Problems are raised as Exception, with the exception name telling a bad argument from a
 * bad file.
 */
#include "ui/InterfaceFile.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "foundation/Format.h"
#include "ui/Exception.h"
#include "ui/InterfaceCoder.h"

namespace velmo::ui {

namespace {

// The kind serves twice: as the word in error messages and as the value the file's "format" field
// must have. A storyboard renamed to an interface file is therefore refused.
nlohmann::json loadFile(const std::string& name, const std::string& extension, const char* kind,
                        const BundlePtr& bundle) {
  std::string file = name + "." + extension;
  if (!bundle) Exception::raise(kInvalidArgumentException, format("no bundle to load \"%s\" from", file));
  auto path = bundle->pathForResource(name, extension);
  if (!path)
    Exception::raise(kInterfaceFileException,
                     format("Could not find a %s named \"%s\" in bundle %s", kind, name, bundle->bundlePath()));
  struct stat st {};
  // Checked before reading, so an oversized file is refused without being loaded into memory.
  if (::stat(path->c_str(), &st) != 0 || static_cast<size_t>(st.st_size) > kMaxInterfaceFileSize)
    Exception::raise(kInterfaceFileException, format("%s \"%s\" is unreadable or too large", kind, name));
  std::ifstream f(*path, std::fstream::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // A file that did not open has failed without reaching its end, and is caught here. An empty
  // file passes, then is refused below because empty text does not parse.
  if (!f && !f.eof()) Exception::raise(kInterfaceFileException, format("cannot read %s \"%s\"", kind, name));
  // With exceptions turned off, malformed text gives a discarded value, which is then reported as
  // an interface file error like the rest.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object())
    Exception::raise(kInterfaceFileException, format("%s \"%s\" is not a JSON object", kind, name));
  if (!j.contains("format") || j.at("format") != kind || !j.contains("version") || j.at("version") != 1)
    Exception::raise(kInterfaceFileException, format("\"%s\" is not a version 1 %s", name, kind));
  return j;
}

}  // namespace

std::shared_ptr<InterfaceFile> InterfaceFile::interfaceFileWithName(const std::string& name, const BundlePtr& bundle) {
  auto f = std::make_shared<InterfaceFile>();
  f->json_ = loadFile(name, "interface.json", "interface", bundle);
  // Checked here because decodeArrayOfObjectsForKey takes a missing key as an empty list, which
  // would turn a broken file into an empty interface.
  if (!f->json_.contains("objects") || !f->json_.at("objects").is_array())
    Exception::raise(kInterfaceFileException, format("interface \"%s\" has no \"objects\" array", name));
  f->name_ = name;
  f->bundle_ = bundle;
  return f;
}

std::vector<ObjectPtr> InterfaceFile::instantiateWithOwner(const ObjectPtr&, const nlohmann::json&) {
  auto context = std::make_shared<InterfaceCoder::Context>();
  context->bundle = bundle_;
  context->fileName = name_;
  InterfaceCoder top(context, json_);
  return top.decodeArrayOfObjectsForKey("objects");
}

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const std::string& name, const BundlePtr& bundle) {
  auto s = std::make_shared<Storyboard>();
  s->json_ = loadFile(name, "storyboard.json", "storyboard", bundle);
  if (!s->json_.contains("scenes") || !s->json_.at("scenes").is_array())
    Exception::raise(kInterfaceFileException, format("storyboard \"%s\" has no \"scenes\" array", name));
  s->name_ = name;
  s->bundle_ = bundle;
  return s;
}

ViewControllerPtr Storyboard::instantiateInitialViewController() {
  // A storyboard may have no initial controller: a missing or null entry gives nullptr, while an
  // entry that names no scene raises in the call below.
  if (!json_.contains("initialViewController") || json_.at("initialViewController").is_null()) return nullptr;
  if (!json_.at("initialViewController").is_string())
    Exception::raise(kInterfaceFileException,
                     format("storyboard \"%s\": \"initialViewController\" is not a string", name_));
  return instantiateViewControllerWithIdentifier(json_.at("initialViewController").get<std::string>());
}

// The first scene with the identifier wins. Entries that are not objects or have no "id" are
// skipped without an error, and one with a non-string id never matches.
ViewControllerPtr Storyboard::instantiateViewControllerWithIdentifier(const std::string& identifier) {
  for (const auto& scene : json_.at("scenes")) {
    if (!scene.is_object() || !scene.contains("id") || scene.at("id") != identifier) continue;
    auto context = std::make_shared<InterfaceCoder::Context>();
    context->bundle = bundle_;
    context->fileName = name_;
    // The scene is wrapped in an object so that it can be decoded by key. The holder must stay
    // alive while top is used, since the coder refers to it. With a Context per scene, a "ref"
    // cannot reach into another scene.
    nlohmann::json holder = {{"scene", scene}};
    InterfaceCoder top(context, holder);
    auto o = top.decodeObjectForKey("scene");
    // A scene may name any registered class, so the result's type is known only after decoding.
    auto vc = std::dynamic_pointer_cast<ViewController>(o);
    if (!vc)
      Exception::raise(kInterfaceFileException,
                       format("storyboard \"%s\": scene \"%s\" is not a view controller", name_, identifier));
    return vc;
  }
  Exception::raise(
      kInvalidArgumentException,
      format("Storyboard \"%s\" doesn't contain a view controller with identifier \"%s\"", name_, identifier));
}

}  // namespace velmo::ui
