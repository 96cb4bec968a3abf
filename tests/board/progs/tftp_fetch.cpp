// tftp-fetch SERVER NAME [OLD]: the TFTP rescue's download attempts and install on a board whose eth0 is
// brought up at 10.200.0.9 at once, without the dialogue and the half-minute bring-up before them. /user must
// be mounted already (the script that starts it does that). OLD, a file on the board, is first copied to
// /tmp/image, as an earlier download would have left it. Prints "ready" before the first attempt and
// "tftp_fetch returned N" at the end.
#include <arpa/inet.h>
#include <cstdio>
#include <unistd.h>

#include "boot/sequence.h"
#include "console/tftp_rescue.h"
#include "net/mgmt.h"
#include "platform/command.h"
#include "platform/flash.h"
#include "platform/i2c.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: tftp-fetch SERVER NAME [OLD]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sig_init();
    api_i2c_init();
    api_flash_init();
    run_command("ifconfig eth0 10.200.0.9 up");
    for (int i = 0; i < 50 && !mgmt_link_status(); i++) usleep(100000);
    if (argc == 4) {
        const char *copy[] = {"cp", argv[3], "/tmp/image", nullptr};
        run_program(copy);
    }
    puts("ready");
    int result = tftp_fetch(argv[2], inet_addr(argv[1]));
    printf("tftp_fetch returned %d\n", result);
    return 0;
}
