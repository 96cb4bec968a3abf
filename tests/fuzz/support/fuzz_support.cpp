// The guards of the fuzz targets. The command runner (tests/unit/support/board_stubs.cpp) aborts on any
// command, and the link options of tests/fuzz/CMakeLists.txt route the board program's calls of
// launch_image, board_reset, execv and its file-system entry points through the checks below: a target that
// reaches the launch, a reset, or one of the board's fixed paths on this machine crashes at once.
#include "support/fuzz_support.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board_paths.h"
#include "platform/flash.h"
#include "support/board_stubs.h"
#include "support/fake_devices.h"

namespace {

std::string scratch;

int remove_entry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

void remove_scratch() {
    if (!scratch.empty()) nftw(scratch.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

bool starts_with(const char *path, const char *prefix) { return strncmp(path, prefix, strlen(prefix)) == 0; }

// The places the board program uses on its own board; none of them may be touched on this machine.
void check_path(const char *call, const char *path) {
    if (!path || path[0] != '/') return;
    if (!scratch.empty() && starts_with(path, scratch.c_str())) return;
    if (strcmp(path, "/dev/null") == 0) return;
    // libFuzzer's own corpus and artifact files go through the same fopen: /tmp as a whole stays open to
    // them, the board's names in it do not.
    static const char *const board_places[] = {
        "/user",           "/mnt",       "/dev",     "/bin",      "/sbin",    "/usr/bin",
        "/tmp/coraximage", "/tmp/image", "/tmp/gdb", "/tmp/home", "/tmp/usb", "/tmp/img_md5string",
        "/tmp/mpdiag",
    };
    for (const char *place : board_places) {
        if (starts_with(path, place)) {
            dprintf(STDERR_FILENO, "fuzz target reached the board path %s through %s\n", path, call);
            abort();
        }
    }
}

}  // namespace

[[noreturn]] void fuzz_fail(const char *what) {
    dprintf(STDERR_FILENO, "fuzz property failed: %s\n", what);
    abort();
}

File file_from_bytes(const uint8_t *data, size_t size) {
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) fuzz_fail("memfd_create");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fuzz_fail("write to memfd");
        done += size_t(n);
    }
    lseek(fd, 0, SEEK_SET);
    FILE *f = fdopen(fd, "rb");
    if (!f) fuzz_fail("fdopen");
    return File(f);
}

std::string file_contents(FILE *file) {
    std::string out;
    fflush(file);
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) out.append(chunk, n);
    return out;
}

const char *scratch_dir() {
    if (scratch.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fenix-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0])) fuzz_fail("mkdtemp");
        scratch = pattern;
        atexit(remove_scratch);
    }
    return scratch.c_str();
}

// The board has far less memory than this machine: an allocation above 64 MiB fails (nothrow new returns
// nullptr) as it would there, instead of costing this machine gigabytes for every header that claims them.
extern "C" const char *__asan_default_options() {
    return "max_allocation_size_mb=64:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    stub_command_action = [](const std::vector<std::string> &argv) -> int {
        dprintf(STDERR_FILENO, "fuzz target reached the command runner:");
        for (const auto &a : argv) dprintf(STDERR_FILENO, " %s", a.c_str());
        dprintf(STDERR_FILENO, "\n");
        abort();
    };
    scratch_dir();
    // Each partition holds at least what the installer's limit lets into it; the kernel partition's
    // geometry is the flash's, as on the board.
    constexpr uint32_t ERASE_SIZE = 0x10000;
    fake_mtd_add(MTD_UBOOT_PATH, 0x80000, ERASE_SIZE);
    fake_mtd_add(MTD_UBOOT_ENV_PATH, 0x40000, ERASE_SIZE);
    fake_mtd_add(MTD_DEVICE_TREE_PATH, 0x40000, ERASE_SIZE);
    fake_mtd_add(MTD_KERNEL_PATH, 0x800000, ERASE_SIZE);
    fake_mtd_add(MTD_RFS_PATH, 0xA00000, ERASE_SIZE);
    fake_mtd_add(MTD_RESCUE_PATH, 0xA00000, ERASE_SIZE);
    if (api_flash_init() != 0) fuzz_fail("the in-memory flash does not open");
    return 0;
}

extern "C" {

FILE *__real_fopen(const char *path, const char *mode);
FILE *__wrap_fopen(const char *path, const char *mode) {
    check_path("fopen", path);
    return __real_fopen(path, mode);
}

int __real_open(const char *path, int flags, ...);
int __wrap_open(const char *path, int flags, ...) {
    check_path("open", path);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    return __real_open(path, flags, mode);
}

int __real_stat(const char *path, struct stat *st);
int __wrap_stat(const char *path, struct stat *st) {
    check_path("stat", path);
    return __real_stat(path, st);
}

int __real_mkdir(const char *path, mode_t mode);
int __wrap_mkdir(const char *path, mode_t mode) {
    check_path("mkdir", path);
    return __real_mkdir(path, mode);
}

int __real_rename(const char *from, const char *to);
int __wrap_rename(const char *from, const char *to) {
    check_path("rename", from);
    check_path("rename", to);
    return __real_rename(from, to);
}

int __real_unlink(const char *path);
int __wrap_unlink(const char *path) {
    check_path("unlink", path);
    return __real_unlink(path);
}

int __wrap_execv(const char *path, char *const[]) {
    dprintf(STDERR_FILENO, "fuzz target reached execv %s\n", path);
    abort();
}

// launch_image(uint8_t) and board_reset(), by their C++ symbol names.
[[noreturn]] void __wrap__Z12launch_imageh(uint8_t diagnostics) {
    dprintf(STDERR_FILENO, "fuzz target reached launch_image(%d)\n", diagnostics);
    abort();
}

[[noreturn]] void __wrap__Z11board_resetv() {
    dprintf(STDERR_FILENO, "fuzz target reached board_reset\n");
    abort();
}

}  // extern "C"
