// boardsim-devices: the board's flash partitions and I2C buses as files of a FUSE mount, so the board
// program reaches them through the same open/pread/pwrite/ioctl calls it makes on the real board.
// Usage: boardsim-devices --board BOARD --mount DIR [--fault SPEC]...
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fuse.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>
// <sys/ioctl.h> must come first for the device headers.
#include <linux/i2c-dev.h>

#include "board.h"
#include "devlog.h"
#include "flash.h"
#include "i2c.h"

namespace {

enum class NodeKind { flash, i2c };

struct Node {
    std::string file;  // name in the mount: mtd-kernel, i2c-1, ...
    NodeKind kind;
    int index;         // into Emulator::parts or Emulator::buses
};

struct Emulator {
    BoardConfig config;
    Faults faults;
    DevLog flash_log, i2c_log;
    Partition parts[7];
    Eeprom eeprom;
    I2cBus buses[2];
    std::vector<Node> nodes;
};

// What one open() of a device file carries: like i2c-dev, the I2C_SLAVE address belongs to the
// descriptor, not to the bus.
struct OpenFile {
    const Node *node;
    uint16_t slave = 0;
};

Emulator *g_emu = nullptr;
time_t g_started = 0;  // the files' times: when the devices came up

// The largest transfer i2c-dev accepts in one read or write.
constexpr size_t kI2cMaxTransfer = 8192;

const Node *find_node(const char *path)
{
    if (path[0] != '/')
        return nullptr;
    for (const Node &n : g_emu->nodes)
        if (n.file == path + 1)
            return &n;
    return nullptr;
}

OpenFile *open_file(struct fuse_file_info *fi)
{
    return reinterpret_cast<OpenFile *>(static_cast<uintptr_t>(fi->fh));
}

void *dev_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // Device files: nothing may be cached, every request must reach the emulator.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int dev_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    st->st_atime = st->st_mtime = st->st_ctime = g_started;
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const Node *node = find_node(path);
    if (!node)
        return -ENOENT;
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    if (node->kind == NodeKind::flash)
        st->st_size = static_cast<off_t>(g_emu->parts[node->index].size);
    return 0;
}

int dev_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
                enum fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const Node &n : g_emu->nodes)
        fill(buf, n.file.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int dev_open(const char *path, struct fuse_file_info *fi)
{
    const Node *node = find_node(path);
    if (!node)
        return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = reinterpret_cast<uintptr_t>(new OpenFile{node});
    return 0;
}

int dev_release(const char *, struct fuse_file_info *fi)
{
    delete open_file(fi);
    return 0;
}

int dev_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    OpenFile *of = open_file(fi);
    if (of->node->kind == NodeKind::flash)
        return static_cast<int>(partition_read(g_emu->parts[of->node->index], buf, size, offset));
    if (size > kI2cMaxTransfer)
        size = kI2cMaxTransfer;
    return static_cast<int>(
        i2c_read(g_emu->buses[of->node->index], of->slave, reinterpret_cast<uint8_t *>(buf), size));
}

int dev_write(const char *, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    OpenFile *of = open_file(fi);
    if (of->node->kind == NodeKind::flash)
        return static_cast<int>(partition_write(g_emu->parts[of->node->index], buf, size, offset));
    if (size > kI2cMaxTransfer)
        size = kI2cMaxTransfer;
    return static_cast<int>(
        i2c_write(g_emu->buses[of->node->index], of->slave, reinterpret_cast<const uint8_t *>(buf), size));
}

// A regular FUSE file gets "restricted" ioctls only: the kernel copies the argument record whose size
// the request number encodes (MEMGETINFO out, MEMERASE in) and passes size-less requests such as
// I2C_SLAVE by value in arg.
int dev_ioctl(const char *, unsigned int cmd, void *arg, struct fuse_file_info *fi, unsigned int flags,
              void *data)
{
    if (flags & FUSE_IOCTL_UNRESTRICTED)
        return -ENOTTY;
    OpenFile *of = open_file(fi);
    if (of->node->kind == NodeKind::flash)
        return partition_ioctl(g_emu->parts[of->node->index], cmd, data);
    if (cmd == I2C_SLAVE)
        return i2c_select(g_emu->buses[of->node->index], reinterpret_cast<uintptr_t>(arg), of->slave);
    return -ENOTTY;
}

int dev_fsync(const char *, int, struct fuse_file_info *)
{
    return 0;  // every write already went to the backing file
}

int dev_truncate(const char *, off_t, struct fuse_file_info *)
{
    return -EPERM;
}

