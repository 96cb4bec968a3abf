// The list of installed image versions, read from the partitions and the two application slots.
#include "console/version.h"

#include <cstdint>
#include <cstdio>

#include "image/installed.h"
#include "image/section.h"

namespace {

// The id word of whatever header could be read; a header that could not be read is all zeros.
uint32_t installed_id(uint32_t type, int slot) {
    uint8_t header[16];
    read_flash_image_header(type, header, slot);
    return be32(header + 12);
}

void print_version(const char *format, uint32_t id) {
    printf(format, int(id >> 24), int((id >> 16) & 0xFF), int((id >> 8) & 0xFF), int(id & 0xFF));
}

}  // namespace

int run_image_display() {
    puts("Installed images versions: ");
    print_version("\tBoot image  : %d.%d.%d.%d\n", installed_id(MAGIC_UBOOT, 0));
    print_version("\tRFS image   : %d.%d.%d.%d\n", installed_id(MAGIC_RFS, 0));
    print_version("\tKernel image: %d.%d.%d.%d\n", installed_id(MAGIC_KERNEL, 0));
    print_version("\tDFT image   : %d.%d.%d.%d\n", installed_id(MAGIC_DFT, 0));
    print_version("\tOS image 1  : %d.%d.%d.%d\n", installed_id(MAGIC_APP, 1));
    print_version("\tOS image 2  : %d.%d.%d.%d\n", installed_id(MAGIC_APP, 2));
    fflush(stdout);
    return 0;
}
