// varnel-mcp: a read-only Model Context Protocol server over one keeperd.
#include "cmd/varnel-mcp/run.h"

int main(int argc, char** argv) { return varnel::mcpcmd::Main(argc, argv); }
