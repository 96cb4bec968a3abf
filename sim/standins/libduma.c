// libduma.so.0.0.0: stands in for the DUMA memory checker that the board preloads with LD_PRELOAD. It checks
// nothing; like DUMA it announces itself on standard error when the dynamic loader brings it in.
#include <stdio.h>

__attribute__((constructor)) static void duma_announce(void) {
    fputs("DUMA (boardsim stand-in): preloaded, no memory checking\n", stderr);
}
