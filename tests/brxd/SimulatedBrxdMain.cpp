// brxd-simulated: the token daemon with drivers simulated from the installed
// extensions' manifests, for the daemon tests.
#include "BXBrxdRunner.h"
#include "BXManifestTokenDriverCache.h"

int main(int argc, char** argv) {
  auto* runner =
      new velmo::brxd::BXBrxdRunner(argc, argv, std::make_shared<velmo::brxd::BXManifestTokenDriverCache>(true));
  runner->run();
}
