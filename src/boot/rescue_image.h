// Booting the diagnostics or recovery image kept in the rescue partition.
#pragma once

int extract_image_from_flash();
