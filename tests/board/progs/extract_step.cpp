// extract-step SLOT_FILE ARCHIVE: the slot extraction alone, from opening the slot file to closing the
// archive, as extract_image does it, without the launch. Prints the outcome, the time taken, the peak
// memory of the process and its anonymous memory when main starts (the base the benchmark measures the
// extraction's own memory from); used by bench/extract_bench.sh.
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

#include "boot/extract.h"

namespace {

// RssAnon of this process now, from /proc/self/status; -1 where it cannot be read.
long anon_kib() {
    long kib = -1;
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status)) sscanf(line, "RssAnon: %ld kB", &kib);
        fclose(status);
    }
    return kib;
}

}  // namespace

int main(int argc, char **argv) {
    long start_anon = anon_kib();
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
    printf("start_anon_kib %ld\n", start_anon);
    return copy.result == PAYLOAD_WRITTEN && closed == 0 ? 0 : 1;
}
