// Booting the image kept at the start of the rescue partition: a diagnostics image directly, a recovery
// image once or after installing it into an application slot.
#include "boot/rescue_image.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "boot/extract.h"
#include "boot/launch.h"
#include "boot/sequence.h"
#include "console/line_editor.h"
#include "image/section.h"
#include "platform/command.h"
#include "platform/flash.h"
#include "platform/i2c.h"
#include "platform/file.h"

namespace {

constexpr uint8_t BOOTED_RESCUE_PARTITION = 4;

// Copies the whole section into "/tmp/image" and from there into the slot file. A scratch file that could
// not be written whole is not copied over a slot: the board restarts with its slots as they were.
void install_recovery_image(const uint8_t *section, uint32_t size, char slot) {
    printf("\nInstalling recovery image as image%c...\n", slot);
    fflush(stdout);
    File image(fopen("/tmp/image", "w"));
    if (!image) {
        fprintf(stderr, "Failed to open image file.\n");
        board_reset();
    }
    bool written = fwrite(section, 1, size, image.get()) == size;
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
    RescueSection rescue = {RESCUE_NOT_FOUND, 0, {}, {}, nullptr};
    uint8_t record[HEADER_RECORD_LEN];
    if (api_flash_read(record, rescue_fd, 0, HEADER_RECORD_LEN) != 0) return rescue;
    rescue.header = read_header_record(record);
    rescue.type = section_type(rescue.header.magic);
    if (rescue.type != MAGIC_APP && rescue.type != MAGIC_DIAGS) return rescue;

    // A size that is no section, memory that cannot be had for it, or a partition that ends first all
    // count as a section that does not check out.
    rescue.result = RESCUE_BAD_CRC;
    rescue.geometry = section_geometry(rescue.header);
    if (!rescue.geometry.valid) return rescue;
    std::unique_ptr<uint8_t[]> section(new (std::nothrow) uint8_t[rescue.geometry.size]);
    if (!section || api_flash_read(section.get(), rescue_fd, 0, rescue.geometry.size) != 0 ||
        CheckCrc(section.get() + 4, rescue.geometry.size - 4, rescue.header.crc) != 0)
        return rescue;
    rescue.result = RESCUE_IMAGE;
    rescue.data = std::move(section);
    return rescue;
}

int extract_image_from_flash() {
    File archive(fopen("/tmp/coraximage.tar.gz", "w"));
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
    Geometry geometry = rescue.geometry;
    std::unique_ptr<uint8_t[]> section = std::move(rescue.data);

    fwrite(section.get() + geometry.header_len, 1, rescue.header.len, archive.get());
    archive.reset();

    if (type == MAGIC_DIAGS) {
        puts("Launching diagnostics image");
        fflush(stdout);
        api_set_booted_image(BOOTED_RESCUE_PARTITION);
        section.reset();
        launch_image(1);
    }

    printf("Install recovery image as image 1 or 2 (hit return to just boot image): ");
    fflush(stdout);
    char answer[8];
    if (!read_console_line(answer, sizeof answer)) {
        section.reset();
        launch_image(0);
    }
    if (answer[0] == '1' || answer[0] == '2') {
        install_recovery_image(section.get(), geometry.size, answer[0]);
    } else {
        puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        fflush(stdout);
        api_set_booted_image(BOOTED_RESCUE_PARTITION);
    }
    section.reset();
    launch_image(0);
}
