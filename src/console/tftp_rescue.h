// Rescue download by TFTP, then installation.
#pragma once
#include <cstdint>

// The whole menu choice: the addresses, the server, the file name, the bring-up of eth0, then tftp_fetch.
int run_tftp_rescue();

// Three tries of the TFTP client for file_name from server (network byte order) into /tmp/image, then the
// installer; 0 when nothing was fetched or an interrupt came first.
int tftp_fetch(const char *file_name, uint32_t server);
