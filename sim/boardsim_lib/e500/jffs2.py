"""The board's user partition as the kernel keeps it: a big-endian jffs2 image on the user flash.

make_image builds the partition from BOARD/user with mtd-utils' mkfs.jffs2. read_image and extract_to read
it back the way the kernel mounts it (the on-flash format is the kernel's public interface), so that after a
power-off BOARD/user shows what the board's /user holds. tree_stamp tells whether BOARD/user changed since.
"""
import dataclasses
import hashlib
import os
import re
import secrets
import stat
import struct
import subprocess
import zlib

MAGIC = 0x1985
NODE_ACCURATE = 0x2000
COMPAT_MASK = 0xC000
FEATURE_INCOMPAT = 0xC000
FEATURE_ROCOMPAT = 0x8000
FEATURE_RWCOMPAT_COPY = 0x4000
FEATURE_RWCOMPAT_DELETE = 0x0000
NODETYPE_DIRENT = 0xE001
NODETYPE_INODE = 0xE002
NODETYPE_CLEANMARKER = 0x2003
NODETYPE_PADDING = 0x2004
NODETYPE_SUMMARY = 0x2006
NODETYPE_XATTR = 0xE008
NODETYPE_XREF = 0xE009

COMPR_NONE = 0x00
COMPR_ZERO = 0x01
COMPR_RTIME = 0x02
COMPR_ZLIB = 0x06
COMPRESSOR_NAMES = {0x03: "rubinmips", 0x04: "copy", 0x05: "dynrubin", 0x07: "lzo"}

HEADER_SIZE = 12  # magic, nodetype, totlen, hdr_crc
INODE_SIZE = 68  # struct jffs2_raw_inode without its data
DIRENT_SIZE = 40  # struct jffs2_raw_dirent without its name
CLEANMARKER_SIZE = 12
INODE_HEADER = struct.Struct(">HHII IIIHHIIIIIIIBBHII")
DIRENT_HEADER = struct.Struct(">HHII IIIIBBxxII")
ROOT_INO = 1
MAX_NAME_LEN = 254

# The kernel looks at the first 256 bytes of an erase block: all 0xFF there means the block is erased.
EMPTY_SCAN_SIZE = 256
# After a lone cleanmarker it looks only this far (into its first read of the block) for more nodes.
CLEANMARKER_SCAN_END = EMPTY_SCAN_SIZE // 8

# A sparse file may claim up to 4 GiB; this reader holds files in memory, so it refuses what a 16 MiB
# board partition cannot sensibly hold rather than exhausting the host.
MAX_FILE_SIZE = 256 * 1024 * 1024
MAX_DEPTH = 256

ERASED_WORD = b"\xff\xff\xff\xff"
_NOT_ERASED = re.compile(rb"[^\xff]")


class Jffs2Error(Exception):
    """A partition image that cannot be made or read, with a one-line reason."""


@dataclasses.dataclass
class File:
    content: bytes
    mode: int  # permission bits, setuid/setgid/sticky included
    mtime: int  # seconds since the epoch, as jffs2 keeps them


@dataclasses.dataclass
class Symlink:
    target: str
    mtime: int


@dataclasses.dataclass
class Directory:
    entries: dict  # name -> File | Symlink | Directory
    mode: int
    mtime: int


