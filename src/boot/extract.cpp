// Extracting the application from a slot: the first application or diagnostics section of the source file is
// read whole, its CRC-32 checked, and only then its payload written to the archive that the launch unpacks.
#include "boot/extract.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/env.h"
#include "boot/gdb.h"
#include "boot/launch.h"
#include "boot/sequence.h"
#include "console/rescue.h"
#include "image/crc.h"
#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/file.h"
#include "platform/file_write.h"
#include "platform/i2c.h"
#include "platform/section_file.h"
#include "usb/reject.h"

namespace {

bool accepted_type(uint32_t type) { return type == MAGIC_APP || type == MAGIC_DIAGS; }

int other_slot(int slot) { return slot == 1 ? 2 : 1; }

[[noreturn]] void end_without_rescue() {
    if (shell_enable) run_command("/bin/sh\n");
    board_reset();
}

[[noreturn]] void end_with_rescue() {
    run_rescue_mode();
    end_without_rescue();
}

// Opens the requested slot's file, or the other slot's when it is missing; the slot number itself stays.
File open_slot(int slot) {
    const char *paths[] = {SLOT1_PATH, SLOT2_PATH};
    const char *first = paths[slot - 1];
    const char *second = paths[other_slot(slot) - 1];
    File f(fopen(first, "rb"));
    if (f) return f;
    if (slot == 1)
        fprintf(stderr, "Failed to open Application image 1. Trying image 2.\n");
    else
        fprintf(stderr, "Failed to open Application image 2. Trying image 1.\n");
    f.reset(fopen(second, "rb"));
    if (f) return f;
    if (slot == 1)
        fprintf(stderr, "Failed to open Application image 2.\n");
    else
        fprintf(stderr, "Failed to open Application image 1.\n");
    end_with_rescue();
}

}  // namespace

int CheckCrc(const uint8_t *data, uint32_t length, uint32_t crc) {
    return gen_crc(data, length, 0xFFFFFFFFu) == crc ? 0 : 1;
}

int parse_image(FILE *stream, uint8_t *header) {
    // The offset is kept in 64 bits so that no size can wrap it back to an earlier section; a section
    // reaching past 4 GiB cannot be described by 32-bit headers and ends the scan.
    uint64_t offset = 0;
    for (;;) {
        SectionRecord r = read_section_record(stream);
        if (r.got != HEADER_RECORD_LEN) return 0;
        memcpy(header, r.bytes, HEADER_RECORD_LEN);
        if (accepted_type(r.type)) {
            if (fseeko(stream, off_t(offset), SEEK_SET) != 0) return 0;
            return 1;
        }
        // A size below the crc word (an extended header with hdr_len and len both 0, or a wrapped sum)
        // would not move the scan forward: the file is taken as holding no section.
        if (!r.geometry.valid) return 0;
        offset += r.geometry.size;
        if (offset > 0xFFFFFFFFu) return 0;
        if (fseeko(stream, off_t(offset), SEEK_SET) != 0) return 0;
    }
}

PayloadCopy copy_app_payload(FILE *source, FILE *archive) {
    uint8_t record[HEADER_RECORD_LEN] = {};
    PayloadCopy copy = {PAYLOAD_NO_SECTION, 0, 0};
    int found = parse_image(source, record);
    SectionHeader h = read_header_record(record);
    copy.magic = h.magic;
    if (!found) return copy;

    copy.type = section_type(h.magic);
    copy.result = PAYLOAD_BAD_CRC;
    Geometry g = section_geometry(h);
    if (!g.valid) return copy;

    // The section is checked and written from the slot file's own pages, so a 200 MB image needs no 200 MB
    // of memory beside the archive it fills. No upper bound on the size is set by the format: a section cut
    // short by the end of the file fails here like a bad checksum, before any of it is read, and so does one
    // whose copy cannot be had where the file cannot be mapped; both keep the fallback to the other slot.
    off_t start = ftello(source);
    FileSection section;
    if (start < 0 || !read_file_section(source, start, g.size, section)) return copy;
    if (section.present != g.size) return copy;
    if (CheckCrc(section.data + 4, g.size - 4, h.crc) != 0 || !file_section_intact(section)) return copy;

    // The launch goes ahead as it would; the message tells a full /tmp from a broken archive.
    if (!write_file_bytes(archive, section.data + g.header_len, h.len) || !file_section_intact(section))
        fprintf(stderr, "Failed to write application archive.\n");
    copy.result = PAYLOAD_WRITTEN;
    return copy;
}

int extract_image(int slot) {
    File source;
    if (slot == 1 || slot == 2) {
        source = open_slot(slot);
    } else if (slot == 3) {
        source.reset(fopen(USB_OS_IMAGE_PATH, "rb"));
        if (!source) {
            fprintf(stderr, "Failed to open application image from USB.\n");
            return 0;
        }
        // Every USB image that gets this far is listed before its content is examined, so a corrupt one is
        // asked about the next time the same stick is booted.
        if (!usb_is_image_rejected(USB_OS_IMAGE_PATH)) {
            usb_add_image_to_reject_list(USB_OS_IMAGE_PATH);
        } else {
            if (!yesno_question("USB image is in rejected list.\nWould you still like to load it? "))
                return 0;
            puts("Continuing to load USB image...");
        }
    } else {
        return 0;
    }

    File archive(fopen(APP_ARCHIVE_PATH, "wb"));
    if (!archive) {
        fprintf(stderr, "Failed to open application image output file.\n");
        end_without_rescue();
    }

    PayloadCopy copy = copy_app_payload(source.get(), archive.get());
    source.reset();
    archive.reset();

    switch (copy.result) {
    case PAYLOAD_WRITTEN:
        api_set_booted_image(slot & 0xFF);
        if (gdb_enable && !gdbserver_enable) extract_gdb(slot);
        launch_image(copy.type == MAGIC_DIAGS);
    case PAYLOAD_NO_SECTION:
        if (slot == 3) {
            fprintf(stderr, "Error: USB image corrupted or belongs to another switch type.\n");
            return 0;
        }
        if (!tried_alt_image) {
            fprintf(stderr, "Image has invalid header 0x%x. (0x%x)\n", copy.magic, MAGIC_DIAGS);
            fprintf(stderr, "Image%d has invalid header... trying Image%d.\n", slot, other_slot(slot));
            return 0;
        }
        fprintf(stderr, "No valid application image found. Trying rescue image\n");
        end_with_rescue();
    case PAYLOAD_BAD_CRC:
        break;
    }

    if (slot == 3) {
        fprintf(stderr, "USB image CRC failed.");
        return 0;
    }
    if (!tried_alt_image) {
        fprintf(stderr, "Image%d CRC failed, trying Image%d now.\n", slot, other_slot(slot));
        return 0;
    }
    fprintf(stderr, "Both image1 and image2 failed.\n");
    end_without_rescue();
}
