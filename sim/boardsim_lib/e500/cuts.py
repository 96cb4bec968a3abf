"""Power cuts on the e500 machine, exact at the block layer. A flash partition named by a
`cut:write:PART:N`, `cut:read:PART:N` or `count:PART` fault reaches QEMU through a small NBD server of
the simulator's own (one thread per partition, on a unix socket in BOARD/run/e500) instead of as a plain
file. It counts the partition's read and write requests as they reach the host and logs them in
BOARD/run/e500/requests.log; at the Nth request the cut names it kills QEMU before carrying that request out
or answering it, and answers nothing more: the partition holds exactly what the requests before it wrote
(and, for `cut:write:PART:N:BYTES`, the first BYTES bytes of the Nth, as a flash stopped half-way through
programming them), the other disks what QEMU had written into them by then.

What reaches a disk is block2mtd's work: the machine's kernel writes each MTD write and erase through to
the disk before it returns (sim/e500/block2mtd-write-through.patch), as the 4 KiB pages it changed, adjacent
ones merged into one request by virtio-blk and QEMU's block layer. Reads reach it when the page cache
misses: block2mtd reads a page before it writes into it, so the first touch of each page of a block the
program rewrites is a request here, an exact moment of the program's progress.
"""
import os
import signal
import socket
import struct
import threading
import time

from ..board import PARTITIONS, flash_path

REQUESTS_LOG = "requests.log"

# The NBD protocol's numbers (fixed newstyle negotiation, simple replies).
NBDMAGIC = b"NBDMAGIC"
IHAVEOPT = 0x49484156454F5054
REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698
FLAG_FIXED_NEWSTYLE, FLAG_NO_ZEROES = 1, 2
OPT_EXPORT_NAME, OPT_ABORT, OPT_INFO, OPT_GO = 1, 2, 6, 7
REP_ACK, REP_INFO, REP_ERR_UNSUP = 1, 3, 0x80000001
INFO_EXPORT, INFO_BLOCK_SIZE = 0, 3
TRANSMISSION_FLAGS = 1 | 4  # NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH: no trim, no zero writes
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH = 0, 1, 2, 3
EINVAL = 22
MAX_REQUEST = 32 << 20


class Plan:
    """What the faults ask of the disks: the partitions served through the counting server, and the cut
    (op, partition, request number, bytes of it stored or None) or None. count:PART serves a partition
    without a cut, so that a run finds the request numbers to cut at."""

    def __init__(self):
        self.served = set()
        self.cut = None
        self.cut_spec = None


def take_fault(plan, spec):
    """Adds spec to plan when it is one of this module's; False when it is not; ValueError when it is
    malformed."""
    fields = spec.split(":")
    if fields[0] == "cut" and len(fields) > 1 and fields[1] in ("write", "read"):
        op = fields[1]
        numbers = fields[3:]
        if (len(fields) not in ((4, 5) if op == "write" else (4,)) or fields[2] not in PARTITIONS
                or not all(n.isdigit() for n in numbers) or int(numbers[0]) < 1):
            raise ValueError("fault %s: expected cut:read:PART:N or cut:write:PART:N[:BYTES], PART one of %s, "
                             "N a request number from 1, BYTES a byte count" % (spec, ", ".join(PARTITIONS)))
        if plan.cut:
            raise ValueError("fault %s: the power goes only once (%s already given)" % (spec, plan.cut_spec))
        plan.cut = (op, fields[2], int(numbers[0]), int(numbers[1]) if len(numbers) > 1 else None)
        plan.cut_spec = spec
        plan.served.add(fields[2])
        return True
    if fields[0] == "count":
        if len(fields) != 2 or fields[1] not in PARTITIONS:
            raise ValueError("fault %s: expected count:PART, PART one of %s" % (spec, ", ".join(PARTITIONS)))
        plan.served.add(fields[1])
        return True
    return False


class Counter:
    """The requests of one power-on's served disks, reads and writes counted per partition in the order they
    reach the host; the cut happens here. One lock over all disks: once the power is gone, no disk carries
    out another request."""

    def __init__(self, log_path, cut, cut_spec, power_fail):
        self.lock = threading.Lock()
        self.cut = cut
        self.cut_spec = cut_spec
        self.power_fail = power_fail  # called (in a server thread) to take the board down at once
        self.counts = {}
        self.cut_text = None  # "fault SPEC, at PART OP OFFSET LENGTH" once it happened
        self.start = time.monotonic()
        self.log = open(log_path, "w", buffering=1)

    def _line(self, part, op, offset, length, end=""):
        self.log.write("%.3f %s %s %d %d%s\n" % (time.monotonic() - self.start, part, op, offset, length, end))

    def request(self, op, part, offset, length, carry_out):
        """Counts one read or write request and returns carry_out()'s result, unless it is the one the cut
        takes or the power is gone already: then None, and the request is not carried out (a write cut
        with BYTES stores its first BYTES bytes: carry_out(BYTES))."""
        with self.lock:
            if self.cut_text:
                return None
            n = self.counts[op, part] = self.counts.get((op, part), 0) + 1
            if self.cut and self.cut[:3] == (op, part, n):
                self.cut_text = "fault %s, at %s %s %d %d" % (self.cut_spec, part, op, offset, length)
                stored = self.cut[3]
                if stored:
                    carry_out(min(stored, length))
                    self.cut_text += " (its first %d bytes stored)" % min(stored, length)
                self._line(part, op, offset, length, " cut")
                self.power_fail()
                return None
            # Under the lock, so that no write reaches a file after the power has gone.
            done = carry_out()
            self._line(part, op, offset, length)
            return done

    def flush(self, part):
        with self.lock:
            if self.cut_text:
                return False
            self._line(part, "flush", 0, 0)
            return True

    def close(self):
        with self.lock:
            self.log.close()


