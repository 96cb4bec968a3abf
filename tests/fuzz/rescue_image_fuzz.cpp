// The rescue partition reader (read_rescue_section, behind extract_image_from_flash): the partition's first
// bytes in (the rest erased), the section or the reason it cannot be booted out.
#include <cstring>

#include "boot/rescue_image.h"
#include "image/section.h"
#include "platform/flash.h"
#include "support/fuzz_support.h"
#include "support/memory_flash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memory_flash_reset();
    memory_flash_load(rescue_fd, data, size);
    size_t partition_size = 0;
    const uint8_t *partition = memory_flash_contents(rescue_fd, &partition_size);

    RescueSection rescue = read_rescue_section();

    SectionHeader h = read_header_record(partition);
    uint32_t type = section_type(h.magic);
    Geometry g = section_geometry(h);
    RescueRead expected = RESCUE_NOT_FOUND;
    if (type == MAGIC_APP || type == MAGIC_DIAGS) {
        bool readable = g.valid && g.size <= partition_size;
        expected = readable && section_crc(partition, g.size) == h.crc ? RESCUE_IMAGE : RESCUE_BAD_CRC;
    }
    if (rescue.result != expected) fuzz_fail("the rescue section is judged wrongly");
    if (rescue.result == RESCUE_IMAGE) {
        if (rescue.type != type || rescue.geometry.size != g.size ||
            rescue.geometry.header_len != g.header_len)
            fuzz_fail("the rescue section's type or geometry is misreported");
        if (memcmp(rescue.data.data, partition, g.size) != 0)
            fuzz_fail("the section read is not the partition's");
    }
    return 0;
}
