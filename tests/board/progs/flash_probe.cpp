// flash-probe: calls the board program's flash module on the board's partitions, one step per argument,
// so that scenarios can compare what it prints with the flash image and the flash log.
// Usage: flash-probe STEP...
//   init                          api_flash_init; prints "init R" after the module's own messages
//   geometry                      "geometry NAME|SECTORS|SECTOR_SIZE|SECTOR_SHIFT|SIZE" from theFlash
//   fds                           "fds PART=open|closed ..." for the six partitions
//   read:PART:OFF:LEN             api_flash_read; "read R HEX" (HEX only when R is 0)
//   write:PART:OFF:LEN:SEED:PROG  api_flash_write of LEN bytes (SEED + 13 i) & 0xFF; "write R"
//   erase:PART:OFF:LEN            api_flash_erase; "erase R"
//   size:PART                     mtd_get_size; "size R N"
// PART is uboot, ubootenv, devicetree, kernel, rfs or rescue; numbers take C notation (0x10, 16).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/flash.h"
#include "platform/flash_internal.h"

namespace {

struct Named {
    const char *name;
    int *fd;
};

const Named partitions[] = {
    {"uboot", &uboot_fd},
    {"ubootenv", &uboot_env_fd},
    {"devicetree", &device_tree_fd},
    {"kernel", &kernel_fd},
    {"rfs", &rfs_fd},
    {"rescue", &rescue_fd},
};

std::vector<std::string> split(const std::string &step) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = step.find(':', start);
        fields.push_back(step.substr(start, colon - start));
        if (colon == std::string::npos) return fields;
        start = colon + 1;
    }
}

bool descriptor(const std::string &name, int &fd) {
    for (const Named &p : partitions) {
        if (name == p.name) {
            fd = *p.fd;
            return true;
        }
    }
    return false;
}

uint32_t number(const std::string &text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0)); }

bool run_step(const std::string &step) {
    std::vector<std::string> f = split(step);
    int fd = -1;
    if (f[0] == "init" && f.size() == 1) {
        printf("init %d\n", api_flash_init());
    } else if (f[0] == "geometry" && f.size() == 1) {
        printf("geometry %s|%u|%u|%u|%u\n", theFlash.name, theFlash.sectors, theFlash.sector_size,
               theFlash.sector_shift, theFlash.size);
    } else if (f[0] == "fds" && f.size() == 1) {
        printf("fds");
        for (const Named &p : partitions) printf(" %s=%s", p.name, *p.fd >= 0 ? "open" : "closed");
        printf("%s\n", flash_fd == kernel_fd ? "" : " flash_fd!=kernel_fd");
    } else if (f[0] == "read" && f.size() == 4 && descriptor(f[1], fd)) {
        std::vector<uint8_t> data(number(f[3]));
        int result = api_flash_read(data.data(), fd, number(f[2]), number(f[3]));
        printf("read %d", result);
        if (result == 0) {
            printf(" ");
            for (uint8_t b : data) printf("%02x", b);
        }
        printf("\n");
    } else if (f[0] == "write" && f.size() == 6 && descriptor(f[1], fd)) {
        uint32_t length = number(f[3]), seed = number(f[4]);
        std::vector<uint8_t> data(length);
        for (uint32_t i = 0; i < length; i++) data[i] = static_cast<uint8_t>((seed + 13 * i) & 0xFF);
        int result =
            api_flash_write(data.data(), fd, number(f[2]), length, static_cast<uint8_t>(number(f[5])));
        printf("write %d\n", result);
    } else if (f[0] == "erase" && f.size() == 4 && descriptor(f[1], fd)) {
        printf("erase %d\n", api_flash_erase(fd, number(f[2]), number(f[3])));
    } else if (f[0] == "size" && f.size() == 2 && descriptor(f[1], fd)) {
        uint32_t size = 0;
        int result = mtd_get_size(fd, &size);
        printf("size %d %u\n", result, size);
    } else {
        fprintf(stderr, "flash-probe: bad step %s\n", step.c_str());
        return false;
    }
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (!run_step(argv[i])) return 2;
    return 0;
}
