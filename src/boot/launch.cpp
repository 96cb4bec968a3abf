// The launch: unpack the archive in /tmp, check it is meant for this system, run its install script and
// environment file, and start the application in the mode the boot flags select. It never returns.
#include "boot/launch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/env.h"
#include "boot/extract.h"
#include "boot/sequence.h"
#include "console/rescue.h"
#include "console/uart.h"
#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/console_signals.h"
#include "platform/file.h"
#include "platform/i2c.h"
#include "platform/path.h"

char stringbuff[256];

namespace {

// Replaces the program with the executable, its path as its only argument, the environment inherited.
[[noreturn]] void replace_with(const char *path) {
    fflush(nullptr);
    char *const argv[] = {const_cast<char *>(path), nullptr};
    // The quit and stop keys are ignored by the boot only: the application gets them at their defaults.
    default_quit_and_stop_signals();
    execv(path, argv);
    ignore_quit_and_stop_signals();
    fprintf(stderr, "Failed to start Application OS.\n");
    board_reset();
}

}  // namespace

int load_env_setup(FILE *stream) {
    char name[512];
    char value[512];
    int count = 0;
    for (;;) {
        int got = fscanf(stream, "%511s %511s", name, value);
        if (got < 1) break;
        // The image's own settings: whatever it names is set; a name the environment refuses is skipped.
        setenv(name, got == 2 ? value : "", 1);
        count++;
        if (got == 1) break;
    }
    return count;
}

void launch_image(uint8_t diagnostics) {
    sleep(1);

    snprintf(stringbuff, sizeof stringbuff, "cd /tmp \ntar mxzf %s \nrm %s\n", APP_ARCHIVE_PATH,
             APP_ARCHIVE_PATH);
    if (run_command(stringbuff) < 0) {
        fprintf(stderr, "Failed to gunzip Application OS.\n");
        board_reset();
    }

    if (!path_exists(DISTRO_ID_PATH)) {
        puts("WARNING: Suspected incompatible application image detected during unpacking");
        printf("Would you like to enter recovery mode to download a new image? y/N: ");
        fflush(stdout);
        unsigned char key = uartGetC();
        if (key == 'y' || key == 'Y') run_rescue_mode();
    }

    api_i2c_close();

    if (diagnostics) {
        puts("install diags image");
        run_command("mkdir -p /tmp/home/bin");
        run_command("mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip");
    }

    if (path_exists(INSTALL_SCRIPT_PATH)) {
        puts("Running ZAZ install script");
        run_command("/tmp/home/bin/install.sh");
        if (path_exists(ENV_SETUP_PATH)) {
            File env(fopen(ENV_SETUP_PATH, "r"));
            if (env) load_env_setup(env.get());
        }
    }

    if (shell_enable) {
        puts("Dropping into shell");
        snprintf(stringbuff, sizeof stringbuff, "/bin/sh\n");
        run_command(stringbuff);
        puts("Dropping out of shell");
    }

    if (gdbserver_enable) {
        if (memchk_enable)
            snprintf(stringbuff, sizeof stringbuff,
                     "LD_PRELOAD=libduma.so.0.0.0 /bin/gdbserver :%d /tmp/home/bin/mp.elf.strip\n", gdbport);
        else
            snprintf(stringbuff, sizeof stringbuff, "/bin/gdbserver :%d /tmp/home/bin/mp.elf.strip\n",
                     gdbport);
        run_command(stringbuff);
        board_reset();
    }

    if (gdb_enable) {
        if (path_exists(GDB_PATH)) {
            puts("*** Launching under GDB ***");
            run_command("/tmp/gdb /tmp/home/bin/mp.elf.strip");
            board_reset();
        }
        puts("**** GDB mode selected but GDB not available. Please install GDB image ***");
        replace_with(BACKTRACE_PATH);
    }

    if (memchk_enable) {
        setenv("LD_PRELOAD", "libduma.so.0.0.0", 1);
        replace_with(APPLICATION_PATH);
    }
    replace_with(BACKTRACE_PATH);
}
