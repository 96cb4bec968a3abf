// Rejected USB images and the timed question. Not built yet: nothing is listed and every question is no.
#include "usb/reject.h"

int get_md5string(const char *, char *) { return 0; }

void usb_add_image_to_reject_list(const char *) {}

int usb_is_image_rejected(const char *) { return 0; }

int yesno_question(const char *) { return 0; }
