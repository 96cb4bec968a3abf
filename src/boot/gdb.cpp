// The local debugger travels gzip-compressed as the first payload of the other slot's file; it is copied out
// to /tmp/gdb.gz and decompressed to /tmp/gdb, which the launch then runs the application under.
#include "boot/gdb.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/file.h"
#include "platform/file_write.h"
#include "platform/section_file.h"

int extract_gdb(int booted_slot) {
    int source_slot;
    if (booted_slot == 1)
        source_slot = 2;
    else if (booted_slot == 2)
        source_slot = 1;
    else
        return 0;

    printf("Extracting GDB from image slot %d\n", source_slot);
    File source(fopen(source_slot == 1 ? SLOT1_PATH : SLOT2_PATH, "rb"));
    if (!source) {
        if (source_slot == 1)
            fprintf(stderr, "Failed to open GDB image (from slot 1)\n");
        else
            fprintf(stderr, "Failed to open GDB image (from slot 2)\n");
        return 0;
    }
    File output(fopen(GDB_ARCHIVE_PATH, "wb"));
    if (!output) {
        fprintf(stderr, "Failed to open GDB output file.\n");
        return 0;
    }

    int copied = copy_gdb_payload(source.get(), output.get(), source_slot);
    source.reset();
    output.reset();
    if (!copied) return 0;

    puts("decompressing GDB....");
    run_command("gunzip /tmp/gdb.gz");
    run_command("chmod +x /tmp/gdb");
    return 1;
}

int copy_gdb_payload(FILE *source, FILE *output, int source_slot) {
    // A file shorter than one record reads as a record of zeros past its end: type 0, rejected below.
    uint8_t record[HEADER_RECORD_LEN] = {};
    size_t got = fread(record, 1, sizeof record, source);
    (void)got;
    SectionHeader h = read_header_record(record);
    Geometry g = section_geometry(h);
    if (!(h.magic & MAGIC_EXTENDED)) puts("V2 header found");
    uint32_t type = section_type(h.magic);
    if (type != MAGIC_APP && type != MAGIC_DIAGS) {
        fprintf(stderr, "Image has invalid header 0x%x\n", h.magic);
        return 0;
    }

    printf("Found GDB image %d of length = %u.\n", source_slot, h.len);
    // The copy stops at the end of the file: a payload cut short is left for gunzip to reject. It is written
    // from the file's own pages where the file can be mapped, else through a piece of memory at a time.
    FileSection payload;
    if (map_file_section(source, off_t(g.header_len), h.len, payload)) {
        // What did reach the file is left for gunzip to reject, as a payload cut short is.
        if (payload.present > 0 &&
            (!write_file_bytes(output, payload.data, payload.present) || !file_section_intact(payload)))
            fprintf(stderr, "Failed to write GDB output file.\n");
        return 1;
    }
    if (fseeko(source, off_t(g.header_len), SEEK_SET) == 0) {
        uint8_t chunk[65536];
        uint32_t left = h.len;
        while (left > 0) {
            size_t want = left < sizeof chunk ? left : sizeof chunk;
            size_t n = fread(chunk, 1, want, source);
            if (n == 0) break;
            // What did reach the file is left for gunzip to reject, as a payload cut short is.
            if (!write_file_bytes(output, chunk, n)) {
                fprintf(stderr, "Failed to write GDB output file.\n");
                break;
            }
            left -= uint32_t(n);
        }
    }
    return 1;
}
