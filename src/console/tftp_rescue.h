// Rescue download by TFTP, then installation.
#pragma once

int run_tftp_rescue();
