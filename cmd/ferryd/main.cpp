// ferryd: the REST shim, JSON routes over keeperd's ManagerService.
#include "cmd/ferryd/run.h"

int main(int argc, char** argv) { return varnel::ferryd::Main(argc, argv, varnel::ferryd::Paths{}); }
