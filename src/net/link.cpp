// The management link test through the kernel's interface and ethtool requests. Alone in its file, so that
// unit tests of the bring-up can put a stand-in in its place at link time.
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/mgmt.h"

namespace {

// The request socket, closed on every path out.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int mgmt_link_status() {
    const char name[] = "eth0";
    Socket s{socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.fd < 0) {
        puts("Raw Socket open error");
        return 0;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, sizeof name);
    // The index only proves that the interface exists.
    if (ioctl(s.fd, SIOCGIFINDEX, &ifr) != 0) {
        printf("Open Interface %s error.\n", name);
        return 0;
    }
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) {
        puts("Open flags error.");
        return 0;
    }
    // The flags share the request's union with the data pointer set next.
    short flags = ifr.ifr_flags;
    struct ethtool_value value;
    memset(&value, 0, sizeof value);
    value.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char *>(&value);
    if (ioctl(s.fd, SIOCETHTOOL, &ifr) != 0) {
        puts("EthTool GLINK error.");
        return 0;
    }
    return value.data && (flags & IFF_UP) && (flags & IFF_RUNNING) ? 1 : 0;
}
