// keeperd: the manager daemon of every Comb.
#include "cmd/keeperd/run.h"

int main(int argc, char** argv) { return varnel::keeperd::Main(argc, argv); }
