// The network parameter dialogue: the DHCP choice and the fixed addresses of the management port, with
// the test that an address is usable for a host or a gateway.
#include <arpa/inet.h>
#include <cstdio>

#include "boot/sequence.h"
#include "console/line_editor.h"
#include "net/mgmt.h"
#include "platform/board_paths.h"
#include "platform/path.h"

const char *dhcp_client_path = DHCP_CLIENT_PATH;

namespace {
constexpr size_t ANSWER_SIZE = 128;
}

int verify_ip_address(uint32_t addr) {
    // The value is in network byte order: its first octet is the high byte once in host order.
    uint32_t first = ntohl(addr) >> 24;
    return first >= 1 && first <= 239 ? 1 : 0;
}

int get_ip_addr(const char *prompt, uint32_t *addr, uint8_t required, uint8_t verify) {
    char answer[ANSWER_SIZE];
    for (;;) {
        printf("%s", prompt);
        fflush(stdout);
        if (!get_user_input(answer, sizeof answer)) {
            if (sig_quit_raised) return 0;
            continue;
        }
        // An interrupt during the question does not end it: the flag is left for the caller.
        if (answer[0] == 'q' || answer[0] == 'Q') return 0;
        if (answer[0] == 0 && !required) return 1;
        struct in_addr parsed = {};
        if (!inet_aton(answer, &parsed)) {
            puts("Invalid IP address. Try again please");
            continue;
        }
        // A refused address is never stored: an empty answer that follows it must still mean "not given".
        if (verify && !verify_ip_address(parsed.s_addr)) {
            printf("Invalid IP address %s. Try again please\n", answer);
            continue;
        }
        *addr = parsed.s_addr;
        return 1;
    }
}

int mgmt_port_params(uint8_t *use_dhcp, uint32_t *ip, uint32_t *netmask, uint32_t *gateway,
                     uint8_t allow_dhcp) {
    *use_dhcp = 0;
    if (allow_dhcp && path_exists(dhcp_client_path)) {
        printf("Confirm: Use DHCP for network configuration? y/N: ");
        fflush(stdout);
        char answer[ANSWER_SIZE];
        if (!get_user_input(answer, sizeof answer)) return 0;
        if (sig_quit_raised) return 0;
        // q is no quit here: like every answer but y, it keeps the default, fixed addresses.
        if (answer[0] == 'y' || answer[0] == 'Y') *use_dhcp = 1;
        printf("\n");
    }
    if (*use_dhcp) return 1;
    if (!get_ip_addr("IP addr    :", ip, 1, 1)) return 0;
    if (!get_ip_addr("Netmask    :", netmask, 0, 0)) return 0;
    if (!get_ip_addr("Gateway    :", gateway, 0, 1)) return 0;
    return 1;
}
