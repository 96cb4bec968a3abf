// The command runner: what counts as "could not be started", the exit status handed back, the interrupt,
// quit and stop keys while a command runs and in the command, and the descriptors it leaves behind.
#include "platform/command.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/console_signals.h"

namespace {

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

volatile sig_atomic_t interrupts = 0;
volatile sig_atomic_t quits = 0;

struct CountingHandlers {
    struct sigaction old_int = {}, old_quit = {};
    CountingHandlers() {
        interrupts = 0;
        quits = 0;
        struct sigaction a = {};
        sigemptyset(&a.sa_mask);
        a.sa_handler = [](int) { interrupts = interrupts + 1; };
        sigaction(SIGINT, &a, &old_int);
        a.sa_handler = [](int) { quits = quits + 1; };
        sigaction(SIGQUIT, &a, &old_quit);
    }
    ~CountingHandlers() {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
};

TEST(RunProgram, MissingProgramCannotBeStarted) {
    const char *absolute[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(run_program(absolute), -1);
    const char *searched[] = {"fenix-no-such-program", nullptr};
    EXPECT_EQ(run_program(searched), -1);
    const char *empty[] = {nullptr};
    EXPECT_EQ(run_program(empty), -1);
}

// A program that runs and fails is not a start failure: its status comes back, even 127.
TEST(RunProgram, ExitStatusComesBack) {
    for (int code : {0, 1, 3, 127}) {
        std::string script = "exit " + std::to_string(code);
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        int status = run_program(argv);
        ASSERT_TRUE(WIFEXITED(status)) << code;
        EXPECT_EQ(WEXITSTATUS(status), code);
    }
    int status = run_command("exit 5");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

// Typed text reaches the program as one argument, untouched by any shell.
TEST(RunProgram, ArgumentIsNotInterpreted) {
    const char *typed = "a b; $(false) `x` 'q";
    const char *argv[] = {"/bin/sh", "-c", "[ \"$1\" = \"$2\" ]", "sh", typed, "a b; $(false) `x` 'q",
                          nullptr};
    int status = run_program(argv);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// While a command runs, the interrupt and quit keys are the command's business: the waiting program ignores
// them, and gets its own handlers back afterwards.
TEST(RunProgram, InterruptAndQuitIgnoredWhileWaiting) {
    CountingHandlers handlers;
    const char *argv[] = {"/bin/sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; sleep 0.2", nullptr};
    int status = run_program(argv);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(run_command("kill -INT $PPID; kill -QUIT $PPID; sleep 0.2"), 0);
    EXPECT_EQ(interrupts, 0);
    EXPECT_EQ(quits, 0);

    raise(SIGINT);
    raise(SIGQUIT);
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(quits, 1);
}

// The command itself has the keys at their defaults, so the operator can interrupt it.
TEST(RunProgram, ChildHasDefaultDispositions) {
    CountingHandlers handlers;
    for (const char *sig : {"INT", "QUIT"}) {
        std::string script = std::string("kill -") + sig + " $$; exit 0";
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        int status = run_program(argv);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), std::string(sig) == "INT" ? SIGINT : SIGQUIT);

        status = run_command(script.c_str());
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    }
}

// The SigIgn mask of /proc/<pid>/status in a file a command wrote, or of this process.
unsigned long long ignored_mask(const std::string &status_text) {
    size_t at = status_text.find("SigIgn:");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status_text.substr(at + 7), nullptr, 16);
}

std::string file_text(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// Puts the quit and stop signals back as they were when the test began.
struct SavedQuitAndStop {
    static constexpr int signals[] = {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
    struct sigaction old[4] = {};
    SavedQuitAndStop() {
        for (int i = 0; i < 4; i++) sigaction(signals[i], nullptr, &old[i]);
    }
    ~SavedQuitAndStop() {
        for (int i = 0; i < 4; i++) sigaction(signals[i], &old[i], nullptr);
    }
};

// The board program ignores the quit and stop keys, and an ignored signal stays ignored across exec: the
// command gets all four back at their defaults, and the program keeps ignoring them after the command.
TEST(RunProgram, CommandGetsQuitAndStopSignalsAtTheirDefaults) {
    SavedQuitAndStop saved;
    ASSERT_EQ(ignore_quit_and_stop_signals(), 0);
    const unsigned long long four = bit(SIGQUIT) | bit(SIGTSTP) | bit(SIGTTIN) | bit(SIGTTOU);

    char path[] = "/tmp/command_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string script = std::string("grep SigIgn /proc/self/status > ") + path;
    const char *argv[] = {"/bin/sh", "-c", "grep SigIgn /proc/self/status > \"$1\"", "sh", path, nullptr};
    const struct {
        const char *runner;
        std::function<int()> run;
    } rows[] = {
        {"run_command", [&] { return run_command(script.c_str()); }},
        {"run_program", [&] { return run_program(argv); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.runner);
        ASSERT_EQ(truncate(path, 0), 0);
        ASSERT_EQ(row.run(), 0);
        const unsigned long long command = ignored_mask(file_text(path));
        EXPECT_EQ(command & four, 0u) << std::hex << command;
        EXPECT_EQ(ignored_mask(file_text("/proc/self/status")) & four, four);
    }
    unlink(path);
}

TEST(RunProgram, NoDescriptorLeft) {
    int before = open_descriptors();
    ASSERT_GT(before, 0);
    const char *missing[] = {"/nonexistent/program", nullptr};
    const char *ok[] = {"/bin/true", nullptr};
    for (int i = 0; i < 20; i++) {
        run_program(missing);
        run_program(ok);
        run_command("true");
    }
    EXPECT_EQ(open_descriptors(), before);
}

// The command sees the program's descriptors but not the runner's own report pipe.
TEST(RunProgram, CommandGetsNoExtraDescriptor) {
    int parent = open_descriptors();
    // The child's list also holds the descriptor of its own directory read.
    std::string script = "n=$(ls /proc/self/fd | wc -l); [ $n -le " + std::to_string(parent + 1) + " ]";
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int status = run_program(argv);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
