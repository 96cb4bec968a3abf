// boardsim-devices: the board's flash partitions and I2C buses as files of a FUSE mount, so the board
// program reaches them through the same open/pread/pwrite/ioctl calls it makes on the real board, and the
// persistent filesystem BOARD/user passed through as the directory `user` of the same mount.
// Usage: boardsim-devices --board BOARD --mount DIR [--halt-fd FD] [--usb DIR] [--fault SPEC]...
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <map>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
// <sys/ioctl.h> must come first for the device headers.
#include <linux/i2c-dev.h>
#include <mtd/mtd-user.h>

#include "board.h"
#include "devlog.h"
#include "flash.h"
#include "i2c.h"
#include "userfs.h"

namespace {

enum class NodeKind { flash, i2c };

struct Node {
    std::string file;  // name in the mount: mtd-kernel, i2c-1, ...
    NodeKind kind;
    int index;  // into Emulator::parts or Emulator::buses
};

struct Emulator {
    BoardConfig config;
    Faults faults;
    DevLog flash_log, i2c_log;
    Partition parts[7];
    Eeprom eeprom;
    I2cBus buses[2];
    std::vector<Node> nodes;
    std::string user_dir;                          // BOARD/user
    std::string usb_dir;                           // the stick's files (--usb), or empty
    unsigned long flash_requests = 0;              // on every partition, for cut:flash:N
    std::map<std::string, uint64_t> user_written;  // bytes written per file named by a cut:user fault
};

// What one open() carries. A device file: like i2c-dev, the I2C_SLAVE address belongs to the descriptor,
// not to the bus. A file under user: the backing file's descriptor and its path below user, the name it
// was opened under (a rename does not change it).
struct OpenFile {
    const Node *node = nullptr;
    uint16_t slave = 0;
    UniqueFd fd;
    std::string rel;
};

Emulator *g_emu = nullptr;
time_t g_started = 0;  // the files' times: when the devices came up
struct fuse_session *g_session = nullptr;
int g_halt_fd = -1;  // where a power cut is announced (boardsim's init), or -1
bool g_cut = false;  // the power is off: nothing is carried out any more

// A path of a passed-through directory, user (BOARD/user) or, with --usb, usb (the stick's files): its
// real path and, for user only, in rel the part below user (what a cut:user fault names); false for the
// device files and the mount's root. *which tells the two apart (0 user, 1 usb).
bool user_path(const char *path, std::string &real, std::string *rel = nullptr, int *which = nullptr) {
    const std::string *dirs[2] = {&g_emu->user_dir, &g_emu->usb_dir};
    const char *names[2] = {"/user", "/usb"};
    for (int i = 0; i < 2; i++) {
        size_t n = strlen(names[i]);
        if (dirs[i]->empty() || strncmp(path, names[i], n) != 0 || (path[n] != '\0' && path[n] != '/'))
            continue;
        real = *dirs[i] + (path + n);
        if (rel) *rel = i == 0 && path[n] ? path + n + 1 : "";
        if (which) *which = i;
        return true;
    }
    return false;
}

// The power fails: announce it, then answer nothing more (the request that cut it included) until the
// emulator is told to stop. boardsim's init takes the board down meanwhile, so the program that made the
// request never sees an answer.
void power_cut(const std::string &what) {
    g_cut = true;
    fprintf(stderr, "boardsim-devices: power cut: %s\n", what.c_str());
    if (g_halt_fd >= 0) {
        std::string line = "cut " + what + "\n";
        ssize_t done = write(g_halt_fd, line.data(), line.size());
        (void)done;
    }
    while (!fuse_session_exited(g_session)) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Counts one flash request; true when it is the one cut:flash:N cuts (it is logged, not carried out).
bool flash_cut(const Partition &part, const char *op, uint64_t offset, uint64_t length) {
    g_emu->flash_requests++;
    if (g_emu->faults.cut_flash == 0 || g_emu->flash_requests != g_emu->faults.cut_flash) return false;
    std::string what = part.name + " " + op + " " + std::to_string(offset) + " " + std::to_string(length);
    log_line(g_emu->flash_log, what + " cut");
    power_cut("fault cut:flash:" + std::to_string(g_emu->faults.cut_flash) + ", at " + what);
    return true;
}

// The largest transfer i2c-dev accepts in one read or write.
constexpr size_t kI2cMaxTransfer = 8192;

const Node *find_node(const char *path) {
    if (path[0] != '/') return nullptr;
    for (const Node &n : g_emu->nodes)
        if (n.file == path + 1) return &n;
    return nullptr;
}

OpenFile *open_file(struct fuse_file_info *fi) {
    return reinterpret_cast<OpenFile *>(static_cast<uintptr_t>(fi->fh));
}

void *dev_init(struct fuse_conn_info *, struct fuse_config *cfg) {
    // Device files: nothing may be cached, every request must reach the emulator.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int dev_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    std::string real;
    if (user_path(path, real))
        return user_getattr(real, st, fi && !open_file(fi)->node ? open_file(fi)->fd.fd : -1);
    memset(st, 0, sizeof *st);
    st->st_atime = st->st_mtime = st->st_ctime = g_started;
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const Node *node = find_node(path);
    if (!node) return -ENOENT;
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    if (node->kind == NodeKind::flash) st->st_size = static_cast<off_t>(g_emu->parts[node->index].size);
    return 0;
}

int dev_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
                enum fuse_readdir_flags) {
    std::string real;
    if (user_path(path, real)) return user_readdir(real, buf, fill);
    // The listing holds the device files only; user is found by its name.
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const Node &n : g_emu->nodes)
        fill(buf, n.file.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int open_user(const std::string &real, const std::string &rel, int flags, mode_t mode,
              struct fuse_file_info *fi) {
    if (g_cut) return -EIO;
    int fd = user_open(real, flags, mode);
    if (fd < 0) return fd;
    auto of = std::make_unique<OpenFile>();
    of->node = nullptr;
    of->fd.reset(fd);
    of->rel = rel;
    fi->direct_io = 1;  // as the device files: every write reaches the emulator when it is made
    fi->keep_cache = 0;
    fi->fh = reinterpret_cast<uintptr_t>(of.release());
    return 0;
}

int dev_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    std::string real, rel;
    if (!user_path(path, real, &rel)) return -EACCES;
    return open_user(real, rel, fi->flags | O_CREAT, mode, fi);
}

int dev_open(const char *path, struct fuse_file_info *fi) {
    std::string real, rel;
    if (user_path(path, real, &rel)) return open_user(real, rel, fi->flags, 0, fi);
    const Node *node = find_node(path);
    if (!node) return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    auto *of = new OpenFile();
    of->node = node;
    fi->fh = reinterpret_cast<uintptr_t>(of);
    return 0;
}

int dev_release(const char *, struct fuse_file_info *fi) {
    delete open_file(fi);
    return 0;
}

int user_write(OpenFile &of, const char *buf, size_t size, off_t offset) {
    const UserCut *cut = nullptr;
    bool counted = false;
    size_t n = size;
    for (const UserCut &c : g_emu->faults.cut_user) {
        if (c.file != of.rel || c.at != UserCut::At::bytes) continue;
        counted = true;
        uint64_t done = g_emu->user_written[c.file];
        if (done + size >= c.bytes) {
            cut = &c;
            n = static_cast<size_t>(c.bytes > done ? c.bytes - done : 0);
        }
        break;
    }
    ssize_t done = n == 0 ? 0 : pwrite(of.fd.fd, buf, n, offset);
    if (done < 0) return -errno;
    if (counted) g_emu->user_written[of.rel] += static_cast<uint64_t>(done);
    if (cut) {
        power_cut("fault cut:user:" + cut->file + ":" + std::to_string(cut->bytes) + ", at byte " +
                  std::to_string(g_emu->user_written[of.rel]) + " of /user/" + of.rel);
        return -EIO;
    }
    return static_cast<int>(done);
}

int dev_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    OpenFile *of = open_file(fi);
    if (g_cut) return -EIO;
    if (!of->node) {
        ssize_t done = pread(of->fd.fd, buf, size, offset);
        return done < 0 ? -errno : static_cast<int>(done);
    }
    if (of->node->kind == NodeKind::flash) {
        Partition &part = g_emu->parts[of->node->index];
        if (flash_cut(part, "read", static_cast<uint64_t>(offset), size)) return -EIO;
        return static_cast<int>(partition_read(part, buf, size, offset));
    }
    if (size > kI2cMaxTransfer) size = kI2cMaxTransfer;
    return static_cast<int>(
        i2c_read(g_emu->buses[of->node->index], of->slave, reinterpret_cast<uint8_t *>(buf), size));
}