class DiskServer:
    """One partition's file served to QEMU over NBD on a unix socket: reads and writes at the byte, flushes
    answered at once (the host's page cache keeps what QEMU wrote whatever becomes of QEMU)."""

    def __init__(self, part, path, dir_fd, sock_name, counter):
        self.part = part
        self.counter = counter
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        self.size = os.fstat(self.fd).st_size
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        # A short path through /proc: the board directory's own may be longer than a socket address takes.
        self.listener.bind("/proc/self/fd/%d/%s" % (dir_fd, sock_name))
        self.listener.listen(1)
        self.conn = None
        self.thread = threading.Thread(target=self._run, name="disk-" + part, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.conn, _ = self.listener.accept()
        except OSError:
            return  # closed before QEMU came
        try:
            if self._negotiate():
                self._serve()
        except (OSError, EOFError, ValueError):
            pass  # QEMU went away (a power-off or the cut itself)

    def _recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _reply(self, option, kind, data=b""):
        self.conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, kind, len(data)) + data)

    def _negotiate(self):
        self.conn.sendall(NBDMAGIC + struct.pack(">QH", IHAVEOPT, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES))
        (client_flags,) = struct.unpack(">I", self._recv(4))
        while True:
            magic, option, length = struct.unpack(">QII", self._recv(16))
            if magic != IHAVEOPT or length > 65536:
                raise ValueError("not an NBD option")
            data = self._recv(length)
            if option == OPT_EXPORT_NAME:
                self.conn.sendall(struct.pack(">QH", self.size, TRANSMISSION_FLAGS)
                                  + (b"" if client_flags & FLAG_NO_ZEROES else b"\0" * 124))
                return True
            if option in (OPT_INFO, OPT_GO):
                self._reply(option, REP_INFO, struct.pack(">HQH", INFO_EXPORT, self.size, TRANSMISSION_FLAGS))
                self._reply(option, REP_INFO, struct.pack(">HIII", INFO_BLOCK_SIZE, 1, 4096, MAX_REQUEST))
                self._reply(option, REP_ACK)
                if option == OPT_GO:
                    return True
            elif option == OPT_ABORT:
                self._reply(option, REP_ACK)
                return False
            else:  # structured replies, meta contexts, TLS: a plain server does without them
                self._reply(option, REP_ERR_UNSUP)

    def _answer(self, cookie, error=0, data=b""):
        self.conn.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, cookie) + data)

    def _serve(self):
        while True:
            magic, _flags, kind, cookie, offset, length = struct.unpack(">IHHQQI", self._recv(28))
            if magic != REQUEST_MAGIC:
                raise ValueError("not an NBD request")
            in_range = length <= MAX_REQUEST and offset + length <= self.size
            if kind == CMD_READ:
                if not in_range:
                    self._answer(cookie, EINVAL)
                    continue
                data = self.counter.request("read", self.part, offset, length,
                                            lambda _=None: os.pread(self.fd, length, offset))
                if data is None:
                    break  # the power is gone: no answer
                self._answer(cookie, 0, data)
            elif kind == CMD_WRITE:
                if length > MAX_REQUEST:
                    raise ValueError("an NBD write larger than announced")
                data = self._recv(length)
                if not in_range:
                    self._answer(cookie, EINVAL)
                    continue
                if self.counter.request("write", self.part, offset, length,
                                        lambda n=length: os.pwrite(self.fd, data[:n], offset)) is None:
                    break  # the power is gone: no answer, nothing stored
                self._answer(cookie)
            elif kind == CMD_FLUSH:
                if not self.counter.flush(self.part):
                    break
                self._answer(cookie)
            elif kind == CMD_DISC:
                return
            else:
                self._answer(cookie, EINVAL)
        while self.conn.recv(65536):  # until QEMU is gone
            pass

    def close(self):
        for sock in (self.listener, self.conn):
            if sock:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        self.thread.join(5)
        os.close(self.fd)


class Disks:
    """The served disks of one power-on: started before QEMU (it connects to them as it starts), closed
    after it has gone."""

    def __init__(self, board, plan, run_dir, dir_fd, power_fail):
        self.servers = {}
        self.counter = Counter(os.path.join(run_dir, REQUESTS_LOG), plan.cut, plan.cut_spec, power_fail)
        try:
            for part in sorted(plan.served):
                self.servers[part] = DiskServer(part, flash_path(board.path, part), dir_fd, socket_name(part),
                                                self.counter)
        except BaseException:
            self.close()
            raise

    @property
    def cut_text(self):
        return self.counter.cut_text

    def close(self):
        for server in self.servers.values():
            server.close()
        self.servers = {}
        self.counter.close()


def socket_name(part):
    return "disk-%s.sock" % part


def qemu_drive(part):
    """QEMU's -blockdev for a served partition (its socket relative to QEMU's working directory)."""
    return ["-blockdev", "driver=nbd,node-name=flash-%s,server.type=unix,server.path=%s,export=%s"
            % (part, socket_name(part), part)]


def kill_now(pidfd):
    """Takes the board's power away at once: QEMU killed wherever it is."""
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except OSError:
        pass