def jffs2_crc(data):
    """jffs2's CRC-32: the kernel's crc32(0, ...), which is zlib's CRC-32 without the two inversions."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def pad4(n):
    return (n + 3) & ~3


def check_geometry(size, erase_size):
    if erase_size < EMPTY_SCAN_SIZE or erase_size % 4:
        raise Jffs2Error(f"erase size {erase_size} is not a usable jffs2 erase block size")
    if size is not None and (size <= 0 or size % erase_size):
        raise Jffs2Error(f"partition size {size} is not a whole number of {erase_size}-byte erase blocks")


def make_image(src_dir, out_path, size, erase_size):
    """Writes out_path as the user partition (size bytes) holding src_dir's tree, as mkfs.jffs2 makes it.

    out_path is replaced only by a complete image: a tree too big for the partition, or a failing mkfs.jffs2,
    leaves it as it was and raises Jffs2Error."""
    check_geometry(size, erase_size)
    if not os.path.isdir(src_dir):
        raise Jffs2Error(f"{src_dir} is not a directory")
    out_dir = os.path.dirname(os.path.abspath(out_path))
    tmp = os.path.join(out_dir, f".{os.path.basename(out_path)}.{secrets.token_hex(4)}.tmp")
    command = ["mkfs.jffs2", "-b", "-e", str(erase_size), f"--pad={size}", "-n", "-d", src_dir, "-o", tmp]
    try:
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace", check=False)
        except FileNotFoundError:
            raise Jffs2Error("mkfs.jffs2 is not installed (mtd-utils): run scripts/setup.sh") from None
        if done.returncode != 0:
            lines = [line.strip() for line in (done.stderr + done.stdout).splitlines() if line.strip()]
            reason = lines[-1] if lines else f"exit status {done.returncode}"
            raise Jffs2Error(f"mkfs.jffs2 could not make the user partition from {src_dir}: {reason}")
        made = os.path.getsize(tmp)
        if made > size:
            raise Jffs2Error(f"{src_dir} needs {made} bytes as jffs2, more than the user partition's {size}")
        if made < size:
            with open(tmp, "ab") as f:
                f.write(b"\xff" * (size - made))  # the rest of the partition, erased
        os.replace(tmp, out_path)
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)


@dataclasses.dataclass
class InodeNode:
    at: int  # offset of the node in the image
    order: int  # position in the scan, for nodes of equal version
    totlen: int
    ino: int
    version: int
    mode: int
    isize: int
    mtime: int
    offset: int
    csize: int
    dsize: int
    compr: int
    data_crc: int


@dataclasses.dataclass
class Dirent:
    order: int
    pino: int
    version: int
    ino: int  # 0: the name was deleted
    mctime: int
    name: bytes


@dataclasses.dataclass
class Scan:
    """What the kernel's mount-time scan of the whole partition collects."""
    inodes: dict = dataclasses.field(default_factory=dict)  # ino -> [InodeNode] with a good node CRC
    dirents: dict = dataclasses.field(default_factory=dict)  # pino -> {name: the newest Dirent}
    known: set = dataclasses.field(default_factory=set)  # inode numbers the scan has seen
    order: int = 0
    nodes: int = 0  # nodes the kernel takes in, of every kind
    free_blocks: int = 0  # erased, or holding only a cleanmarker
    erase_blocks: int = 0  # to be erased again before use: erased-looking or holding nothing valid


def be16(data, at):
    return (data[at] << 8) | data[at + 1]


def be32(data, at):
    return int.from_bytes(data[at:at + 4], "big")


def next_written_word(data, pos, end):
    """The offset of the first word at or after pos (word aligned) holding a byte other than 0xFF."""
    found = _NOT_ERASED.search(data, pos, end)
    return end if found is None else found.start() & ~3


def next_candidate_word(data, pos, end):
    """The next word from pos that the scan does not skip as garbage: an erased word or one starting with
    the node magic. Skipping straight to it is what stepping 4 bytes at a time would do, only faster."""
    best = end
    at = data.find(b"\x19\x85", pos, end)
    while at != -1 and at & 3:
        at = data.find(b"\x19\x85", at + 1, end)
    if at != -1:
        best = at
    at = data.find(ERASED_WORD, pos, best)
    while at != -1 and at & 3:
        at = data.find(ERASED_WORD, at + 1, best)
    if at != -1:
        best = at
    return best


