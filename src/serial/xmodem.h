// The in-process XMODEM-1K receiver: one file over the serial line, CRC-16 blocks of 128 and 1024 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

enum : unsigned char {
    XMODEM_SOH = 0x01,  // header of a 128-byte block
    XMODEM_STX = 0x02,  // header of a 1024-byte block
    XMODEM_EOT = 0x04,
    XMODEM_ACK = 0x06,
    XMODEM_NAK = 0x15,
    XMODEM_CAN = 0x18,
    XMODEM_CRC_REQUEST = 0x43,  // 'C': start, or start again, in CRC mode
};

// Error bits of one receive step.
enum : uint32_t {
    XMODEM_ERR_AFTER_EOT = 0x001,   // after a first EOT, a byte that is neither EOT nor a header
    XMODEM_ERR_NO_HEADER = 0x002,   // no acceptable header within the header time-out
    XMODEM_ERR_LONE_CAN = 0x004,    // a CAN not followed by a second CAN within 3 seconds
    XMODEM_ERR_CRC = 0x008,         // the block's CRC differs (or a CRC byte did not arrive)
    XMODEM_ERR_NO_DATA = 0x010,     // not a single data byte of the block arrived
    XMODEM_ERR_BLOCK_ZERO = 0x020,  // block 0 before any data
    XMODEM_ERR_SEQUENCE = 0x040,    // neither the next nor the last good block: fatal
    XMODEM_ERR_COMPLEMENT = 0x080,  // number and complement do not add up to 255 (or did not arrive)
    XMODEM_ERR_EARLY_ACK = 0x100,   // an ACK as header before any data
};

// CRC-16/XMODEM lookup table: entry i is the CRC of the single byte i (polynomial 0x1021, not reflected).
extern const uint16_t crctab[256];

// The CRC-16/XMODEM of crc so far updated with size bytes of data (start with 0).
uint16_t xmodem_crc_update(uint16_t crc, const unsigned char *data, size_t size);

// 1 with the byte in ch, or -1 when none arrived within seconds whole seconds (ch unchanged).
int getByte(unsigned seconds, unsigned char &ch, int fd);

// One byte out; the write's outcome.
int putByte(unsigned char ch, int fd);

// Reads and drops whatever is pending.
void flushRX(int fd);

// The data bytes of one block into buf (at most size), ended by a second without a byte; their CRC-16 in
// crc. Returns the number of bytes read.
int readData(unsigned char *buf, int size, uint16_t &crc, int fd);

// Receives one file into path. The byte total of a completed transfer, 0 after a cancelled one, -1 when the
// file or the serial line cannot be opened.
int Xmodem1K(const char *path);
