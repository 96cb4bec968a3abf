// Booting the image kept at the start of the rescue partition: a diagnostics image directly, a recovery
// image once or after installing it into an application slot.
#include "boot/rescue_image.h"

#include <cstdio>
#include <utility>

#include "boot/extract.h"
#include "boot/launch.h"
#include "boot/sequence.h"
#include "console/line_editor.h"
#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/file.h"
#include "platform/file_write.h"
#include "platform/flash.h"
#include "platform/i2c.h"
#include "platform/section_buffer.h"

namespace {

constexpr uint8_t BOOTED_RESCUE_PARTITION = 4;

// Copies the whole section into "/tmp/image" and from there into the slot file. A scratch file that could
// not be written whole is not copied over a slot: the board restarts with its slots as they were.
void install_recovery_image(const uint8_t *section, uint32_t size, char slot) {
    printf("\nInstalling recovery image as image%c...\n", slot);
    fflush(stdout);
    File image(fopen(DOWNLOAD_PATH, "w"));
    if (!image) {
        fprintf(stderr, "Failed to open image file.\n");
        board_reset();
    }
    bool written = write_file_bytes(image.get(), section, size);
    if (fclose(image.release()) != 0) written = false;
    if (!written) {
        fprintf(stderr, "Failed to open image file.\n");
        board_reset();
    }

    run_command("mkdir /user/images &> /dev/null");
    char command[64];
    snprintf(command, sizeof command, "cp /tmp/image /user/images/image%c\n", slot);
    run_command(command);

    int number = slot - '0';
    printf("Setting boot image to %d\n", number);
    fflush(stdout);
    api_set_image(number);
    api_set_booted_image(number);
}

}  // namespace

RescueSection read_rescue_section() {
    RescueSection rescue = {RESCUE_NOT_FOUND, 0, {}, {}, {}};
    uint8_t record[HEADER_RECORD_LEN];
    if (api_flash_read(record, rescue_fd, 0, HEADER_RECORD_LEN) != 0) return rescue;
    rescue.header = read_header_record(record);
    rescue.type = section_type(rescue.header.magic);
    if (rescue.type != MAGIC_APP && rescue.type != MAGIC_DIAGS) return rescue;

    // A size that is no section, one that claims more than the partition holds, memory that cannot be had
    // for it, or a read that fails all count as a section that does not check out. The size is measured
    // against the partition before any memory is taken, so a damaged len word (up to 4 GiB) costs nothing;
    // a partition whose size cannot be learned holds no section that can be shown to fit.
    rescue.result = RESCUE_BAD_CRC;
    rescue.geometry = section_geometry(rescue.header);
    if (!rescue.geometry.valid) return rescue;
    uint32_t partition_size = 0;
    if (!mtd_get_size(rescue_fd, &partition_size) || rescue.geometry.size > partition_size) return rescue;
    SectionBuffer section(rescue.geometry.size);
    if (!section.data || api_flash_read(section.data, rescue_fd, 0, rescue.geometry.size) != 0 ||
        CheckCrc(section.data + 4, rescue.geometry.size - 4, rescue.header.crc) != 0)
        return rescue;
    rescue.result = RESCUE_IMAGE;
    rescue.data = std::move(section);
    return rescue;
}

int extract_image_from_flash() {
    File archive(fopen(APP_ARCHIVE_PATH, "w"));
    if (!archive) {
        fprintf(stderr, "Failed to open DedED tarfile.\n");
        board_reset();
    }

    RescueSection rescue = read_rescue_section();
    if (rescue.result == RESCUE_NOT_FOUND) {
        fprintf(stderr, "Image not found... \n");
        return 0;
    }
    if (rescue.result == RESCUE_BAD_CRC) {
        fprintf(stderr, "Image CRC failed. Quitting\n");
        return 0;
    }
    uint32_t type = rescue.type;
    SectionHeader header = rescue.header;
    Geometry geometry = rescue.geometry;
    SectionBuffer section = std::move(rescue.data);

    // The launch goes ahead as it would; the message tells a full /tmp from a broken archive.
    if (!write_file_bytes(archive.get(), section.data + geometry.header_len, header.len))
        fprintf(stderr, "Failed to write application archive.\n");
    archive.reset();

    if (type == MAGIC_DIAGS) {
        puts("Launching diagnostics image");
        fflush(stdout);
        api_set_booted_image(BOOTED_RESCUE_PARTITION);
        section.release();
        launch_image(1);
    }

    printf("Install recovery image as image 1 or 2 (hit return to just boot image): ");
    fflush(stdout);
    char answer[8];
    if (!read_console_line(answer, sizeof answer)) {
        section.release();
        launch_image(0);
    }
    if (answer[0] == '1' || answer[0] == '2') {
        install_recovery_image(section.data, geometry.size, answer[0]);
    } else {
        puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        fflush(stdout);
        api_set_booted_image(BOOTED_RESCUE_PARTITION);
    }
    section.release();
    launch_image(0);
}
