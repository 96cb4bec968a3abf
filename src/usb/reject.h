// USB images tried before, by MD5 digest, and the timed yes/no question.
#pragma once

int get_md5string(const char *path, char *digest);
void usb_add_image_to_reject_list(const char *path);
int usb_is_image_rejected(const char *path);
int yesno_question(const char *prompt);
