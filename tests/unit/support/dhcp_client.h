// The DHCP question is asked only where the DHCP client is installed: for one test, dhcp_client_path points
// at a scratch file that exists (or, after installed(false), at a path that does not), and the board's own
// path is put back at the end.
#pragma once
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "net/mgmt.h"

class ScratchDhcpClient {
   public:
    ScratchDhcpClient(const ScratchDhcpClient &) = delete;
    ScratchDhcpClient &operator=(const ScratchDhcpClient &) = delete;

    ScratchDhcpClient() : saved_(dhcp_client_path) {
        char name[] = "/tmp/fenix-dhclient-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        present_ = name;
        absent_ = present_ + "-absent";
        dhcp_client_path = present_.c_str();
    }

    ~ScratchDhcpClient() {
        dhcp_client_path = saved_;
        unlink(present_.c_str());
    }

    void installed(bool yes) { dhcp_client_path = yes ? present_.c_str() : absent_.c_str(); }

   private:
    const char *saved_;
    std::string present_, absent_;
};
