// tallyd: the consensus daemon of every Comb.
#include "cmd/tallyd/run.h"

int main(int argc, char** argv) { return varnel::tallyd::Main(argc, argv); }
