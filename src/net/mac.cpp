// The MAC address setting of the rescue menu: the typed address is scanned into six numbers, and only the
// text rebuilt from those numbers reaches the interface command.
#include <cstdio>
#include <cstring>

#include "boot/sequence.h"
#include "console/line_editor.h"
#include "net/mgmt.h"
#include "platform/command.h"

int scan_mac_address(const char *text, unsigned numbers[6]) {
    int got = sscanf(text, "%x:%x:%x:%x:%x:%x", &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                     &numbers[4], &numbers[5]);
    return got < 0 ? 0 : got;
}

void format_mac_address(const unsigned numbers[6], char *out, size_t size) {
    snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", numbers[0], numbers[1], numbers[2], numbers[3],
             numbers[4], numbers[5]);
}

int run_mac_config() {
    // Six two-digit numbers and five colons fill it exactly.
    char answer[18] = {};
    for (;;) {
        printf("MAC address (format nn:nn:nn:nn:nn:nn): ");
        fflush(stdout);
        bool line = get_user_input(answer, sizeof answer) != nullptr;
        if (sig_quit_raised || strcmp(answer, "q") == 0) return 0;
        unsigned numbers[6];
        if (!line || scan_mac_address(answer, numbers) < 6) {
            puts("Invalid MAC address. Try again please");
            continue;
        }
        char text[MAC_TEXT_SIZE];
        format_mac_address(numbers, text, sizeof text);
        char command[96];
        snprintf(command, sizeof command, "ifconfig eth%c hw ether %s\n", '0', text);
        run_command(command);
        return 1;
    }
}
