// varnelinstall: checks a FreeBSD host before installation and applies the settings the daemons
// need.
#include "cmd/varnelinstall/run.h"

int main(int argc, char** argv) { return varnel::varnelinstall::Main(argc, argv); }