int dev_write(const char *, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    OpenFile *of = open_file(fi);
    if (g_cut) return -EIO;
    if (!of->node) return user_write(*of, buf, size, offset);
    if (of->node->kind == NodeKind::flash) {
        Partition &part = g_emu->parts[of->node->index];
        if (flash_cut(part, "write", static_cast<uint64_t>(offset), size)) return -EIO;
        return static_cast<int>(partition_write(part, buf, size, offset));
    }
    if (size > kI2cMaxTransfer) size = kI2cMaxTransfer;
    return static_cast<int>(
        i2c_write(g_emu->buses[of->node->index], of->slave, reinterpret_cast<const uint8_t *>(buf), size));
}

// A regular FUSE file gets "restricted" ioctls only: the kernel copies the argument record whose size
// the request number encodes (MEMGETINFO out, MEMERASE in) and passes size-less requests such as
// I2C_SLAVE by value in arg.
int dev_ioctl(const char *, unsigned int cmd, void *arg, struct fuse_file_info *fi, unsigned int flags,
              void *data) {
    if (flags & FUSE_IOCTL_UNRESTRICTED) return -ENOTTY;
    OpenFile *of = open_file(fi);
    if (!of->node) return -ENOTTY;
    if (g_cut) return -EIO;
    if (of->node->kind == NodeKind::flash) {
        Partition &part = g_emu->parts[of->node->index];
        if (cmd == MEMGETINFO && flash_cut(part, "getinfo", 0, 0)) return -EIO;
        if (cmd == MEMERASE) {
            erase_info_user req;
            memcpy(&req, data, sizeof req);
            if (flash_cut(part, "erase", req.start, req.length)) return -EIO;
        }
        return partition_ioctl(part, cmd, data);
    }
    if (cmd == I2C_SLAVE)
        return i2c_select(g_emu->buses[of->node->index], reinterpret_cast<uintptr_t>(arg), of->slave);
    return -ENOTTY;
}

