// Booting the diagnostics or recovery image kept in the rescue partition.
#pragma once
#include <cstdint>

#include "image/section.h"
#include "platform/section_buffer.h"

int extract_image_from_flash();

enum RescueRead {
    RESCUE_IMAGE,      // an application or diagnostics section whose CRC holds
    RESCUE_NOT_FOUND,  // no section of those types at offset 0, or its header record could not be read
    RESCUE_BAD_CRC,    // also one larger than the partition, one that could not be read or held in memory,
                       // or a nonsense size
};

struct RescueSection {
    RescueRead result;
    uint32_t type;
    SectionHeader header;
    Geometry geometry;
    SectionBuffer data;  // the whole section, for RESCUE_IMAGE
};

// Reads the section at the start of the rescue partition whole and checks its CRC; prints nothing.
RescueSection read_rescue_section();
