// Finding, checking and unpacking the application section of a slot file (or of the USB stick's image).
#pragma once
#include <cstdint>
#include <cstdio>

int extract_image(int slot);
// 1 with the file at the first application or diagnostics section and header holding its first 20 bytes;
// 0 when the file ends first (header then holds the last complete record read, if any).
int parse_image(FILE *stream, uint8_t *header);
// 0 when the CRC-32 of the bytes equals crc, 1 otherwise.
int CheckCrc(const uint8_t *data, uint32_t length, uint32_t crc);

// What copying a source file's application payload into the archive came to.
enum PayloadResult {
    PAYLOAD_WRITTEN,  // the section checked out and its payload is in the archive
    PAYLOAD_NO_SECTION,
    PAYLOAD_BAD_CRC,  // also a section cut short, one whose memory could not be had, or a nonsense size
};

struct PayloadCopy {
    PayloadResult result;
    uint32_t type;   // type of the section found (PAYLOAD_WRITTEN, PAYLOAD_BAD_CRC)
    uint32_t magic;  // magic word of the last header record the scan read (0 when it read none)
};

// Steps from the scan to the payload write, for a source file at its beginning and an open archive: the
// whole section is read and its CRC checked before anything is written.
PayloadCopy copy_app_payload(FILE *source, FILE *archive);
