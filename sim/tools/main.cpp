// varnel-simtool: the simulated FreeBSD tools of a Comb, one program under every tool's name.
#include "sim/sanitizer_options.h"
#include "sim/tools/tool.h"

int main(int argc, char** argv) { return varnel::sim::RunTool(argc, argv); }
