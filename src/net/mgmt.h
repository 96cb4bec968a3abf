// The management port eth0: the dialogue that collects its IP settings, the bring-up that applies them and
// tests the link, and the MAC address setting of the rescue menu.
#pragma once
#include <cstddef>
#include <cstdint>

// IPv4 addresses are 32-bit values in network byte order, as inet_aton stores them; 0 means not given.

// The DHCP client; the DHCP question is offered only where this path exists. Tests point it elsewhere.
extern const char *dhcp_client_path;

// 1 when the first octet (the leftmost number of the dotted form) is 1 to 239, whatever the host's byte
// order: usable as a host or gateway address.
int verify_ip_address(uint32_t addr);

// One address question, asked again until it is answered (1) or the operator quits with q or Q (0).
int get_ip_addr(const char *prompt, uint32_t *addr, uint8_t required, uint8_t verify);

// The DHCP question (only with allow_dhcp and the DHCP client present), then the IP address, netmask and
// gateway questions. 1 when the settings are complete; 0 after a quit or an interrupt at the DHCP question.
int mgmt_port_params(uint8_t *use_dhcp, uint32_t *ip, uint32_t *netmask, uint32_t *gateway,
                     uint8_t allow_dhcp);

// Applies the settings to eth<port> with the DHCP client or ifconfig and route, waits for the port to settle
// and tests the link: 0 when the port is eth0 and it has no link, else 1.
int mgmt_port_configure(uint8_t use_dhcp, char port, uint32_t ip, uint32_t netmask, uint32_t gateway);

// 1 when eth0 exists, is up and running and reports a link (ETHTOOL_GLINK); 0 otherwise.
int mgmt_link_status();

// The dialogue, then the bring-up of eth0, for the remote debug server mode. 0 when the operator quit.
int mgmt_port_setup(uint8_t allow_dhcp);

// The MAC address question of the rescue menu; 1 when the interface command was run.
int run_mac_config();

// Reads "%x:%x:%x:%x:%x:%x" from text into numbers; the count read (6 when the text is an address).
int scan_mac_address(const char *text, unsigned numbers[6]);

// The address text for the interface command, made from the six numbers alone: lower-case hexadecimal,
// at least two digits each, joined by colons. size of 54 holds any six numbers.
void format_mac_address(const unsigned numbers[6], char *out, size_t size);
constexpr size_t MAC_TEXT_SIZE = 54;
