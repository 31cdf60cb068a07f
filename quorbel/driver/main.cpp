// The quorbel extension: no start-up code of its own; the extension main
// serves the principal class.
#include "driver/QuorbelDriver.h"
#include "extensions/ExtensionMain.h"

static velmo::extensions::PrincipalClassRegistration gQuorbelDriver{
    velmo::quorbel::QuorbelPrincipalClass, [] { return std::make_shared<velmo::quorbel::QuorbelDriver>(); }};

int main(int argc, char** argv) { return velmo::extensions::ExtensionMain(argc, argv); }
