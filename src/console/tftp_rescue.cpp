// The rescue menu's TFTP download: the port's addresses, the server and the file name, the bring-up of
// eth0, three tries of the TFTP client into /tmp/image, then the installer.
#include "console/tftp_rescue.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "boot/process_image.h"
#include "boot/sequence.h"
#include "console/line_editor.h"
#include "net/mgmt.h"
#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/path.h"
#include "platform/pause.h"

namespace {

// Asks until a name of two characters or more is given; false when the operator quit with q alone, or an
// interrupt came during the dialogue.
bool ask_file_name(char *name, size_t size) {
    for (;;) {
        printf("Image Filename: ");
        fflush(stdout);
        bool line = get_user_input(name, size) != nullptr;
        if (!line || strlen(name) < 2) {
            if (strcmp(name, "q") == 0 || sig_quit_raised) return false;
            puts("Invalid filename. Try again please");
            continue;
        }
        return !sig_quit_raised;
    }
}

}  // namespace

int run_tftp_rescue() {
    uint8_t use_dhcp = 0;
    const char port = '0';
    uint32_t ip = 0, netmask = 0, gateway = 0, server = 0;
    char file_name[128] = {};

    puts("Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):");
    if (!mgmt_port_params(&use_dhcp, &ip, &netmask, &gateway, 0)) return 0;
    if (!get_ip_addr("Server addr:", &server, 1, 1)) return 0;
    if (!ask_file_name(file_name, sizeof file_name)) return 0;
    if (!mgmt_port_configure(use_dhcp, port, ip, netmask, gateway)) return 0;

    return tftp_fetch(file_name, server);
}

int tftp_fetch(const char *file_name, uint32_t server) {
    struct in_addr server_addr = {};
    server_addr.s_addr = server;
    char server_text[INET_ADDRSTRLEN];
    snprintf(server_text, sizeof server_text, "%s", inet_ntoa(server_addr));

    bool fetched = false;
    for (int attempt = 1; attempt <= 3 && !fetched; attempt++) {
        if (sig_quit_raised) return 0;
        // A file left by an earlier download would pass for this one when every attempt fails.
        if (attempt == 1 && !remove_stale_file(DOWNLOAD_PATH)) return 0;
        printf("Installing image %s from TFTP server %s\n", file_name, server_text);
        // The typed name is one argument of the client; no shell ever sees it.
        const char *argv[] = {"tftp", "-g", "-r", file_name, "-l", "/tmp/image", server_text, nullptr};
        run_program(argv);
        fetched = path_exists(DOWNLOAD_PATH);
        if (!fetched) {
            printf("Attempt %d/3 of tftp timed out\n", attempt);
            pause_seconds(3);
        }
    }
    if (!fetched) {
        puts("Tftp download failed. Aborting");
        return 0;
    }
    return processFenixImage("/tmp/image", 0, 0);
}
