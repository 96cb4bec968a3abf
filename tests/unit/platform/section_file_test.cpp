// The section reader: a file's own pages where it can be mapped, a copy where it cannot, with the same bytes
// either way; never a byte past the end of the file, and a page lost under a mapping reads as zeros.
#include "platform/section_file.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file.h"
#include "support/section_mapping.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + i / 4096);
    return b;
}

File file_with(const Bytes &content) {
    File f(tmpfile());
    if (!content.empty()) {
        EXPECT_EQ(fwrite(content.data(), 1, content.size(), f.get()), content.size());
    }
    fflush(f.get());
    rewind(f.get());
    return f;
}

enum class Source { file, char_device, pipe };

struct ReaderCase {
    const char *name;
    Source source;
    size_t file_size;  // bytes of the file (Source::file)
    off_t offset;
    uint32_t size;
    uint32_t present;  // bytes at hand afterwards
    bool mapped;       // with mappings allowed
};

constexpr uint32_t PAGE = 4096;

const ReaderCase reader_cases[] = {
    {"whole file, three pages and a bit", Source::file, 3 * PAGE + 100, 0, 3 * PAGE + 100, 3 * PAGE + 100,
     true},
    {"section starting inside a page", Source::file, 20000, 4100, 9000, 9000, true},
    {"section at the end of a bundle", Source::file, 20000, 12345, 20000 - 12345, 20000 - 12345, true},
    {"file shorter than the header claims", Source::file, 20000, 12345, 100000, 20000 - 12345, true},
    {"4 GiB claimed", Source::file, 5000, 100, 0xFFFFFFFFu, 4900, true},
    {"empty file", Source::file, 0, 0, 5000, 0, true},
    {"offset past the end of the file", Source::file, 100, 200, 10, 0, true},
    // A character device has no size to go by: the copy is as large as the section, read as today.
    {"character device", Source::char_device, 0, 0, 70000, 70000, false},
    // A pipe cannot be positioned: nothing of it is read, as the installer always had it.
    {"pipe", Source::pipe, 0, 0, 1000, 0, false},
};

// The stream for a case and the bytes its section should hold (as far as they are present).
File open_case(const ReaderCase &c, Bytes &content, int pipe_fds[2]) {
    switch (c.source) {
    case Source::file:
        content = pattern(c.file_size);
        return file_with(content);
    case Source::char_device:
        content.assign(size_t(c.offset) + c.size, 0);
        return File(fopen("/dev/zero", "rb"));
    case Source::pipe:
        EXPECT_EQ(pipe(pipe_fds), 0);
        EXPECT_EQ(write(pipe_fds[1], "0123456789", 10), 10);
        close(pipe_fds[1]);
        return File(fdopen(pipe_fds[0], "rb"));
    }
    return File();
}

TEST(ReadFileSection, SameBytesMappedOrCopiedAndNeverPastTheEnd) {
    for (const ReaderCase &c : reader_cases) {
        for (bool allowed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (allowed ? ", mapped" : ", mapping refused"));
            SectionMapping mapping(allowed);
            Bytes content;
            int pipe_fds[2] = {-1, -1};
            File f = open_case(c, content, pipe_fds);
            ASSERT_TRUE(f);

            FileSection s;
            ASSERT_EQ(read_file_section(f.get(), c.offset, c.size, s), 1);
            EXPECT_EQ(s.size, c.size);
            EXPECT_EQ(s.present, c.present);
            EXPECT_EQ(s.mapped, allowed && c.mapped);
            if (c.present > 0) {
                ASSERT_NE(s.data, nullptr);
                EXPECT_EQ(0, memcmp(s.data, content.data() + c.offset, c.present));
            }
            EXPECT_TRUE(file_section_intact(s));
            s.release();
            EXPECT_EQ(s.data, nullptr);
            EXPECT_EQ(s.present, 0u);
        }
    }
}

// A mapping reads through the descriptor: the stream's position stays where the header record left it.
TEST(MapFileSection, LeavesTheStreamWhereItWas) {
    Bytes content = pattern(50000);
    File f = file_with(content);
    uint8_t record[20];
    ASSERT_EQ(fread(record, 1, sizeof record, f.get()), sizeof record);
    FileSection s;
    ASSERT_EQ(map_file_section(f.get(), 8192, 30000, s), 1);
    EXPECT_EQ(ftello(f.get()), 20);
    EXPECT_EQ(0, memcmp(s.data, content.data() + 8192, 30000));

    // A moved section owns its mapping: the old one is empty and gives nothing back twice.
    FileSection moved = std::move(s);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(0, memcmp(moved.data, content.data() + 8192, 30000));
}

TEST(MapFileSection, RefusedWhereTheFileCannotBeMapped) {
    File zero(fopen("/dev/zero", "rb"));
    ASSERT_TRUE(zero);
    FileSection s;
    EXPECT_EQ(map_file_section(zero.get(), 0, 4096, s), 0);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.present, 0u);

    File file = file_with(pattern(100));
    SectionMapping refused(false);
    EXPECT_EQ(map_file_section(file.get(), 0, 100, s), 0);
}

// The file shrinks under a live mapping (as a stick pulled out, or a flash read error, takes its pages
// away): the lost pages read as zeros instead of ending the program, and the section says it cannot be
// trusted. Pages still in the file keep their bytes.
TEST(MapFileSection, PagesLostUnderTheMappingReadAsZerosAndAreReported) {
    // qemu-user (7.2) delivers the bus error of a lost page again after the handler has put a page of zeros
    // in its place, for ever, where a kernel (on the board as on the desk) resumes the access.
    if (getenv("FENIX_UNDER_QEMU_USER")) GTEST_SKIP() << "qemu-user repeats the bus error of a lost page";
    Bytes content = pattern(4 * PAGE);
    File f = file_with(content);
    FileSection s;
    ASSERT_EQ(map_file_section(f.get(), 0, uint32_t(content.size()), s), 1);
    ASSERT_TRUE(s.mapped);
    EXPECT_TRUE(file_section_intact(s));
    ASSERT_EQ(ftruncate(fileno(f.get()), PAGE), 0);

    Bytes seen(s.data, s.data + s.present);
    EXPECT_FALSE(file_section_intact(s));
    EXPECT_EQ(0, memcmp(seen.data(), content.data(), PAGE));
    EXPECT_EQ(seen.size(), content.size());
    EXPECT_TRUE(std::all_of(seen.begin() + PAGE, seen.end(), [](uint8_t b) { return b == 0; }));

    // A section mapped afterwards starts out trusted.
    FileSection next;
    ASSERT_EQ(map_file_section(f.get(), 0, PAGE, next), 1);
    EXPECT_TRUE(file_section_intact(next));
}

// A bus error that is not a lost page of a section still ends the program, as it would without the reader.
TEST(MapFileSectionDeathTest, OtherBusErrorsStillEndTheProgram) {
    File f = file_with(pattern(PAGE));
    FileSection s;
    ASSERT_EQ(map_file_section(f.get(), 0, PAGE, s), 1);
    EXPECT_EXIT(raise(SIGBUS), testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
