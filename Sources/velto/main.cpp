// velto: keep this computer awake on your terms.
#include <unistd.h>

#include <iostream>

#include "CommandLine.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/Platform.hpp"

int main(int argc, char** argv) {
    velto::platform::setMainBundleIdentifier(std::string(velto::build::hostBundleIdentifier));
    return velto::cli::runCommandLine(argc, argv, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
}