// True when a cut:user:FILE:fsync or cut:user:FILE:rename fault names rel: the power is cut there, and the
// request is neither carried out nor answered.
bool user_step_cut(const std::string &rel, UserCut::At at, const char *what) {
    for (const UserCut &c : g_emu->faults.cut_user) {
        if (c.at != at || c.file != rel) continue;
        power_cut("fault cut:user:" + c.file + ":" + what + ", at the " + what + " of /user/" + rel);
        return true;
    }
    return false;
}

int user_fd(struct fuse_file_info *fi) { return fi && !open_file(fi)->node ? open_file(fi)->fd.fd : -1; }

// Every write already went to the backing file, with no cache between: an fsync, of a file or of a
// directory, has nothing to add. It is still a point where the power can fail.
int dev_fsync(const char *, int, struct fuse_file_info *fi) {
    if (g_cut) return -EIO;
    if (user_fd(fi) >= 0 && user_step_cut(open_file(fi)->rel, UserCut::At::fsync, "fsync")) return -EIO;
    return 0;
}

int dev_fsyncdir(const char *path, int, struct fuse_file_info *) {
    std::string real, rel;
    if (g_cut) return -EIO;
    if (user_path(path, real, &rel) && user_step_cut(rel, UserCut::At::fsync, "fsync")) return -EIO;
    return 0;
}

int dev_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    std::string real;
    if (!user_path(path, real)) return -EPERM;
    return g_cut ? -EIO : user_truncate(real, size, user_fd(fi));
}

// The rest acts on the user directory only; the mount's root and the device files are fixed.
#define USER_ONLY(path, real)                  \
    std::string real;                          \
    if (!user_path(path, real)) return -EPERM; \
    if (g_cut) return -EIO

int dev_readlink(const char *path, char *buf, size_t size) {
    USER_ONLY(path, real);
    return user_readlink(real, buf, size);
}

int dev_mkdir(const char *path, mode_t mode) {
    USER_ONLY(path, real);
    return user_mkdir(real, mode);
}

int dev_unlink(const char *path) {
    USER_ONLY(path, real);
    return user_unlink(real);
}

int dev_rmdir(const char *path) {
    USER_ONLY(path, real);
    return user_rmdir(real);
}

int dev_symlink(const char *target, const char *path) {
    USER_ONLY(path, real);
    return user_symlink(target, real);
}

