// The rescue menu on the console, and the filesystem wipe that leads into the diagnostics boot.
#include "console/rescue.h"

#include <cstdio>
#include <unistd.h>

#include "boot/rescue_image.h"
#include "boot/sequence.h"
#include "console/serial_rescue.h"
#include "console/tftp_rescue.h"
#include "console/uart.h"
#include "console/usb_rescue.h"
#include "console/version.h"
#include "net/mgmt.h"
#include "platform/command.h"

namespace {

// Drives the rescue console: a menu loop prints the choices, waits for one accepted key and runs
// the matching operation, then shows the menu again whatever that operation returned. The accepted
// keys and the switch in the loop must stay in step, since a key missing from the first is refused
// before the switch sees it; U, V, M and D are accepted although the printed menu omits them. The
// interrupt flag sig_quit_raised is shared with the operations and is cleared here, so one
// interrupt cancels one step only.
bool is_menu_key(int key) {
    switch (key) {
    case 'T':
    case 'X':
    case 'U':
    case 'V':
    case 'R':
    case 'M':
    case 'D':
    case 'E':
        return true;
    default:
        return false;
    }
}

// Standard upper-casing of a to z only, whatever the locale.
int upper_key(unsigned char key) { return (key >= 'a' && key <= 'z') ? key - 'a' + 'A' : key; }

void print_menu() {
    printf("Please select one of the following options:\n");
    printf("\t%c) Configure networking and tftp download an image\n", 'T');
    printf("\t%c) Use xmodem 1K to serial download an image\n", 'X');
    printf("\t%c) Reboot\n", 'R');
    printf("\t%c) Exit\n", 'E');
}

// Waits for one of the menu's keys. An interrupted read (the interrupt key) shows the prompt again.
int read_selection() {
    for (;;) {
        printf("\nOption? : ");
        fflush(stdout);
        unsigned char key = uartGetC();
        printf("%c\n", key);
        // The flag outlives the interrupted read, so without this reset every later key would be
        // discarded too.
        if (sig_quit_raised) {
            sig_quit_raised = 0;
            continue;
        }
        // uartGetC leaves the key at 0 when nothing was read, so this asks again without an error
        // message.
        if (key == 0) continue;
        // Either case works: 't' (116) becomes 116 - 97 + 65 = 84, 'T'.
        int selection = upper_key(key);
        if (is_menu_key(selection)) return selection;
        printf("unknown option \"%c\". Please try again\n", selection);
    }
}

}  // namespace

int run_rescue_mode() {
    printf("Entering Rescue Mode.\n");
    for (;;) {
        print_menu();
        int selection = read_selection();
        switch (selection) {
        case 'E':
            return 1;
        case 'R':
            fflush(stdout);
            sleep(1);
            board_reset();
        case 'T':
            run_tftp_rescue();
            break;
        case 'X':
            run_xmodem_rescue();
            break;
        case 'U':
            run_usb_rescue();
            break;
        case 'V':
            run_image_display();
            break;
        case 'M':
            run_mac_config();
            break;
        case 'D':
            run_standalone_diags();
            break;
        }
        // An interrupt raised inside the operation must not answer the next choice.
        if (sig_quit_raised) sig_quit_raised = 0;
    }
}

int run_standalone_diags() {
    printf("Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ");
    fflush(stdout);
    unsigned char key = uartGetC();
    printf("\n");
    // Only y or Y wipes; Enter, another key or a failed read (0) keeps the data, yet the
    // diagnostics boot below follows either way.
    if (key != 0 && upper_key(key) == 'Y') {
        puts("unmount filesystem");
        // The filesystem is detached first because the erase works on the flash beneath it.
        run_command("/bin/umount /user &> /dev/null");
        puts("\nErasing filesystem for clean install");
        run_command("flash_eraseall /dev/mtd-user-char");
        puts("Mounting...");
        run_command("/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null");
        puts("creating default filesystem");
        // The erased filesystem comes up empty, so the directory has to be made again after
        // mounting.
        run_command("mkdir /user/images &> /dev/null");
    }
    puts("Booting diags image...");
    fflush(stdout);
    extract_image_from_flash();
    return 1;
}
