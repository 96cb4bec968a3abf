// The installer's bundle walk (install_open_bundle, behind install_bundle and processFenixImage) with
// slot 1 preset, on the in-memory flash and with the slot files in a scratch directory: a bundle in, the
// result and what was written out. Each input is installed twice, the second time with the same-version
// test on, so the skip paths compare against what the first pass wrote. Whatever the bundle, only whole
// sections whose CRC holds are written: every partition that is no longer erased, and a slot file that
// exists, holds one at byte 0; and no slot's new file ("image1.new") is left behind.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/install.h"
#include "image/section.h"
#include "platform/flash.h"
#include "support/fake_devices.h"
#include "support/fuzz_support.h"

namespace {

bool valid_section_at_start(const uint8_t *bytes, size_t size, uint32_t type, bool whole_file) {
    if (size < HEADER_RECORD_LEN) return false;
    SectionHeader h = read_header_record(bytes);
    Geometry g = section_geometry(h);
    if (section_type(h.magic) != type || !g.valid || g.size > size) return false;
    if (whole_file && g.size != size) return false;
    return section_crc(bytes, g.size) == h.crc;
}

void check_partition(int fd, uint32_t type, const char *name) {
    const std::vector<uint8_t> &partition = fake_mtd_partition(fd)->bytes;
    const uint8_t *bytes = partition.data();
    size_t size = partition.size();
    bool erased = true;
    for (size_t i = 0; i < HEADER_RECORD_LEN; i++) erased = erased && bytes[i] == 0xFF;
    if (!erased && !valid_section_at_start(bytes, size, type, false)) fuzz_fail(name);
}

void check_slot_file(const std::string &path) {
    File f(fopen(path.c_str(), "rb"));
    if (!f) return;
    std::string bytes = file_contents(f.get());
    if (!valid_section_at_start(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), MAGIC_APP,
                                true))
        fuzz_fail("a slot file holds something other than one whole application section");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string images = std::string(scratch_dir()) + "/images";
    static const std::string slot1 = images + "/image1", slot2 = images + "/image2";
    static const std::string fresh1 = slot1 + ".new";
    fake_mtd_restore();
    unlink(slot1.c_str());
    unlink(slot2.c_str());
    rmdir(images.c_str());

    int first = install_open_bundle(file_from_bytes(data, size), 0, 1, images.c_str());
    int second = install_open_bundle(file_from_bytes(data, size), 1, 1, images.c_str());
    if ((first != 0 && first != 1) || (second != 0 && second != 1)) fuzz_fail("a result other than 0 or 1");

    check_partition(kernel_fd, MAGIC_KERNEL, "the kernel partition holds no valid kernel section");
    check_partition(rfs_fd, MAGIC_RFS, "the root filesystem partition holds no valid section of its type");
    check_partition(device_tree_fd, MAGIC_DFT,
                    "the device tree partition holds no valid section of its type");
    check_partition(rescue_fd, MAGIC_DIAGS, "the rescue partition holds no valid diagnostics section");
    check_slot_file(slot1);
    if (access(slot2.c_str(), F_OK) == 0) fuzz_fail("slot 2 was written with slot 1 preset");
    if (access(fresh1.c_str(), F_OK) == 0) fuzz_fail("slot 1's new file was left behind");
    return 0;
}