def scan_block(data, start, end, scan):
    """Collects the nodes of one erase block, following the kernel's jffs2_scan_eraseblock."""
    ofs = next_written_word(data, start, start + EMPTY_SCAN_SIZE)
    if ofs >= start + EMPTY_SCAN_SIZE:
        scan.erase_blocks += 1  # erased: the kernel erases it once more and then uses it
        scan.free_blocks += 1
        return
    dirty = ofs > start
    linked = 0  # nodes the kernel links into this block
    data_nodes = 0  # of those, the ones other than a cleanmarker
    prevofs = -1
    while ofs < end:
        if ofs == prevofs:
            dirty = True
            ofs += 4
            continue
        prevofs = ofs
        if end - ofs < HEADER_SIZE:
            dirty = True
            break
        if data[ofs:ofs + 4] == ERASED_WORD:
            written = next_written_word(data, ofs + 4, end)
            if linked == 1 and data_nodes == 0 and not dirty and written - start >= CLEANMARKER_SCAN_END:
                # a freshly erased block with its cleanmarker: the kernel takes the rest as free space
                scan.free_blocks += 1
                return
            if written >= end:
                break
            dirty = True
            ofs = written
            continue
        if be16(data, ofs) != MAGIC:
            dirty = True
            ofs = next_candidate_word(data, ofs + 4, end)
            continue
        nodetype = be16(data, ofs + 2)
        totlen = be32(data, ofs + 4)
        header = struct.pack(">HHI", MAGIC, nodetype | NODE_ACCURATE, totlen)
        if jffs2_crc(header) != be32(data, ofs + 8) or ofs + totlen > end:
            dirty = True
            ofs = next_candidate_word(data, ofs + 4, end)
            continue
        if not nodetype & NODE_ACCURATE:
            dirty = True  # marked obsolete when a newer node replaced it
            ofs += pad4(totlen)
            continue
        if nodetype == NODETYPE_INODE:
            if scan_inode_node(data, ofs, end, totlen, scan):
                linked += 1
                data_nodes += 1
                scan.nodes += 1
            else:
                dirty = True
            ofs += pad4(totlen)
        elif nodetype == NODETYPE_DIRENT:
            if scan_dirent_node(data, ofs, end, scan):
                linked += 1
                data_nodes += 1
                scan.nodes += 1
            else:
                dirty = True
            ofs += pad4(totlen)
        elif nodetype == NODETYPE_CLEANMARKER:
            if totlen != CLEANMARKER_SIZE or linked:
                dirty = True
            else:
                linked += 1
                scan.nodes += 1
            ofs += CLEANMARKER_SIZE
        elif nodetype in (NODETYPE_XATTR, NODETYPE_XREF):
            # extended attributes: the board's /user has none, and a reader of file content needs none
            linked += 1
            data_nodes += 1
            scan.nodes += 1
            ofs += pad4(totlen)
        else:
            compat = nodetype & COMPAT_MASK
            if compat == FEATURE_INCOMPAT:
                raise Jffs2Error(f"node type 0x{nodetype:04x} at 0x{ofs:08x} is unknown to jffs2: "
                                 "the kernel refuses to mount this partition")
            if compat == FEATURE_RWCOMPAT_COPY:
                linked += 1
                data_nodes += 1
                scan.nodes += 1
            else:
                dirty = True  # padding, erase block summaries, and what a read-only mount may skip
            ofs += pad4(totlen)
    if linked == 1 and data_nodes == 0 and not dirty:
        scan.free_blocks += 1
    elif not linked:
        scan.erase_blocks += 1


def scan_inode_node(data, ofs, end, totlen, scan):
    if ofs + INODE_SIZE > end:
        return False
    fields = INODE_HEADER.unpack_from(data, ofs)
    (_, _, _, _, ino, version, mode, _uid, _gid, isize, _atime, mtime, _ctime, offset, csize, dsize, compr,
     _usercompr, _flags, data_crc, node_crc) = fields
    if jffs2_crc(data[ofs:ofs + INODE_SIZE - 8]) != node_crc:
        return False  # torn or corrupt
    scan.known.add(ino)
    scan.order += 1
    node = InodeNode(at=ofs, order=scan.order, totlen=totlen, ino=ino, version=version, mode=mode,
                     isize=isize, mtime=mtime, offset=offset, csize=csize, dsize=dsize, compr=compr,
                     data_crc=data_crc)
    scan.inodes.setdefault(ino, []).append(node)
    return True


def scan_dirent_node(data, ofs, end, scan):
    if ofs + DIRENT_SIZE > end:
        return False
    (_, _, _, _, pino, version, ino, mctime, nsize, _type, node_crc, name_crc) = \
        DIRENT_HEADER.unpack_from(data, ofs)
    if jffs2_crc(data[ofs:ofs + DIRENT_SIZE - 8]) != node_crc:
        return False
    if ofs + DIRENT_SIZE + nsize > end:
        return False
    name = bytes(data[ofs + DIRENT_SIZE:ofs + DIRENT_SIZE + nsize])
    name = name.split(b"\0", 1)[0]  # the kernel keeps a name with zeroes in it up to its first zero
    if jffs2_crc(name) != name_crc:
        return False
    scan.known.add(pino)
    scan.order += 1
    dirent = Dirent(order=scan.order, pino=pino, version=version, ino=ino, mctime=mctime, name=name)
    names = scan.dirents.setdefault(pino, {})
    older = names.get(name)
    if older is None or dirent.version >= older.version:
        names[name] = dirent  # per name the newest dirent stands, a deletion (ino 0) included
    return True


