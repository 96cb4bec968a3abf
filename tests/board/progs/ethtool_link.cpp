// ethtool-link [IFACE]: the management port's link as the kernel reports it, through the same requests the
// board program makes (SIOCGIFFLAGS, then SIOCETHTOOL with ETHTOOL_GLINK). Prints "IFACE link L up U running R"
// and exits 0 when all three hold, 1 when not, 2 when a request fails.
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "eth0";
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("socket");
        return 2;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        perror("SIOCGIFFLAGS");
        close(s);
        return 2;
    }
    short flags = ifr.ifr_flags;
    struct ethtool_value value;
    memset(&value, 0, sizeof value);
    value.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char *>(&value);
    if (ioctl(s, SIOCETHTOOL, &ifr) != 0) {
        perror("SIOCETHTOOL");
        close(s);
        return 2;
    }
    close(s);
    bool up = flags & IFF_UP, running = flags & IFF_RUNNING;
    printf("%s link %u up %d running %d\n", name, value.data, up, running);
    return value.data && up && running ? 0 : 1;
}
