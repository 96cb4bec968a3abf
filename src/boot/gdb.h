// The local debugger, carried compressed as the first payload of the other slot.
#pragma once
#include <cstdio>

int extract_gdb(int booted_slot);

// Reads the first section's header record from the source slot's file (at its beginning) and, for an
// application or diagnostics section, copies its payload to output, stopping at the end of the file. Prints
// what extract_gdb prints about the header; 1 when the payload was copied, 0 for a header of another type.
int copy_gdb_payload(FILE *source, FILE *output, int source_slot);
