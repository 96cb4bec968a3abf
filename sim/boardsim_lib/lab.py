"""The lab around the board, the same on every machine: the host name, the management port's MAC address,
the lab host at 10.200.0.1 serving BOARD/tftp, and its DHCP pool."""

HOSTNAME = "fenix-board"
NETWORK = "10.200.0.0/24"
LAB_ADDRESS = "10.200.0.1"
BOARD_MAC = "02:00:0a:c8:00:02"
LAB_MAC = "02:00:0a:c8:00:01"
DHCP_FIRST, DHCP_LAST = "10.200.0.100", "10.200.0.199"
DHCP_NETMASK = "255.255.255.0"
