// Headers of what is installed: read where the installer left each image, and the same-image test.
#include "image/installed.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/file.h"
#include "platform/flash.h"

namespace {

constexpr size_t INSTALLED_HEADER_LEN = 16;

}  // namespace

int read_flash_image_header(uint32_t type, uint8_t *header, int slot) {
    return read_installed_header(type, header, slot, IMAGES_DIR);
}

int verifyMatchingHeaders(const uint8_t *header, int slot) {
    return headers_match_installed(header, slot, IMAGES_DIR);
}

int read_installed_header(uint32_t type, uint8_t *header, int slot, const char *images_dir) {
    memset(header, 0, INSTALLED_HEADER_LEN);

    if (type == MAGIC_APP) {
        std::string path = slot_file_path(images_dir, slot);
        File slot_file(fopen(path.c_str(), "rb"));
        if (!slot_file) return 0;
        // A slot file shorter than a header leaves the rest of it zero.
        size_t got = fread(header, 1, INSTALLED_HEADER_LEN, slot_file.get());
        (void)got;
        return 1;
    }

    int fd;
    uint32_t offset = 0;
    switch (type) {
    case MAGIC_UBOOT:
        // The installer writes only the boot loader's payload; the payload carries its header copy here.
        fd = uboot_fd;
        offset = BOOT_HEADER_OFFSET;
        break;
    case MAGIC_KERNEL:
        fd = kernel_fd;
        break;
    case MAGIC_RFS:
        fd = rfs_fd;
        break;
    case MAGIC_DFT:
        fd = device_tree_fd;
        break;
    case MAGIC_DIAGS:
        fd = rescue_fd;
        break;
    default:
        printf("Unknown image type 0x%x \n", type);
        return 0;
    }
    // A failed read (no usable flash) leaves zeros, which no installed section of a known type matches.
    if (api_flash_read(header, fd, offset, INSTALLED_HEADER_LEN) < 0) memset(header, 0, INSTALLED_HEADER_LEN);
    return 1;
}

int headers_match_installed(const uint8_t *header, int slot, const char *images_dir) {
    uint32_t type = section_type(be32(header + 8));
    uint8_t installed[INSTALLED_HEADER_LEN];
    if (!read_installed_header(type, installed, slot, images_dir)) return 0;
    // The boot loader's copy at byte 240 carries no meaningful crc word: compare len, magic and id only.
    if (type == MAGIC_UBOOT) return memcmp(installed + 4, header + 4, INSTALLED_HEADER_LEN - 4) == 0;
    return memcmp(installed, header, INSTALLED_HEADER_LEN) == 0;
}

std::string slot_file_path(const char *images_dir, int slot) {
    return std::string(images_dir) + "/image" + std::to_string(slot);
}

std::string slot_new_file_path(const char *images_dir, int slot) {
    return slot_file_path(images_dir, slot) + SLOT_NEW_SUFFIX;
}