def scan_partition(data, erase_size):
    """Scans every whole erase block of the partition; the kernel ignores a partial one at the end."""
    scan = Scan()
    blocks = len(data) // erase_size
    for block in range(blocks):
        scan_block(data, block * erase_size, (block + 1) * erase_size, scan)
    if scan.erase_blocks and not scan.nodes and scan.free_blocks != blocks:
        raise Jffs2Error("the partition holds no jffs2 filesystem and is not erased: "
                         "the kernel refuses to mount it")
    return scan


def read_image(path, erase_size):
    """The tree the kernel mounts from the partition image at path: a Directory of File, Symlink and
    Directory entries (device nodes, fifos and sockets left out; hard links read as copies).

    An erased partition reads as an empty filesystem; torn and obsolete nodes are skipped as the kernel
    skips them. Raises Jffs2Error for what the kernel would not mount or read."""
    check_geometry(None, erase_size)
    with open(path, "rb") as f:
        data = f.read()
    return read_partition(data, erase_size)


def read_partition(data, erase_size):
    check_geometry(None, erase_size)
    scan = scan_partition(data, erase_size)
    root = read_inode(data, scan, ROOT_INO, "/", 0, set())
    if not isinstance(root, Directory):
        raise Jffs2Error("the partition's root inode is not a directory")
    return root


def good_nodes(data, nodes):
    """The inode's nodes that the kernel keeps when it reads the inode, each with the size it covers."""
    good = []
    for node in nodes:
        if node.offset > node.isize or pad4(node.csize + INODE_SIZE) != pad4(node.totlen):
            continue
        size = node.dsize
        if size and node.csize:
            payload = data[node.at + INODE_SIZE:node.at + INODE_SIZE + node.csize]
            if jffs2_crc(payload) != node.data_crc:
                continue  # torn while it was written
        good.append((node, size))
    return good


@dataclasses.dataclass
class Listing:
    entries: dict  # name -> Dirent, deleted names left out
    dirents: int  # the dirents the kernel reads for the directory, deletions included
    mctime_version: int
    mctime: int


def list_directory(scan, ino):
    """The directory's dirents as the kernel reads them when it reads the directory."""
    listing = Listing({}, 0, 0, 0)
    for name, dirent in scan.dirents.get(ino, {}).items():
        if dirent.ino and dirent.ino not in scan.known:
            continue  # points at an inode of which nothing is left
        listing.dirents += 1
        if dirent.version > listing.mctime_version and dirent.mctime:
            listing.mctime_version, listing.mctime = dirent.version, dirent.mctime
        if dirent.ino:
            listing.entries[name] = dirent
    return listing


def read_inode(data, scan, ino, path, depth, seen_dirs):
    """One inode as the kernel reads it, or None where the kernel reads nothing usable (an I/O error on
    the board) or the inode is a device node, fifo or socket."""
    good = good_nodes(data, scan.inodes.get(ino, []))
    listing = list_directory(scan, ino)
    if not good:
        if ino != ROOT_INO and not listing.dirents:
            return None
        # The root, and a directory whose own node is lost: the kernel fakes one.
        return read_directory(data, scan, ino, listing.entries, 0o755, 0, path, depth, seen_dirs)
    latest = max(good, key=lambda item: (item[0].version, -item[0].order))[0]
    kind = stat.S_IFMT(latest.mode)
    if kind == stat.S_IFDIR:
        # a directory's times follow its newest dirent when that is newer than its own newest node
        mtime = listing.mctime if listing.mctime_version > latest.version else latest.mtime
        return read_directory(data, scan, ino, listing.entries, stat.S_IMODE(latest.mode), mtime, path, depth,
                              seen_dirs)
    if kind == stat.S_IFREG:
        return File(read_content(data, good, latest.isize, path), stat.S_IMODE(latest.mode), latest.mtime)
    if kind == stat.S_IFLNK:
        # the kernel takes the target from the newest node's bytes as they are on flash, up to the longest
        # name it allows
        if not latest.dsize or latest.csize > MAX_NAME_LEN:
            return None
        target = bytes(data[latest.at + INODE_SIZE:latest.at + INODE_SIZE + latest.csize]).split(b"\0", 1)[0]
        return Symlink(os.fsdecode(target), latest.mtime)
    return None


