// The management port: its IP settings, bring-up and link check, and its MAC address.
#pragma once
#include <cstdint>

int mgmt_port_setup(uint8_t allow_dhcp);
int run_mac_config();
