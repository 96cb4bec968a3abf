// extract-step SLOT_FILE ARCHIVE: the slot extraction alone, from opening the slot file to closing the
// archive, as extract_image does it, without the launch. Prints the outcome, the time taken and the peak
// memory of the process; used by bench/extract_bench.sh.
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

#include "boot/extract.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: extract-step SLOT_FILE ARCHIVE\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    FILE *source = fopen(argv[1], "rb");
    if (!source) {
        perror(argv[1]);
        return 1;
    }
    FILE *archive = fopen(argv[2], "wb");
    if (!archive) {
        perror(argv[2]);
        fclose(source);
        return 1;
    }
    PayloadCopy copy = copy_app_payload(source, archive);
    fclose(source);
    int closed = fclose(archive);
    auto end = std::chrono::steady_clock::now();

    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const char *names[] = {"written", "no-section", "bad-crc"};
    printf("result %s\n", names[copy.result]);
    printf("seconds %.6f\n", std::chrono::duration<double>(end - start).count());
    printf("peak_kib %ld\n", usage.ru_maxrss);
    return copy.result == PAYLOAD_WRITTEN && closed == 0 ? 0 : 1;
}
