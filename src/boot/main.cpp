// fenixboot: the board's first user-space program. It takes no arguments and never returns.
#include "boot/sequence.h"

int main() { boot_main(); }
