// Prints the systemd unit that `validator install` writes, for the executable
// named on the command line. The package ships this output, so the packaged
// unit and the one the binary installs are the same text.
#include <iostream>

#include "service/service_manager.h"

int main(int argc, char** argv) {
  using namespace validator::service;
  if (argc != 2 || argv[1][0] != '/') {
    std::cerr << "usage: systemd_unit /absolute/path/of/validator\n";
    return 2;
  }
  // Only Definition() is asked for: no command is ever run.
  SystemCommandRunner runner;
  const auto manager =
      NewServiceManager(ManagerKind::kSystemd, {kServiceName, kServiceDescription, argv[1]}, runner);
  std::cout << manager->Definition();
  return std::cout.good() ? 0 : 1;
}
