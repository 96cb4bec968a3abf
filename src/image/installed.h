// Headers of what is installed: in the flash partitions and in the two application slot files.
#pragma once
#include <cstdint>
#include <string>

int read_flash_image_header(uint32_t type, uint8_t *header, int slot);
int verifyMatchingHeaders(const uint8_t *header, int slot);

// The same two with the slot files looked for in images_dir ("/user/images" on the board).
int read_installed_header(uint32_t type, uint8_t *header, int slot, const char *images_dir);
int headers_match_installed(const uint8_t *header, int slot, const char *images_dir);

// The file of slot 1 or 2 in images_dir: "IMAGES_DIR/imageN".
std::string slot_file_path(const char *images_dir, int slot);
// Where the installer writes that slot's new image before it takes the slot's place: "IMAGES_DIR/imageN.new".
std::string slot_new_file_path(const char *images_dir, int slot);
