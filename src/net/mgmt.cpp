// Management port. Not built yet: the dialogues return as if the operator quit.
#include "net/mgmt.h"

int mgmt_port_setup(uint8_t) { return 0; }

int run_mac_config() { return 0; }
