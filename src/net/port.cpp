// Bring-up of the management port: the DHCP client or the fixed address, netmask and default route, the
// fixed settling pauses, then the link check; and the same after the dialogue for the boot sequence.
#include <arpa/inet.h>
#include <cstdio>

#include "net/mgmt.h"
#include "platform/command.h"
#include "platform/pause.h"

namespace {

// inet_ntoa's dotted form of a stored address; command lines carry nothing else of the operator's.
const char *dotted(uint32_t addr) {
    struct in_addr a = {};
    a.s_addr = addr;
    return inet_ntoa(a);
}

}  // namespace

int mgmt_port_configure(uint8_t use_dhcp, char port, uint32_t ip, uint32_t netmask, uint32_t gateway) {
    char command[96];
    if (use_dhcp) {
        snprintf(command, sizeof command, "dhclient -1 eth%c", port);
        run_command(command);
        pause_seconds(3);
    } else {
        snprintf(command, sizeof command, "ifconfig eth%c %s\n", port, dotted(ip));
        run_command(command);
        if (netmask) {
            printf("\tNetmask    : %s\n", dotted(netmask));
            snprintf(command, sizeof command, "ifconfig eth%c down\n", port);
            run_command(command);
            snprintf(command, sizeof command, "ifconfig eth%c netmask %s\n", port, dotted(netmask));
            run_command(command);
            snprintf(command, sizeof command, "ifconfig eth%c up\n", port);
            run_command(command);
        }
        pause_seconds(5);
        if (gateway) {
            printf("\tGateway    : %s\n", dotted(gateway));
            snprintf(command, sizeof command, "route add default gw %s\n", dotted(gateway));
            run_command(command);
        }
        // The link is tested once, after the port has had its time; the dots show that time passing.
        printf("Configuring management port...");
        for (int i = 0; i < 20; i++) {
            pause_seconds(1);
            printf(".");
            fflush(stdout);
        }
        printf("\n");
        pause_seconds(1);
    }
    if (port == '0' && !mgmt_link_status()) {
        puts("Mgmt link not available. Quitting.");
        return 0;
    }
    return 1;
}

int mgmt_port_setup(uint8_t allow_dhcp) {
    uint8_t use_dhcp = 0;
    const char port = '0';
    uint32_t ip = 0, netmask = 0, gateway = 0;
    if (!mgmt_port_params(&use_dhcp, &ip, &netmask, &gateway, allow_dhcp)) return 0;
    return mgmt_port_configure(use_dhcp, port, ip, netmask, gateway);
}
