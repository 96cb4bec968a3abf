// reject-probe STEP PATH [STEP PATH]...: calls of the board program's rejected-image list inside the board,
// one a step, each printing its result on a line of its own:
//   digest PATH   get_md5string        -> "digest 1 <digest>" or "digest 0"
//   add PATH      usb_add_image_to_reject_list -> "added"
//   listed PATH   usb_is_image_rejected -> "listed 1" or "listed 0"
//   ask PROMPT    yesno_question        -> "answer 1" or "answer 0"
//   no-shell -    covers /bin/sh with /dev/null for the steps after it, so no command can be run
#include <cstdio>
#include <cstring>
#include <sys/mount.h>

#include "usb/reject.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "usage: reject-probe digest|add|listed|ask|no-shell ARG [...]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *step = argv[i];
        const char *arg = argv[i + 1];
        if (strcmp(step, "digest") == 0) {
            char digest[33] = "";
            int got = get_md5string(arg, digest);
            printf(got ? "digest %d %s\n" : "digest %d\n", got, digest);
        } else if (strcmp(step, "add") == 0) {
            usb_add_image_to_reject_list(arg);
            puts("added");
        } else if (strcmp(step, "listed") == 0) {
            printf("listed %d\n", usb_is_image_rejected(arg));
        } else if (strcmp(step, "ask") == 0) {
            int answer = yesno_question(arg);
            printf("answer %d\n", answer);
        } else if (strcmp(step, "no-shell") == 0) {
            if (mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
                perror("bind /dev/null on /bin/sh");
                return 2;
            }
        } else {
            fprintf(stderr, "reject-probe: unknown step %s\n", step);
            return 2;
        }
    }
    return 0;
}
