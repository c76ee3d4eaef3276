// frontend: the web interface of one Comb.
#include "cmd/frontend/run.h"

int main(int argc, char** argv) { return varnel::frontendmain::Main(argc, argv); }
