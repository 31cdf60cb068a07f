#include "brxd/BXBrxdRunner.h"

int main(int argc, char** argv) {
  auto* runner = new velmo::brxd::BXBrxdRunner(argc, argv);
  runner->run();
}
