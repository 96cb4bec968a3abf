// The real waits: plain sleeps, cut short by the interrupt handler (installed without SA_RESTART).
#include "platform/pause.h"

#include <unistd.h>

unsigned pause_seconds(unsigned seconds) { return sleep(seconds); }

void pause_microseconds(unsigned microseconds) { usleep(microseconds); }
