// The local debugger, carried compressed as the first payload of the other slot.
#pragma once

int extract_gdb(int booted_slot);
