// flash_eraseall DEVICE: erases a whole MTD partition one erase block at a time (MEMGETINFO, then
// MEMERASE), as mtd-utils does. busybox's applet refuses anything that is not a character device, and the
// simulator's flash partitions are files of its device emulator.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
// <sys/ioctl.h> first: the MTD header uses its request macros.
#include <mtd/mtd-user.h>

int main(int argc, char **argv) {
    int quiet = 0;
    const char *device = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-q") == 0 || strcmp(argv[i], "--quiet") == 0)
            quiet = 1;
        else if (argv[i][0] != '-' && !device)
            device = argv[i];
        else {
            device = NULL;
            break;
        }
    }
    if (!device) {
        fprintf(stderr, "Usage: flash_eraseall [-q] MTD_DEVICE\n");
        return 1;
    }

    int fd = open(device, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "flash_eraseall: %s: %s\n", device, strerror(errno));
        return 1;
    }
    struct mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        fprintf(stderr, "flash_eraseall: %s: unable to get MTD device info: %s\n", device, strerror(errno));
        close(fd);
        return 1;
    }
    if (info.erasesize == 0 || info.size % info.erasesize != 0) {
        fprintf(stderr, "flash_eraseall: %s: size %u is not a whole number of %u-byte erase blocks\n", device,
                info.size, info.erasesize);
        close(fd);
        return 1;
    }

    int status = 0;
    unsigned shown = 101;
    for (uint32_t start = 0; start < info.size; start += info.erasesize) {
        struct erase_info_user erase = {start, info.erasesize};
        unsigned percent = (unsigned)((uint64_t)(start + info.erasesize) * 100 / info.size);
        if (!quiet && percent != shown) {
            printf("\rErasing %u Kibyte @ %x -- %2u %% complete.", info.erasesize / 1024, start, percent);
            fflush(stdout);
            shown = percent;
        }
        if (ioctl(fd, MEMERASE, &erase) != 0) {
            if (!quiet) printf("\n");
            fprintf(stderr, "flash_eraseall: %s: MTD Erase failure at 0x%x: %s\n", device, start,
                    strerror(errno));
            status = 1;
        }
    }
    if (!quiet) printf("\n");
    close(fd);
    return status;
}
