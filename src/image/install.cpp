// The bundle installer: walks a bundle file section by section, verifies each one and writes it to its flash
// partition or application slot, or leaves a downloaded application in the archive for an immediate boot.
#include "image/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include "console/line_editor.h"
#include "image/crc.h"
#include "image/installed.h"
#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/file.h"
#include "platform/file_sys.h"
#include "platform/file_write.h"
#include "platform/flash.h"
#include "platform/i2c.h"
#include "platform/section_file.h"

namespace {

constexpr uint32_t SLOT_PIECE = 65536;

// Where each flash type goes and how it is reported.
struct FlashTarget {
    uint32_t type;
    const char *announcement;
    const char *bad_crc;  // takes the computed checksum
    uint32_t limit;       // on the payload length for the boot loader, on the section size for the rest
    const char *too_big;  // takes the tested quantity and the limit
    const int *fd;
    const char *write_failed;
};

const FlashTarget flash_targets[] = {
    {MAGIC_UBOOT, "Installing Boot Loader: ", "Bad crc for UBOOT: 0x%08x, voiding download\n", 0x80000,
     "UBOOT image is too big for flash (%d > %d)\n", &uboot_fd, "Uboot image update failed"},
    {MAGIC_KERNEL, "Installing Kernel: ", "Bad crc for KERNEL: 0x%08x, voiding download\n", 0x800000,
     "KERNEL image is too big for flash (%d > %d)\n", &kernel_fd, "kernel image update failed"},
    {MAGIC_RFS, "Installing Root Filesystem: ", "Bad crc for RFS: 0x%08x, voiding download\n", 0xA00000,
     "RFS image is too big for flash (%d > %d)\n", &rfs_fd, "RFS image update failed"},
    {MAGIC_DFT, "Installing Device Tree: ", "Bad crc for DFT: 0x%08x, voiding download\n", 0x40000,
     "DFT image is too big for flash (%d > %d)\n", &device_tree_fd, "DFT image update failed"},
    {MAGIC_DIAGS, "Installing Diagnostics: ", "Bad crc for DIAGNOSTICS IMAGE: 0x%08x, voiding download\n",
     0xA00000, "DIAGS image is too big for flash (%d > %d)\n", &rescue_fd, "DIAGS image update failed"},
};

const char *const APP_ANNOUNCEMENT = "Installing Application: ";
const char *const APP_BAD_CRC = "Bad crc for APPLICATION: 0x%08x, voiding download\n";

const FlashTarget *flash_target(uint32_t type) {
    for (const auto &t : flash_targets)
        if (t.type == type) return &t;
    return nullptr;
}

// One section of the bundle as the walk found it.
struct Section {
    uint8_t record[HEADER_RECORD_LEN];
    SectionHeader header;
    Geometry geometry;
    uint32_t type;
    FileSection data;  // geometry.size bytes from the bundle's own pages, or what the file still held of them
};

// The checksum over the section's bytes after its crc word, as far as the bundle holds them. For a section
// the bundle cuts short this is the value its checksum message shows; the stored crc cannot match it in any
// useful sense, and the section is never installed.
uint32_t computed_crc(const Section &s) {
    if (s.data.present < 4) return gen_crc(s.record + 4, uint32_t(HEADER_RECORD_LEN - 4), 0xFFFFFFFFu);
    return gen_crc(s.data.data + 4, s.data.present - 4, 0xFFFFFFFFu);
}

// A section is written only when it is whole and its crc matches; otherwise its type's message is printed.
// Bytes the bundle could no longer deliver while they were checked (a stick pulled out) fail it too.
bool section_intact(const Section &s, const char *bad_crc) {
    bool whole = s.geometry.valid && s.data.present == s.geometry.size;
    uint32_t crc = computed_crc(s);
    if (whole && crc == s.header.crc && file_section_intact(s.data)) return true;
    printf(bad_crc, crc);
    return false;
}

enum class Outcome { next, written, failed, boot_now };

Outcome install_flash_section(const Section &s, const FlashTarget &t, uint8_t check_same_version, int slot,
                              const char *images_dir) {
    printf("%s", t.announcement);
    fflush(stdout);
    if (!section_intact(s, t.bad_crc)) return Outcome::failed;

    bool boot_loader = s.type == MAGIC_UBOOT;
    // The boot loader's limit is on its payload: its header is not written.
    uint32_t tested = boot_loader ? s.header.len : s.geometry.size;
    if (tested > t.limit) {
        printf(t.too_big, int(tested), int(t.limit));
        return Outcome::failed;
    }
    if (check_same_version && headers_match_installed(s.record, slot, images_dir)) {
        puts("Image has same version as existing image. Skipping update...");
        return Outcome::next;
    }
    const uint8_t *data = boot_loader ? s.data.data + s.geometry.header_len : s.data.data;
    uint32_t count = boot_loader ? s.header.len : s.geometry.size;
    if (api_flash_write(data, *t.fd, 0, count, 1) < 0 || !file_section_intact(s.data)) {
        puts(t.write_failed);
        return Outcome::failed;
    }
    if (s.type == MAGIC_DIAGS) puts("done");
    return Outcome::written;
}

// The payload alone goes into the application archive; the caller's launch takes over from there.
Outcome boot_application_section(Section &s, File &bundle) {
    puts("Booting downloaded image");
    File archive(fopen(APP_ARCHIVE_PATH, "wb"));
    if (!archive) {
        printf("Image unpack failed (err %d)\n", errno);
        return Outcome::failed;
    }
    const uint8_t *payload = s.data.data + s.geometry.header_len;
    if (!write_file_bytes(archive.get(), payload, s.header.len) || !file_section_intact(s.data)) {
        if (errno == 0) errno = EIO;
        printf("Image unpack failed (err %d)\n", errno);
        return Outcome::failed;
    }
    puts("Image ready to boot...");
    int close_result = fclose(archive.release());
    if (close_result != 0) {
        printf("Image unpack failed (err %d)\n", errno);
        return Outcome::failed;
    }
    // The launch does not come back: the bundle is closed here, the section's buffer when the walk returns.
    bundle.reset();
    return Outcome::boot_now;
}

// Writes length bytes, going on after a short write (a file system that fills up takes part of a piece,
// then refuses the rest with ENOSPC): true when every byte was taken, false with errno set.
bool write_all(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = file_sys_write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;  // the console's interrupt handler does not restart calls
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;  // a regular file that takes nothing has no room left
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// fsync, made again when the console's interrupt cuts it short.
int fsync_file(int fd) {
    int rc;
    do rc = file_sys_fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Writes the whole section, header first, into the file at path in 64 KiB pieces with the progress
// display, then flushes it to the flash and closes it. 0, or the error number of the step that failed.
// `opened` says whether the four spaces that start the display are on the current console line already.
int write_slot_file(const std::string &path, int create, const Section &s, bool &opened) {
    UniqueFd fd(file_sys_open(path.c_str(), O_WRONLY | O_CREAT | create, 0666));
    if (!fd) return errno;
    if (!opened) printf("    ");
    opened = true;
    uint32_t size = s.geometry.size;
    for (uint32_t written = 0; written < size;) {
        uint32_t piece = size - written < SLOT_PIECE ? size - written : SLOT_PIECE;
        // A page of the section that its file could no longer deliver reads as zeros: such a piece must
        // not reach the slot.
        if (!write_all(fd.get(), s.data.data + written, piece)) return errno;
        if (!file_section_intact(s.data)) return EIO;
        written += piece;
        printf("\b\b\b\b%3.3d%c", slot_write_percent(written, size), '%');
    }
    printf("\b\b\b\b100%c\n", '%');
    opened = false;
    if (fsync_file(fd.get()) != 0) return errno;
    if (file_sys_close(fd.release()) != 0) return errno;
    return 0;
}

// The rename is on the flash once the directory is: until then a power cut may still bring the old name
// back. A file system that keeps no separate directory data to flush refuses with EINVAL.
int sync_directory(const char *dir) {
    UniqueFd fd(file_sys_open(dir, O_RDONLY | O_DIRECTORY, 0));
    if (!fd) return errno;
    if (fsync_file(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

// Puts the section into the slot's file whole, or leaves the slot's file as it was: the section is written
// into "imageN.new" beside it and renamed over it only once it is on the flash, so a failed write or a power
// cut at any point leaves either the old image or the new one, never a torn one. /user is a small flash
// file system: when it has no room for the new file beside the old one (ENOSPC), the new file goes and the
// slot's file is rewritten in place, so an update that fits without the second copy still fits (a failure
// then leaves a partly written slot file). 0, or the error number of the step that failed.
int replace_slot_file(const Section &s, int slot, const char *images_dir) {
    // Any ".new" file is left from a cut write: none is ever read, and each takes room the write needs.
    for (int n = 1; n <= 2; n++) file_sys_unlink(slot_new_file_path(images_dir, n).c_str());

    std::string path = slot_file_path(images_dir, slot);
    std::string fresh = slot_new_file_path(images_dir, slot);
    bool opened = false;
    int err = write_slot_file(fresh, O_EXCL, s, opened);
    if (err == 0) {
        if (file_sys_rename(fresh.c_str(), path.c_str()) == 0) return sync_directory(images_dir);
        err = errno;
    }
    file_sys_unlink(fresh.c_str());
    struct stat st;
    if (err == ENOSPC && stat(path.c_str(), &st) == 0) return write_slot_file(path, O_TRUNC, s, opened);
    return err;
}

Outcome install_slot_section(const Section &s, uint8_t check_same_version, int slot, const char *images_dir) {
    printf("Installing image as image%d: ", slot);
    if (check_same_version && headers_match_installed(s.record, slot, images_dir)) {
        printf("Image%d has same version as existing image. Skipping update...\n", slot);
        return Outcome::next;
    }
    struct stat st;
    // The system runs as root; the directory gets the rights a shell's mkdir would give it.
    if (stat(images_dir, &st) != 0) mkdir(images_dir, 0755);

    int err = replace_slot_file(s, slot, images_dir);
    if (err != 0) {
        printf("Image%d update failed (err %d)\n", slot, err);
        return Outcome::failed;
    }
    printf("\nImage%d updated succeeded\n", slot);
    return Outcome::written;
}

Outcome install_application_section(Section &s, File &bundle, uint8_t check_same_version, int &slot,
                                    const char *images_dir) {
    printf("%s", APP_ANNOUNCEMENT);
    fflush(stdout);
    if (!section_intact(s, APP_BAD_CRC)) return Outcome::failed;

    if (slot == 0) {
        printf("Install image as image 1 or 2 (hit return to just boot image): ");
        fflush(stdout);
        char answer[32];
        if (read_console_line(answer, sizeof answer) && (answer[0] == '1' || answer[0] == '2'))
            slot = answer[0] - '0';
    }
    if (slot == 0) return boot_application_section(s, bundle);

    Outcome outcome = install_slot_section(s, check_same_version, slot, images_dir);
    if (outcome == Outcome::written) api_set_image(slot);
    return outcome;
}

// The section that starts at `start`, from the bundle's own pages where it can be mapped. Returns false only
// when a copy is needed and no buffer can be had; a section the file cuts short comes back with fewer bytes
// present than its size. Only what the file has left is mapped or copied, so a damaged length field is
// reported as the cut-short section it describes rather than as a buffer too large to obtain.
bool read_section(FILE *bundle, off_t start, Section &s) {
    if (!s.geometry.valid) return true;
    return read_file_section(bundle, start, s.geometry.size, s.data) == 1;
}

// Moves the bundle to the start of the next section. A section that claims to run beyond what a file
// offset can hold ends the walk there, as the end of the file would.
void seek_next_section(FILE *bundle, off_t start, uint32_t size) {
    long long next = (long long)start + size;
    if (next > (long long)std::numeric_limits<off_t>::max() || fseeko(bundle, off_t(next), SEEK_SET) != 0)
        fseeko(bundle, 0, SEEK_END);
}

}  // namespace

int slot_write_percent(uint32_t written, uint32_t size) {
    if (size == 0) return 100;
    return int(uint64_t(written) * 100 / size);
}

int install_bundle(const char *path, uint8_t check_same_version, int slot) {
    File bundle(fopen(path, "r"));
    if (!bundle) {
        printf("Unable to open image file %s (err %d)\n", path, errno);
        return 0;
    }
    return install_open_bundle(std::move(bundle), check_same_version, slot, IMAGES_DIR);
}

int install_open_bundle(File bundle, uint8_t check_same_version, int slot, const char *images_dir) {
    puts("\nExtracting images ... Do *NOT* power cycle the switch.");

    int installed = 0;
    for (;;) {
        off_t start = ftello(bundle.get());
        Section s;
        SectionRecord r = read_section_record(bundle.get());
        memcpy(s.record, r.bytes, sizeof s.record);
        if (r.got < HEADER_RECORD_LEN) {
            puts("File processed");
            bundle.reset();
            if (!installed) puts("ERROR: No valid image found");
            fflush(stdout);
            return installed;
        }
        s.header = r.header;
        s.type = r.type;
        s.geometry = r.geometry;
        display_header(s.record, 0);

        const FlashTarget *target = flash_target(s.type);
        if (!target && s.type != MAGIC_APP) {
            // A section of no known type is passed over by its size; one whose size cannot be a section leaves
            // nothing after it that could be found.
            if (!s.geometry.valid) {
                printf("Bad image section header at offset %lld, voiding download\n", (long long)start);
                return 0;
            }
            seek_next_section(bundle.get(), start, s.geometry.size);
            continue;
        }

        if (!read_section(bundle.get(), start, s)) {
            printf("Failed to allocate buffer for image (%d)\n", int(s.geometry.size));
            return 0;
        }

        Outcome outcome = target
                              ? install_flash_section(s, *target, check_same_version, slot, images_dir)
                              : install_application_section(s, bundle, check_same_version, slot, images_dir);
        if (outcome == Outcome::failed) {
            fflush(stdout);
            return 0;
        }
        if (outcome == Outcome::boot_now) {
            fflush(stdout);
            return INSTALL_BOOT_NOW;
        }
        if (outcome == Outcome::written) installed = 1;
        // The next section starts right after this one, wherever the whole-section read left the file.
        seek_next_section(bundle.get(), start, s.geometry.size);
    }
}
