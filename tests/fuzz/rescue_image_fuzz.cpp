// The rescue partition reader (read_rescue_section, behind extract_image_from_flash): the partition's first
// bytes in (the rest erased), the section or the reason it cannot be booted out. The partition is 1 MiB; a
// section that claims more than that is refused before it is read, whatever its CRC.
#include <cstring>
#include <vector>

#include "boot/rescue_image.h"
#include "image/section.h"
#include "platform/flash.h"
#include "support/fake_devices.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t PARTITION_SIZE = 0x100000;
    FakePartition &flash = *fake_mtd_partition(rescue_fd);
    fake_mtd_restore();
    if (flash.bytes.size() != PARTITION_SIZE) flash.bytes.assign(PARTITION_SIZE, flash.fill);
    fake_mtd_put(flash, 0, data, size);
    const std::vector<uint8_t> &partition = flash.bytes;
    SectionHeader h = read_header_record(partition.data());
    uint32_t type = section_type(h.magic);
    Geometry g = section_geometry(h);
    bool bootable_type = type == MAGIC_APP || type == MAGIC_DIAGS;

    RescueSection rescue = read_rescue_section();

    RescueRead expected = RESCUE_NOT_FOUND;
    const uint8_t *section = partition.data();
    if (bootable_type) {
        bool fits = g.valid && g.size <= partition.size();
        expected = fits && section_crc(section, g.size) == h.crc ? RESCUE_IMAGE : RESCUE_BAD_CRC;
    }
    if (rescue.result != expected) fuzz_fail("the rescue section is judged wrongly");
    if (rescue.result == RESCUE_IMAGE) {
        if (rescue.type != type || rescue.geometry.size != g.size ||
            rescue.geometry.header_len != g.header_len)
            fuzz_fail("the rescue section's type or geometry is misreported");
        if (memcmp(rescue.data.data, section, g.size) != 0)
            fuzz_fail("the section read is not the partition's");
    }
    return 0;
}
