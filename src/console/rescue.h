// The rescue menu and the filesystem wipe with the diagnostics boot.
#pragma once

int run_rescue_mode();
int run_standalone_diags();
