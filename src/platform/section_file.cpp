// Sections read through the page cache: a read-only mapping of the file with a sequential hint, or a copy
// where the file cannot be mapped.
#include "platform/section_file.h"

#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

bool map_section_files = true;

namespace {

// The mappings that are live, so that the SIGBUS handler can tell a lost page of a section from a fault of
// anything else. A boot or an install holds one section at a time; a few more slots cost nothing.
struct LiveRange {
    uintptr_t begin, end;
};
constexpr int MAX_LIVE = 4;
LiveRange live[MAX_LIVE];
volatile sig_atomic_t pages_lost = 0;
size_t page_size = 0;
bool handler_installed = false;

// A page of a live mapping that the file cannot deliver is replaced by a page of zeros and counted, and the
// access goes on; any other SIGBUS ends the program as it would without this handler.
void on_bus_error(int signal_number, siginfo_t *info, void *) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    // A fault names its address; a SIGBUS sent by kill or raise (si_code 0 or below) names none.
    for (const LiveRange &range : live) {
        if (info->si_code <= 0) break;
        if (address < range.begin || address >= range.end) continue;
        void *page = reinterpret_cast<void *>(address - address % page_size);
        if (mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            pages_lost = pages_lost + 1;
            return;
        }
        break;
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

bool watch(void *base, size_t length) {
    if (!handler_installed) {
        struct sigaction action = {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, nullptr) != 0) return false;
        handler_installed = true;
    }
    for (LiveRange &range : live) {
        if (range.begin == range.end) {
            range.begin = reinterpret_cast<uintptr_t>(base);
            range.end = range.begin + length;
            return true;
        }
    }
    return false;
}

void unwatch(void *base) {
    for (LiveRange &range : live)
        if (range.begin == reinterpret_cast<uintptr_t>(base)) range = LiveRange{0, 0};
}

// How many of the size bytes from offset the file holds; size itself when its length is not known.
uint32_t bytes_held(int fd, off_t offset, uint32_t size) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return size;
    if (offset >= st.st_size) return 0;
    uint64_t left = uint64_t(st.st_size - offset);
    return left < size ? uint32_t(left) : size;
}

}  // namespace

FileSection::~FileSection() { release(); }

FileSection::FileSection(FileSection &&other) noexcept
    : data(other.data),
      size(other.size),
      present(other.present),
      mapped(other.mapped),
      map_base(other.map_base),
      map_length(other.map_length),
      pages_lost_before(other.pages_lost_before),
      copy(std::move(other.copy)) {
    other.data = nullptr;
    other.present = 0;
    other.mapped = false;
    other.map_base = nullptr;
    other.map_length = 0;
}

FileSection &FileSection::operator=(FileSection &&other) noexcept {
    if (this != &other) {
        release();
        data = other.data;
        size = other.size;
        present = other.present;
        mapped = other.mapped;
        map_base = other.map_base;
        map_length = other.map_length;
        pages_lost_before = other.pages_lost_before;
        copy = std::move(other.copy);
        other.data = nullptr;
        other.present = 0;
        other.mapped = false;
        other.map_base = nullptr;
        other.map_length = 0;
    }
    return *this;
}

void FileSection::release() {
    if (map_base) {
        unwatch(map_base);
        munmap(map_base, map_length);
    }
    map_base = nullptr;
    map_length = 0;
    copy.release();
    data = nullptr;
    present = 0;
    mapped = false;
}

int map_file_section(FILE *file, off_t offset, uint32_t size, FileSection &section) {
    section.release();
    section.size = size;
    int fd = fileno(file);
    struct stat st;
    if (!map_section_files || offset < 0 || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    uint32_t held = bytes_held(fd, offset, size);
    if (held == 0) {
        section.mapped = true;
        return 1;
    }

    if (page_size == 0) page_size = size_t(sysconf(_SC_PAGESIZE));
    // A mapping starts on a page boundary: the section's first page is mapped from its beginning.
    off_t start = offset - offset % off_t(page_size);
    size_t lead = size_t(offset - start);
    if (held > SIZE_MAX - lead) return 0;
    size_t length = lead + held;
    // A private read-only mapping shows the page cache as a shared one does, and more file systems offer
    // it: jffs2 maps files read-only and privately only, FUSE files opened for direct I/O privately only.
    void *base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, start);
    if (base == MAP_FAILED) return 0;
    if (!watch(base, length)) {
        munmap(base, length);
        return 0;
    }
    // Only a hint: the kernel reads ahead further and may drop the pages behind the checksum sooner.
    madvise(base, length, MADV_SEQUENTIAL);
    section.map_base = base;
    section.map_length = length;
    section.pages_lost_before = pages_lost;
    section.data = static_cast<const uint8_t *>(base) + lead;
    section.present = held;
    section.mapped = true;
    return 1;
}

int read_file_section(FILE *file, off_t offset, uint32_t size, FileSection &section) {
    if (map_file_section(file, offset, size, section)) return 1;
    // The copy holds only what the file has left of the section: a damaged length field makes a section
    // cut short, not a buffer too large to obtain.
    uint32_t wanted = bytes_held(fileno(file), offset, size);
    if (wanted == 0) return 1;
    section.copy = SectionBuffer(wanted);
    if (!section.copy.data) return 0;
    section.data = section.copy.data;
    if (fseeko(file, offset, SEEK_SET) != 0) return 1;
    section.present = uint32_t(fread(section.copy.data, 1, wanted, file));
    return 1;
}

bool file_section_intact(const FileSection &section) {
    return !section.map_base || pages_lost == section.pages_lost_before;
}
