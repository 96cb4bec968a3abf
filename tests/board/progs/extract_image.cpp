// extract-image SLOT [TRIED_ALT] [--block-archive]: one call of the board program's extract_image inside the
// board, after the start-up steps it depends on (devices, boot flags), so that scenarios can see each
// failure's stream and whether the call came back. --block-archive puts a directory where the archive goes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "boot/env.h"
#include "boot/extract.h"
#include "boot/sequence.h"
#include "platform/board_paths.h"
#include "platform/flash.h"
#include "platform/i2c.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: extract-image SLOT [TRIED_ALT] [--block-archive]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int slot = atoi(argv[1]);
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--block-archive") == 0)
            mkdir(APP_ARCHIVE_PATH, 0755);
        else
            tried_alt_image = uint8_t(atoi(argv[i]));
    }
    sig_init();
    api_i2c_init();
    api_flash_init();
    parse_uboot_env();
    int result = extract_image(slot);
    printf("extract_image returned %d\n", result);
    return 0;
}
