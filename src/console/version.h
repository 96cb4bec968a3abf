// The list of installed image versions.
#pragma once

int run_image_display();
