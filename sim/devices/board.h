// The board directory as the emulator sees it: the geometry in BOARD/board.json and the faults asked for
// on the command line.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The flash partitions of the board, in the order the emulator lists them (file mtd-<name>).
extern const char *const kPartitionNames[7];
constexpr uint32_t kEepromSize = 4096;

struct PartitionConfig {
    std::string name;
    uint64_t size = 0;
};

struct BoardConfig {
    uint32_t erase_size = 0;
    std::vector<PartitionConfig> partitions;  // in kPartitionNames order
};

// Reads BOARD/board.json; false with a message in error when it is missing or malformed.
bool load_board_config(const std::string &board_dir, BoardConfig &config, std::string &error);

// PART:OP:N: the Nth request of that kind on PART (counted from 1) fails with EIO.
struct FlashFault {
    std::string part;
    std::string op;  // read, write, erase or getinfo
    unsigned long n = 0;
};

// cut:user:FILE:BYTES: the power fails once BYTES bytes have been written to FILE (a path under /user).
// cut:user:FILE:fsync and cut:user:FILE:rename: it fails at an fsync of FILE (a file or a directory), or at
// a rename of FILE to any name.
struct UserCut {
    enum class At { bytes, fsync, rename };
    std::string file;  // relative to /user: images/image1
    At at = At::bytes;
    uint64_t bytes = 0;
};

struct Faults {
    std::vector<FlashFault> flash;
    std::set<std::pair<int, unsigned long>> i2c_nak;  // i2c-B:transfer:N: {B, N}
    unsigned long cut_flash = 0;                      // cut:flash:N (0: none)
    std::vector<UserCut> cut_user;
    std::set<std::string> size0;   // PART:size0: MEMGETINFO reports size 0
    std::set<std::string> absent;  // absent:NAME: the file is not there
    bool eeprom_silent = false;    // eeprom:silent: the EEPROM never answers
};

// Adds one --fault SPEC to faults; false with a message in error when the fault text is malformed.
bool parse_fault(const std::string &spec, Faults &faults, std::string &error);
