// Extension manifests: what parses serialises to a manifest that parses to
// the same fields.
#include "FuzzTarget.h"
#include "extensions/Manifest.h"

using namespace velmo;
using namespace velmo::extensions;

FuzzSeeds velmoFuzzSeeds() {
  ExtensionManifest m;
  m.identifier = "com.velmo.quorbel";
  m.extensionPoint = "com.velmo.brx-tokens";
  m.executable = "/usr/libexec/velmo/quorbel";
  m.principalClass = "QuorbelDriver";
  m.localizedName = "Quorbel";
  m.attributes = {{"com.velmo.brx.classid", Value("com.velmo.quorbel")},
                  {"com.velmo.brx.testonly", Value(int64_t(1))},
                  {"aids", Value(Value::Array{Value("A000000308"), Value(Value::Bytes{1, 2})})}};
  FuzzSeeds seeds;
  // A manifest that cannot be serialised adds no seed; the minimal text below goes in regardless.
  if (auto text = serializeManifest(m)) seeds.emplace_back(text->begin(), text->end());
  // Names just three fields, so the parser has to fill in the others, such as principalClass and
  // enabled, itself.
  std::string_view minimal = R"({"identifier":"x","extensionPoint":"p","executable":"/bin/true"})";
  seeds.emplace_back(minimal.begin(), minimal.end());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating zero; the explicit size is what bounds the parse.
  auto m = parseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  // Accepting a manifest commits the serialiser to it: a failure to write one that parsed is a
  // finding, not a skipped input.
  auto text = serializeManifest(*m);
  FUZZ_CHECK(text.ok());
  auto again = parseManifest(*text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->identifier == m->identifier && again->extensionPoint == m->extensionPoint &&
             again->executable == m->executable && again->principalClass == m->principalClass &&
             again->localizedName == m->localizedName && again->enabled == m->enabled);
  // Attributes are compared as JSON text rather than as Values, so only differences that show in
  // the text count.
  auto a = jsonTextFromValue(Value(again->attributes));
  auto b = jsonTextFromValue(Value(m->attributes));
  FUZZ_CHECK(a.ok() && b.ok() && *a == *b);
  return 0;
}