def read_directory(data, scan, ino, entries, mode, mtime, path, depth, seen_dirs):
    if depth >= MAX_DEPTH:
        raise Jffs2Error(f"{path}: directories nested deeper than {MAX_DEPTH}")
    seen_dirs.add(ino)
    directory = Directory({}, mode, mtime)
    for name in sorted(entries):
        dirent = entries[name]
        if name in (b"", b".", b"..") or b"/" in name:
            continue  # no host directory can hold such a name
        if dirent.ino in seen_dirs:
            continue  # a directory linked twice shows once, and never inside itself
        text = os.fsdecode(name)
        child = read_inode(data, scan, dirent.ino, os.path.join(path, text), depth + 1, seen_dirs)
        if child is not None:
            directory.entries[text] = child
    return directory


def read_content(data, good, isize, path):
    """A regular file's bytes: data nodes laid over each other in version order, holes read as zeros,
    cut to the newest node's size (and, as the kernel does, to the end of the data it has)."""
    frags = sorted(((node, size) for node, size in good if size), key=lambda item: (item[0].version,
                                                                                     -item[0].order))
    extent = max((node.offset + size for node, size in frags), default=0)
    length = min(isize, extent)
    if length > MAX_FILE_SIZE:
        raise Jffs2Error(f"{path}: {length} bytes is more than this reader holds")
    content = bytearray(length)
    for node, size in frags:
        if node.offset >= length:
            continue
        take = min(size, length - node.offset)
        content[node.offset:node.offset + take] = node_data(data, node, size, path)[:take].ljust(take, b"\0")
    return bytes(content)


def node_data(data, node, size, path):
    if node.compr == COMPR_ZERO:
        return bytes(size)
    payload = bytes(data[node.at + INODE_SIZE:node.at + INODE_SIZE + node.csize])
    if node.compr == COMPR_NONE:
        return payload[:size]
    if node.compr == COMPR_ZLIB:
        return inflate(payload, size, path)
    if node.compr == COMPR_RTIME:
        return rtime_decompress(payload, size, path)
    name = COMPRESSOR_NAMES.get(node.compr, "an unknown compressor")
    raise Jffs2Error(f"{path}: data compressed with {name} (type {node.compr}), which this reader "
                     "does not decompress")


def inflate(payload, size, path):
    """The kernel's zlib decompressor: a zlib stream, read as raw deflate after its two header bytes (when
    they are a valid header without a preset dictionary) so that the Adler-32 check at its end is skipped."""
    wbits = zlib.MAX_WBITS
    if (len(payload) > 2 and not payload[1] & 0x20 and payload[0] & 0x0F == 8
            and ((payload[0] << 8) + payload[1]) % 31 == 0):
        wbits = -zlib.MAX_WBITS
        payload = payload[2:]
    try:
        return zlib.decompressobj(wbits).decompress(payload, size)
    except zlib.error as e:
        raise Jffs2Error(f"{path}: zlib data that does not inflate ({e})") from None


def rtime_decompress(payload, size, path):
    """jffs2's rtime: pairs of a literal byte and a count of bytes repeated from after the previous
    occurrence of that byte value."""
    out = bytearray(size)
    positions = [0] * 256
    outpos = pos = 0
    while outpos < size:
        if pos + 2 > len(payload):
            raise Jffs2Error(f"{path}: rtime data ends before its {size} bytes")
        value, repeat = payload[pos], payload[pos + 1]
        pos += 2
        out[outpos] = value
        outpos += 1
        backoffs = positions[value]
        positions[value] = outpos
        if repeat:
            if outpos + repeat > size:
                raise Jffs2Error(f"{path}: rtime data runs past its {size} bytes")
            if backoffs + repeat <= outpos:
                out[outpos:outpos + repeat] = out[backoffs:backoffs + repeat]
                outpos += repeat
            else:
                for _ in range(repeat):
                    out[outpos] = out[backoffs]
                    outpos += 1
                    backoffs += 1
    return bytes(out)


