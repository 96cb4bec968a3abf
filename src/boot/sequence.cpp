// The start-up sequence, the slot choice, the interrupt key handler and the board reset.
#include "boot/sequence.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/command.h"
#include "platform/i2c.h"

volatile uint8_t sig_quit_raised = 0;
uint8_t usb_boot_enabled = 0;
uint8_t tried_alt_image = 0;

void sig_handler(int) { sig_quit_raised = 1; }

int sig_init() {
    struct sigaction action = {};
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a console read waiting for a key returns at once when the interrupt key arrives.
    action.sa_flags = 0;
    return sigaction(SIGINT, &action, nullptr);
}

int which_image() {
    int selected = api_get_image();
    return selected == 2 ? 2 : 1;
}

void board_reset() {
    sleep(1);
    if (run_command("reboot") < 0) fprintf(stderr, "System reboot failed, please power-cycle.\n");
    fflush(nullptr);
    exit(0);
}

void boot_main() {
    sig_init();
    board_reset();
}