int dev_rename(const char *from, const char *to, unsigned int flags) {
    USER_ONLY(from, real_from);
    std::string real_to, rel;
    int a = 0, b = 0;
    if (!user_path(from, real_from, &rel, &a) || !user_path(to, real_to, nullptr, &b) || a != b)
        return -EXDEV;
    if (a == 0 && user_step_cut(rel, UserCut::At::rename, "rename")) return -EIO;
    return user_rename(real_from, real_to, flags);
}

int dev_link(const char *from, const char *to) {
    USER_ONLY(from, real_from);
    std::string real_to;
    int a = 0, b = 0;
    if (!user_path(from, real_from, nullptr, &a) || !user_path(to, real_to, nullptr, &b) || a != b)
        return -EXDEV;
    return user_link(real_from, real_to);
}

int dev_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    USER_ONLY(path, real);
    return user_chmod(real, mode, user_fd(fi));
}

int dev_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    USER_ONLY(path, real);
    return user_chown(real, uid, gid, user_fd(fi));
}

int dev_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    USER_ONLY(path, real);
    return user_utimens(real, tv, user_fd(fi));
}

int dev_statfs(const char *path, struct statvfs *st) {
    std::string real;
    if (!user_path(path, real)) real = g_emu->user_dir;
    return user_statfs(real, st);
}

bool set_up(Emulator &emu, const std::string &board, std::string &error) {
    if (!load_board_config(board, emu.config, error)) return false;
    emu.user_dir = board + "/user";
    user_drop_removed(emu.user_dir);
    for (const auto &nak : emu.faults.i2c_nak) emu.buses[nak.first].nak_at.insert(nak.second);
    std::string run = board + "/run";
    if (mkdir(run.c_str(), 0755) < 0 && errno != EEXIST) {
        error = "cannot make " + run + ": " + strerror(errno);
        return false;
    }
    int rc = open_log(emu.flash_log, run + "/flash.log");
    if (rc == 0) rc = open_log(emu.i2c_log, run + "/i2c.log");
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
            if (f.part == part.name) part.fail_at.insert({f.op, f.n});
        if (part.name == "user-char") part.wipe_dir = board + "/user";
        if (emu.faults.absent.count(part.name)) continue;
        if (!open_partition(part, board + "/flash/" + part.name + ".bin", error)) return false;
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
        if (emu.faults.absent.count(file)) continue;
        if (b == 1 && !open_eeprom(emu.eeprom, board + "/eeprom.bin", error)) return false;
        emu.nodes.push_back({file, NodeKind::i2c, b});
    }
    return true;
}

int usage(const char *prog) {
    fprintf(stderr, "usage: %s --board BOARD --mount DIR [--halt-fd FD] [--usb DIR] [--fault SPEC]...\n",
            prog);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    static Emulator emu;
    g_emu = &emu;
    std::string board, mount_dir, error;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (i + 1 >= argc || (opt != "--board" && opt != "--mount" && opt != "--fault" &&
                              opt != "--halt-fd" && opt != "--usb"))
            return usage(argv[0]);
        std::string value = argv[++i];
        if (opt == "--board")
            board = value;
        else if (opt == "--halt-fd")
            g_halt_fd = atoi(value.c_str());
        else if (opt == "--usb")
            emu.usb_dir = value;
        else if (opt == "--mount")
            mount_dir = value;
        else if (!parse_fault(value, emu.faults, error)) {
            fprintf(stderr, "boardsim-devices: %s\n", error.c_str());
            return 2;
        }
    }
    if (board.empty() || mount_dir.empty()) return usage(argv[0]);
    g_started = time(nullptr);
    umask(0);  // the modes the board asks for under user are its own (its umask is applied already)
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
    ops.fsyncdir = dev_fsyncdir;
    ops.truncate = dev_truncate;
    ops.create = dev_create;
    ops.readlink = dev_readlink;
    ops.mkdir = dev_mkdir;
    ops.unlink = dev_unlink;
    ops.rmdir = dev_rmdir;
    ops.symlink = dev_symlink;
    ops.rename = dev_rename;
    ops.link = dev_link;
    ops.chmod = dev_chmod;
    ops.chown = dev_chown;
    ops.utimens = dev_utimens;
    ops.statfs = dev_statfs;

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
    g_session = session;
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
