// without-eth0: the board program's boot on a board whose management port is missing. eth0 (down at power-on)
// is renamed lan9 in the board's own network namespace, then the boot sequence runs as fenixboot's does.
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "boot/sequence.h"

int main() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("socket");
        return 2;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "eth0");
    strcpy(ifr.ifr_newname, "lan9");
    if (ioctl(s, SIOCSIFNAME, &ifr) != 0) {
        perror("rename eth0");
        close(s);
        return 2;
    }
    close(s);
    boot_main();
}
