// varnelctl: the operator tool of a Comb.
#include <iostream>

#include "cmd/varnelctl/varnelctl.h"

int main(int argc, char** argv) {
  varnel::varnelctl::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  varnel::varnelctl::IO io{std::cout, std::cerr, nullptr};
  int status = varnel::varnelctl::Main(args, io);
  std::cout.flush();
  return status;
}