def extract_to(image_path, dest_dir, erase_size):
    """Makes dest_dir hold exactly the tree of the partition image: what the image lacks is removed, what
    differs is written, the rest is left alone. dest_dir itself stays (it may be in use), and no symlink
    inside it is ever followed. The image is read in full first, so an unreadable one changes nothing."""
    tree = read_image(image_path, erase_size)
    os.makedirs(dest_dir, exist_ok=True)
    fd = os.open(dest_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        sync_directory(fd, tree)
    finally:
        os.close(fd)


def same_kind(st, want):
    if isinstance(want, Directory):
        return stat.S_ISDIR(st.st_mode)
    if isinstance(want, Symlink):
        return stat.S_ISLNK(st.st_mode)
    return stat.S_ISREG(st.st_mode)


def sync_directory(dfd, directory):
    present = {}
    for name in os.listdir(dfd):
        st = os.stat(name, dir_fd=dfd, follow_symlinks=False)
        want = directory.entries.get(name)
        if want is None or not same_kind(st, want):
            remove_entry(dfd, name, st)
        else:
            present[name] = st
    for name, want in sorted(directory.entries.items()):
        st = present.get(name)
        if isinstance(want, Directory):
            if st is None:
                os.mkdir(name, 0o700, dir_fd=dfd)
            cfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dfd)
            try:
                os.fchmod(cfd, want.mode | stat.S_IRWXU)  # room to work in, whatever the final mode
                sync_directory(cfd, want)
                os.fchmod(cfd, want.mode)
                os.utime(cfd, ns=(want.mtime * 10**9, want.mtime * 10**9))
            finally:
                os.close(cfd)
        elif isinstance(want, Symlink):
            if st is None or os.readlink(name, dir_fd=dfd) != want.target:
                tmp = temp_name()
                os.symlink(want.target, tmp, dir_fd=dfd)
                os.replace(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
            set_mtime(dfd, name, want.mtime)
        else:
            if st is None or stat.S_IMODE(st.st_mode) != want.mode or not same_content(dfd, name, st, want):
                write_file(dfd, name, want)
            elif st.st_mtime_ns != want.mtime * 10**9:
                set_mtime(dfd, name, want.mtime)


def set_mtime(dfd, name, mtime):
    os.utime(name, ns=(mtime * 10**9, mtime * 10**9), dir_fd=dfd, follow_symlinks=False)


def temp_name():
    return f".jffs2-{secrets.token_hex(6)}.tmp"


def same_content(dfd, name, st, want):
    if st.st_size != len(want.content):
        return False
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
    except OSError:
        return False
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return False
        return f.read(len(want.content) + 1) == want.content


def write_file(dfd, name, want):
    """Writes a new file beside the old one and renames it over: a symlink or hard link in its place is
    replaced, never written through."""
    tmp = temp_name()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dfd)
    try:
        with open(fd, "wb", closefd=False) as f:
            f.write(want.content)
        os.fchmod(fd, want.mode)
        os.utime(fd, ns=(want.mtime * 10**9, want.mtime * 10**9))
    except BaseException:
        os.close(fd)
        os.unlink(tmp, dir_fd=dfd)
        raise
    os.close(fd)
    os.replace(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)


def remove_entry(dfd, name, st):
    """Removes one entry of the directory at dfd; a directory goes with everything in it, symlinks inside
    it removed as links."""
    if not stat.S_ISDIR(st.st_mode):
        os.unlink(name, dir_fd=dfd)
        return
    cfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dfd)
    try:
        os.fchmod(cfd, stat.S_IMODE(st.st_mode) | stat.S_IRWXU)
        for child in os.listdir(cfd):
            remove_entry(cfd, child, os.stat(child, dir_fd=cfd, follow_symlinks=False))
    finally:
        os.close(cfd)
    os.rmdir(name, dir_fd=dfd)


def tree_stamp(path):
    """A fingerprint of the tree at path: every entry's path, type, mode, size, mtime (ns) and symlink
    target. It changes when anything in the tree is added, removed, rewritten, touched or chmodded; a
    directory's own size (which depends on the host filesystem's bookkeeping) is left out."""
    digest = hashlib.sha256()
    top = os.fsencode(path)
    try:
        st = os.lstat(top)
    except FileNotFoundError:
        return "absent"
    digest.update(b".\0%o\0%d\n" % (st.st_mode, st.st_mtime_ns))
    pending = [b""]
    while pending:
        rel = pending.pop()
        with os.scandir(os.path.join(top, rel) if rel else top) as it:
            entries = sorted(it, key=lambda e: e.name)
        for entry in entries:
            st = entry.stat(follow_symlinks=False)
            name = rel + b"/" + entry.name if rel else entry.name
            size = 0 if stat.S_ISDIR(st.st_mode) else st.st_size
            digest.update(b"%s\0%o\0%d\0%d" % (name, st.st_mode, size, st.st_mtime_ns))
            if stat.S_ISLNK(st.st_mode):
                digest.update(b"\0" + os.readlink(entry.path))
            elif stat.S_ISDIR(st.st_mode):
                pending.append(name)
            digest.update(b"\n")
    return digest.hexdigest()
