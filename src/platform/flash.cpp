// MTD flash partition access (being written).
#include "platform/flash.h"

FlashGeometry theFlash = {"unknown", 0, 0, 0, 0};
int uboot_fd = -1;
int uboot_env_fd = -1;
int device_tree_fd = -1;
int kernel_fd = -1;
int rfs_fd = -1;
int rescue_fd = -1;
int flash_fd = -1;

int api_flash_init() { return -1; }
int api_flash_read(void *, int, uint32_t, uint32_t) { return -1; }
int api_flash_write(const void *, int, uint32_t, uint32_t, uint8_t) { return -1; }
int api_flash_erase(int, uint32_t, uint32_t) { return -1; }
