/*
 * Raises the descriptor limit first, then creates and runs the daemon's runner.
 */
#include "BXBrxdRunner.h"
#include "foundation/DescriptorLimit.h"

int main(int argc, char** argv) {
  velmo::raiseDescriptorLimit();
  auto* runner = new velmo::brxd::BXBrxdRunner(argc, argv);
  runner->run();
}
