// Under AddressSanitizer the launcher and the simulated tools leave leak checks to the system's own
// programs: they run as namespace inits and short-lived tools, where LeakSanitizer's stop-the-world
// at exit does not work (the tool is killed, and the Comb with it). Included by the two mains only.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