bool set_up(Emulator &emu, const std::string &board, std::string &error)
{
    if (!load_board_config(board, emu.config, error))
        return false;
    std::string run = board + "/run";
    if (mkdir(run.c_str(), 0755) < 0 && errno != EEXIST) {
        error = "cannot make " + run + ": " + strerror(errno);
        return false;
    }
    int rc = open_log(emu.flash_log, run + "/flash.log");
    if (rc == 0)
        rc = open_log(emu.i2c_log, run + "/i2c.log");
    if (rc < 0) {
        error = "cannot open the logs in " + run + ": " + strerror(-rc);
        return false;
    }

    for (int i = 0; i < 7; i++) {
        Partition &part = emu.parts[i];
        part.name = emu.config.partitions[static_cast<size_t>(i)].name;
        part.size = emu.config.partitions[static_cast<size_t>(i)].size;
        part.erase_size = emu.config.erase_size;
        part.log = &emu.flash_log;
        part.report_size0 = emu.faults.size0.count(part.name) > 0;
        for (const FlashFault &f : emu.faults.flash)
            if (f.part == part.name)
                part.fail_at.insert({f.op, f.n});
        if (part.name == "user-char")
            part.wipe_dir = board + "/user";
        if (emu.faults.absent.count(part.name))
            continue;
        if (!open_partition(part, board + "/flash/" + part.name + ".bin", error))
            return false;
        emu.nodes.push_back({"mtd-" + part.name, NodeKind::flash, i});
    }

    emu.eeprom.silent = emu.faults.eeprom_silent;
    for (int b = 0; b < 2; b++) {
        I2cBus &bus = emu.buses[b];
        bus.number = b;
        bus.has_devices = b == 1;
        bus.eeprom = b == 1 ? &emu.eeprom : nullptr;
        bus.log = &emu.i2c_log;
        std::string file = "i2c-" + std::to_string(b);
        if (emu.faults.absent.count(file))
            continue;
        if (b == 1 && !open_eeprom(emu.eeprom, board + "/eeprom.bin", error))
            return false;
        emu.nodes.push_back({file, NodeKind::i2c, b});
    }
    return true;
}

int usage(const char *prog)
{
    fprintf(stderr, "usage: %s --board BOARD --mount DIR [--fault SPEC]...\n", prog);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    static Emulator emu;
    g_emu = &emu;
    std::string board, mount_dir, error;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (i + 1 >= argc || (opt != "--board" && opt != "--mount" && opt != "--fault"))
            return usage(argv[0]);
        std::string value = argv[++i];
        if (opt == "--board")
            board = value;
        else if (opt == "--mount")
            mount_dir = value;
        else if (!parse_fault(value, emu.faults, error)) {
            fprintf(stderr, "boardsim-devices: %s\n", error.c_str());
            return 2;
        }
    }
    if (board.empty() || mount_dir.empty())
        return usage(argv[0]);
    g_started = time(nullptr);
    if (!set_up(emu, board, error)) {
        fprintf(stderr, "boardsim-devices: %s\n", error.c_str());
        return 1;
    }

    struct fuse_operations ops;
    memset(&ops, 0, sizeof ops);
    ops.init = dev_init;
    ops.getattr = dev_getattr;
    ops.readdir = dev_readdir;
    ops.open = dev_open;
    ops.release = dev_release;
    ops.read = dev_read;
    ops.write = dev_write;
    ops.ioctl = dev_ioctl;
    ops.fsync = dev_fsync;
    ops.truncate = dev_truncate;

    // allow_other: the board program runs as root inside the board's namespaces, not as our caller.
    char prog[] = "boardsim-devices", opt_o[] = "-o",
         mount_opts[] = "allow_other,fsname=boardsim-devices,subtype=boardsim";
    char *fuse_argv[] = {prog, opt_o, mount_opts, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse *fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fuse) {
        fprintf(stderr, "boardsim-devices: cannot set up FUSE\n");
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fuse);
    // SIGTERM, SIGINT and SIGHUP end the loop; the mount is then taken down before exiting. libfuse only
    // takes over a signal left at its default, and a caller started in the background (a CI job, `cmd &`)
    // hands SIGINT down ignored, so put the defaults back first. The handlers are in place before the mount
    // appears, so a signal can never leave a mount without its emulator behind.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_destroy(fuse);
        return 1;
    }
    if (fuse_mount(fuse, mount_dir.c_str()) != 0) {
        fprintf(stderr, "boardsim-devices: cannot mount on %s\n", mount_dir.c_str());
        fuse_remove_signal_handlers(session);
        fuse_destroy(fuse);
        return 1;
    }
    int rc = fuse_loop(fuse);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return rc < 0 ? 1 : 0;
}
