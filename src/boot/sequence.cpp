// The start-up sequence, the slot choice, the interrupt key handler and the board reset.
#include "boot/sequence.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "boot/env.h"
#include "boot/extract.h"
#include "console/rescue.h"
#include "net/mgmt.h"
#include "platform/command.h"
#include "platform/console_signals.h"
#include "platform/flash.h"
#include "platform/i2c.h"
#include "usb/usb_boot.h"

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
    // The console is often a pipe or a log capture rather than a terminal: whole lines keep the order of
    // standard output and standard error as the operator would see it.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sig_init();
    // Ctrl-\ and Ctrl-Z at a prompt would otherwise end or stop the board's first program, leaving the switch
    // with neither its application nor the rescue menu.
    ignore_quit_and_stop_signals();
    api_i2c_init();
    api_flash_init();
    parse_uboot_env();
    run_command("/bin/mount -o sync -t jffs2 /dev/mtd-user /user");
    // One walk over the whole tree, so that jffs2 has scanned it before the slot files are read.
    run_command("/usr/bin/find /user > /dev/null");

    if (rescue_enable) run_rescue_mode();
    if (standalone_diags) run_standalone_diags();

    usb_boot_enabled = api_get_usbboot() == USB_BOOT_ENABLED ? 1 : 0;
    if (usb_boot_enabled && usb_mount() < 0) usb_boot_enabled = 0;

    int slot = 0;
    if (usb_boot_enabled) {
        usb_update_boot();
        slot = usb_which_image();
        if (slot == 3) {
            printf("Booting image '%s' from USB stick.\n", "VELA512_OS.img");
            extract_image(3);
            puts("USB Boot failed. Trying flash images.");
            slot = 0;
        }
    }
    if (slot == 0) slot = which_image();

    if (gdbserver_enable) mgmt_port_setup(1);

    printf("Booting image '%d'\n", slot);
    extract_image(slot);

    int other = slot == 1 ? 2 : 1;
    printf("Booting image '%d'\n", other);
    tried_alt_image = 1;
    extract_image(other);

    board_reset();
}
