"""The e500 machine's user partition: images made by the real mkfs.jffs2 -b read back as the trees they came
from, and images built here node by node (CRCs and layout as the kernel writes them) for what only a running
kernel leaves behind: rewrites, truncations, deletions, renames, torn writes, erased blocks."""
import os
import random
import stat
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))

from boardsim_lib.e500 import jffs2  # noqa: E402

E = 65536
SIZE = 16 * E
T = 1_700_000_000

DT_DIR, DT_REG, DT_LNK = 4, 8, 10
S_FILE = stat.S_IFREG | 0o644
S_DIR = stat.S_IFDIR | 0o755


# ---- the host side of a tree, in the reader's terms -------------------------------------------------


def host_tree(path):
    st = os.lstat(path)
    entries = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        s = os.lstat(full)
        if stat.S_ISDIR(s.st_mode):
            entries[name] = host_tree(full)
        elif stat.S_ISLNK(s.st_mode):
            entries[name] = jffs2.Symlink(os.readlink(full), int(s.st_mtime))
        elif stat.S_ISREG(s.st_mode):
            entries[name] = jffs2.File(Path(full).read_bytes(), stat.S_IMODE(s.st_mode), int(s.st_mtime))
    return jffs2.Directory(entries, stat.S_IMODE(st.st_mode), int(st.st_mtime))


def flatten(tree, dir_mtimes=False, prefix=""):
    """{path: what is there}, for assertions that name the path that differs."""
    flat = {}
    for name, entry in tree.entries.items():
        path = prefix + "/" + name
        if isinstance(entry, jffs2.Directory):
            flat[path] = ("dir", oct(entry.mode), entry.mtime if dir_mtimes else None)
            flat.update(flatten(entry, dir_mtimes, path))
        elif isinstance(entry, jffs2.Symlink):
            flat[path] = ("symlink", entry.target, entry.mtime)
        else:
            flat[path] = ("file", oct(entry.mode), entry.mtime, len(entry.content), entry.content)
    return flat


def mkfs(src, out, *options, erase=E, size=SIZE):
    subprocess.run(["mkfs.jffs2", "-b", "-e", str(erase), f"--pad={size}", "-n", *options, "-d", str(src),
                    "-o", str(out)], check=True, capture_output=True)


def put(path, data, mode=0o644, mtime=T):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.chmod(path, mode)
    os.utime(path, (mtime, mtime))


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def text(n):
    words = b"flash erase block kernel slot image rescue tftp xmodem eeprom "
    return (words * (n // len(words) + 1))[:n]


# ---- trees for the round trips through mkfs.jffs2 ------------------------------------------------------


def nested_partition():
    return partition(dirent(1, 1, 2, "inner"), inode(2, 1, b"inner file"), size=4096, erase=4096)


def tree_empty(root):
    pass


def tree_nested(root):
    put(root / "a/b/c/d/deep.txt", b"four levels down\n", mtime=T + 1)
    # a file whose bytes look like nodes: uncompressed, only its own node's length tells where it ends
    put(root / "a/partition-copy", b"\x19\x85\xe0\x01" + b"\0" * 8 + nested_partition(), mtime=T + 4)
    put(root / "a/top.txt", b"top\n", mtime=T + 2)
    (root / "a/b/empty").mkdir()
    (root / "sibling").mkdir()
    put(root / "sibling/x", b"x", mtime=T + 3)


def tree_large(root):
    # over several erase blocks, part incompressible, part compressible, with an odd end
    put(root / "images/image2", noise(300_000, 1) + text(200_000) + b"\x00" * 70_001, mtime=T + 10)
    put(root / "runs.bin", b"a" * 9000 + b"ab" * 5000 + bytes(range(256)) * 20, mtime=T + 11)


def tree_holes(root):
    with open(root / "sparse", "wb") as f:
        f.seek(100_000)
        f.write(b"end")
    with open(root / "trailing-hole", "wb") as f:
        f.write(b"start")
        f.truncate(70_000)
    put(root / "zeros", bytes(20_000))
    put(root / "empty", b"")
    for name in ("sparse", "trailing-hole"):
        os.utime(root / name, (T, T))


def tree_symlinks(root):
    put(root / "target.txt", b"t\n")
    (root / "dir").mkdir()
    links = {"rel": "target.txt", "abs": "/user/images/image2", "dangling": "no/such/file",
             "todir": "dir", "long": "d/" * 100 + "end", "dir/up": "../target.txt"}
    for name, target in links.items():
        os.symlink(target, root / name)
        os.utime(root / name, (T + 5, T + 5), follow_symlinks=False)


def tree_modes(root):
    for mode in (0o600, 0o640, 0o644, 0o700, 0o755, 0o444, 0o4755, 0o2755, 0o400):
        put(root / f"file{mode:04o}", b"mode %o\n" % mode, mode=mode)
    for mode in (0o700, 0o750, 0o555, 0o1777):
        d = root / f"dir{mode:04o}"
        d.mkdir()
        put(d / "inside", b"in\n")
        os.chmod(d, mode)


def tree_names(root):
    for name in ("with space", "  leading", "trailing ", "häuschen.txt", "日本語", "-dash", "a.b.c",
                 "x" * 254, "tab\tand\nnewline"):
        put(root / name, name.encode() + b"\n")
    put(root / os.fsdecode(b"not-utf8-\xff\xfe"), b"bytes\n")
    (root / "dir with space").mkdir()
    put(root / "dir with space/ünïcode", b"u\n")


def tree_hard_links(root):
    put(root / "images/image1", text(10_000))
    os.link(root / "images/image1", root / "images/same")
    os.link(root / "images/image1", root / "other-dir-link")


TREES = [tree_empty, tree_nested, tree_large, tree_holes, tree_symlinks, tree_modes, tree_names,
         tree_hard_links]
COMPRESSION = {"priority": [], "none": ["-m", "none"], "zlib-only": ["-x", "rtime"],
               "rtime-only": ["-x", "zlib"], "size": ["-m", "size"]}


@pytest.mark.parametrize("compression", COMPRESSION)
@pytest.mark.parametrize("build", TREES, ids=[t.__name__[5:] for t in TREES])
def test_mkfs_image_reads_back_as_its_tree(tmp_path, build, compression):
    src = tmp_path / "src"
    src.mkdir()
    build(src)
    mkfs(src, tmp_path / "user.bin", *COMPRESSION[compression])
    tree = jffs2.read_image(tmp_path / "user.bin", E)
    assert flatten(tree) == flatten(host_tree(src))


def test_compression_modes_give_the_node_kinds_they_name(tmp_path):
    # the round trips above read zlib and rtime nodes only if mkfs wrote them
    src = tmp_path / "src"
    src.mkdir()
    tree_large(src)
    kinds = {}
    for name, options in COMPRESSION.items():
        mkfs(src, tmp_path / f"{name}.bin", *options)
        scan = jffs2.scan_partition((tmp_path / f"{name}.bin").read_bytes(), E)
        kinds[name] = {node.compr for nodes in scan.inodes.values() for node in nodes}
    assert kinds["none"] == {jffs2.COMPR_NONE}
    assert jffs2.COMPR_ZLIB in kinds["zlib-only"] and jffs2.COMPR_RTIME not in kinds["zlib-only"]
    assert jffs2.COMPR_RTIME in kinds["rtime-only"] and jffs2.COMPR_ZLIB not in kinds["rtime-only"]


def test_directory_mtime_follows_its_newest_dirent_as_the_kernel_reads_it(tmp_path):
    # mkfs.jffs2 numbers dirents across the whole image, each with its child's mtime, so past the first
    # directory a dirent is newer than its directory's own node, and the kernel shows the directory with
    # the time of its last entry
    src = tmp_path / "src"
    put(src / "one/only", b"1", mtime=T + 1)
    for i in range(3):
        put(src / f"three/f{i}", b"3", mtime=T + 10 + i)
    (src / "zempty").mkdir()
    for d in ("one", "three", "zempty"):
        os.utime(src / d, (T + 100, T + 100))
    mkfs(src, tmp_path / "user.bin")
    tree = jffs2.read_image(tmp_path / "user.bin", E)
    assert [tree.entries[d].mtime for d in ("one", "three", "zempty")] == [T + 1, T + 12, T + 100]


def test_full_size_partition_with_small_erase_blocks(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    tree_large(src)
    tree_nested(src)
    mkfs(src, tmp_path / "user.bin", erase=16384, size=16 * 1024 * 1024)
    assert flatten(jffs2.read_image(tmp_path / "user.bin", 16384)) == flatten(host_tree(src))


def test_lzo_data_is_refused_with_the_file_named(tmp_path):
    src = tmp_path / "src"
    put(src / "images/text", text(50_000))
    mkfs(src, tmp_path / "user.bin", "-X", "lzo", "-x", "zlib", "-x", "rtime")
    with pytest.raises(jffs2.Jffs2Error, match=r"^/images/text: data compressed with lzo"):
        jffs2.read_image(tmp_path / "user.bin", E)


# ---- make_image ---------------------------------------------------------------------------------------


def test_make_image_pads_to_the_partition_and_keeps_the_tree(tmp_path):
    src = tmp_path / "user"
    src.mkdir()
    tree_nested(src)
    tree_symlinks(src)
    tree_modes(src)
    out = tmp_path / "flash/user-char.bin"
    out.parent.mkdir()
    jffs2.make_image(str(src), str(out), SIZE, E)
    data = out.read_bytes()
    assert len(data) == SIZE
    assert data[:2] == b"\x19\x85"  # big-endian magic
    assert data[-E:] == b"\xff" * E
    assert flatten(jffs2.read_image(out, E)) == flatten(host_tree(src))
    assert sorted(p.name for p in out.parent.iterdir()) == ["user-char.bin"]


def test_make_image_of_empty_directory_is_an_erased_partition(tmp_path):
    (tmp_path / "user").mkdir()
    jffs2.make_image(str(tmp_path / "user"), str(tmp_path / "user.bin"), SIZE, E)
    assert (tmp_path / "user.bin").read_bytes() == b"\xff" * SIZE


def test_make_image_refuses_a_tree_too_big_and_keeps_the_old_partition(tmp_path):
    src = tmp_path / "user"
    put(src / "big", noise(SIZE + E, 2))
    out = tmp_path / "user.bin"
    out.write_bytes(b"old partition")
    with pytest.raises(jffs2.Jffs2Error) as e:
        jffs2.make_image(str(src), str(out), SIZE, E)
    message = str(e.value)
    assert "\n" not in message and "more than the user partition's 1048576" in message
    assert out.read_bytes() == b"old partition"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["user", "user.bin"]


@pytest.mark.parametrize("size,erase", [(SIZE + 1, E), (0, E), (SIZE, 100), (SIZE, 65538)])
def test_make_image_refuses_a_bad_geometry(tmp_path, size, erase):
    (tmp_path / "user").mkdir()
    with pytest.raises(jffs2.Jffs2Error):
        jffs2.make_image(str(tmp_path / "user"), str(tmp_path / "user.bin"), size, erase)
    assert not (tmp_path / "user.bin").exists()


def test_make_image_of_a_missing_directory_is_a_clear_error(tmp_path):
    with pytest.raises(jffs2.Jffs2Error, match="is not a directory"):
        jffs2.make_image(str(tmp_path / "nothing"), str(tmp_path / "user.bin"), SIZE, E)


# ---- a writer of nodes as the kernel lays them out ------------------------------------------------------


def crc(data):
    """The kernel's crc32(0, data): zlib's CRC-32 without the initial and final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def header(nodetype, totlen):
    head = struct.pack(">HHI", 0x1985, nodetype, totlen)
    return head + struct.pack(">I", crc(head))


def kernel_zlib(data):
    # fs/jffs2/compr_zlib.c: level 3, the input given with Z_PARTIAL_FLUSH, then Z_FINISH
    c = zlib.compressobj(3)
    return c.compress(data) + c.flush(zlib.Z_PARTIAL_FLUSH) + c.flush(zlib.Z_FINISH)


def inode(ino, version, data=b"", *, mode=S_FILE, offset=0, isize=None, mtime=T, atime=None, ctime=None,
          compr=0, dsize=None, uid=0, gid=0, csize=None):
    if compr == 6:
        payload = kernel_zlib(data)
    elif compr == 1:
        payload = b""
    else:
        payload = data
    if dsize is None:
        dsize = len(data)
    if isize is None:
        isize = offset + dsize
    atime = mtime if atime is None else atime
    ctime = mtime if ctime is None else ctime
    node = header(0xE002, 68 + len(payload)) + struct.pack(
        ">IIIHHIIIIIIIBBH", ino, version, mode, uid, gid, isize, atime, mtime, ctime, offset,
        len(payload) if csize is None else csize, dsize, compr, 0, 0)
    return node + struct.pack(">II", crc(payload), crc(node)) + payload


def dirent(pino, version, ino, name, *, mctime=T, dtype=DT_REG, extra=0):
    name = name.encode() if isinstance(name, str) else name
    node = header(0xE001, 40 + len(name) + extra) + struct.pack(">IIIIBBxx", pino, version, ino, mctime,
                                                                len(name), dtype)
    return node + struct.pack(">II", crc(node), crc(name)) + name + b"\0" * extra


def cleanmarker():
    return header(0x2003, 12)


def padding(n):
    return header(0x2004, n) + b"\0" * (n - 12)


def obsolete(node):
    """What the kernel does to a node that a newer one replaced: clears the ACCURATE bit in place,
    leaving the header CRC as it was."""
    nodetype = struct.unpack(">H", node[2:4])[0] & ~0x2000
    return node[:2] + struct.pack(">H", nodetype) + node[4:]


def corrupt(node, at):
    return node[:at] + bytes([node[at] ^ 0x55]) + node[at + 1:]


class Torn:
    """A node the power cut stopped after `keep` bytes: the rest of its space stays erased. Where the tear
    left even the header incomplete, the next mount takes the erased space after it as free and writes
    there (next_at_tear)."""

    def __init__(self, node, keep, next_at_tear=False):
        self.node, self.keep, self.next_at_tear = node, keep, next_at_tear


NEXT_BLOCK = "next block"


def partition(*items, erase=E, size=SIZE):
    """Nodes written one after another from the start of the partition, each at a 4-byte boundary, a node
    that does not fit going to the next erase block; everything else erased."""
    image = bytearray(b"\xff" * size)
    ofs = 0
    for item in items:
        if item is NEXT_BLOCK:
            ofs = (ofs // erase + 1) * erase
            continue
        node, keep = (item.node, item.keep) if isinstance(item, Torn) else (item, len(item))
        if ofs // erase != (ofs + len(node) - 1) // erase:
            ofs = (ofs // erase + 1) * erase
        image[ofs:ofs + keep] = node[:keep]
        written = keep if isinstance(item, Torn) and item.next_at_tear else len(node)
        ofs = (ofs + written + 3) & ~3
    return bytes(image)


def read(image, erase=E):
    return jffs2.read_partition(image, erase)


def files(tree):
    return {path: entry[-1] for path, entry in flatten(tree).items() if entry[0] == "file"}


def test_writer_makes_the_nodes_mkfs_makes(tmp_path):
    src = tmp_path / "src"
    put(src / "a", b"hello\n", mode=0o640, mtime=T + 7)
    os.utime(src / "a", (T - 100, T + 7))  # mkfs.jffs2 writes the mtime as all three times
    st = os.stat(src / "a")
    mkfs(src, tmp_path / "user.bin", "-m", "none")
    made = (tmp_path / "user.bin").read_bytes()
    expected = partition(
        dirent(1, 0, 2, "a", mctime=T + 7),
        inode(2, 1, b"hello\n", mode=st.st_mode, mtime=T + 7, uid=st.st_uid & 0xFFFF, gid=st.st_gid & 0xFFFF))
    assert made == expected


A = b"A" * 4096
ROOT_FILE = dirent(1, 1, 2, "f")

# (name, nodes, expected {path: content} of the files, expected other paths or None)
HAND_BUILT = [
    ("rewrite over part of a file",
     [ROOT_FILE, inode(2, 1, A, compr=6), inode(2, 2, A, offset=4096, compr=6),
      inode(2, 3, b"B" * 100, offset=5000, isize=8192)],
     {"/f": A + b"A" * 904 + b"B" * 100 + b"A" * 3092}),
    ("an older node found after a newer one",
     [ROOT_FILE, inode(2, 5, b"new", isize=3), inode(2, 4, b"old", isize=3)],
     {"/f": b"new"}),
    ("truncated to fewer bytes",
     [ROOT_FILE, inode(2, 1, b"0123456789"), inode(2, 2, isize=4)],
     {"/f": b"0123"}),
    ("truncated then extended with a hole",
     [ROOT_FILE, inode(2, 1, b"0123456789"), inode(2, 2, isize=4), inode(2, 3, compr=1, offset=4, dsize=6)],
     {"/f": b"0123" + bytes(6)}),
    ("written past its end with a hole before",
     [ROOT_FILE, inode(2, 1, b"ab"), inode(2, 2, compr=1, offset=2, dsize=8190),
      inode(2, 3, b"tail", offset=8192)],
     {"/f": b"ab" + bytes(8190) + b"tail"}),
    ("size beyond the data it has",
     [ROOT_FILE, inode(2, 1, b"abc", isize=100)],
     {"/f": b"abc"}),
    ("deleted file",
     [ROOT_FILE, inode(2, 1, b"f"), dirent(1, 2, 3, "gone"), inode(3, 1, b"g"), dirent(1, 3, 0, "gone")],
     {"/f": b"f"}),
    ("deletion found before the dirent it deletes",
     [ROOT_FILE, inode(2, 1, b"f"), dirent(1, 3, 0, "gone"), NEXT_BLOCK, dirent(1, 2, 3, "gone"),
      inode(3, 1, b"g")],
     {"/f": b"f"}),
    ("deleted as the kernel deletes on NOR flash: its dirent marked obsolete",
     [ROOT_FILE, inode(2, 1, b"f"), obsolete(dirent(1, 2, 3, "gone")), inode(3, 1, b"g")],
     {"/f": b"f"}),
    ("deleted and created again",
     [dirent(1, 1, 2, "f"), inode(2, 1, b"first"), dirent(1, 2, 0, "f"), dirent(1, 3, 3, "f"),
      inode(3, 1, b"second")],
     {"/f": b"second"}),
    ("renamed in its directory",
     [dirent(1, 1, 2, "old"), inode(2, 1, b"content"), dirent(1, 2, 2, "new"), dirent(1, 3, 0, "old")],
     {"/new": b"content"}),
    ("renamed into another directory",
     [dirent(1, 1, 2, "d", dtype=DT_DIR), inode(2, 1, mode=S_DIR), dirent(1, 2, 3, "f"), inode(3, 1, b"c"),
      dirent(2, 2, 3, "f"), dirent(1, 3, 0, "f")],
     {"/d/f": b"c"}),
    ("renamed over another file",
     [dirent(1, 1, 2, "a"), inode(2, 1, b"a"), dirent(1, 2, 3, "b"), inode(3, 1, b"b"),
      dirent(1, 3, 2, "b"), dirent(1, 4, 0, "a")],
     {"/b": b"a"}),
    ("hard link read as two copies",
     [dirent(1, 1, 2, "one"), inode(2, 1, b"same"), dirent(1, 2, 2, "two")],
     {"/one": b"same", "/two": b"same"}),
    ("dirent whose inode is gone",
     [ROOT_FILE, inode(2, 1, b"f"), dirent(1, 2, 9, "ghost")],
     {"/f": b"f"}),
    ("torn in the header of a rewrite",
     [ROOT_FILE, inode(2, 1, b"old data"), Torn(inode(2, 2, b"new data"), 30)],
     {"/f": b"old data"}),
    ("torn in the data of a rewrite",
     [ROOT_FILE, inode(2, 1, A), Torn(inode(2, 2, b"N" * 4096), 68 + 1000)],
     {"/f": A}),
    ("torn in a new file's dirent",
     [ROOT_FILE, inode(2, 1, b"f"), inode(3, 1, b"new"), Torn(dirent(1, 2, 3, "newfile"), 41)],
     {"/f": b"f"}),
    ("torn in the first bytes of its header, the next node right after",
     [ROOT_FILE, inode(2, 1, b"old"), Torn(inode(2, 2, b"torn"), 6, next_at_tear=True),
      inode(2, 3, b"later")],
     {"/f": b"later"}),
    ("erased gap inside a block, nodes after it",
     [ROOT_FILE, inode(2, 1, b"f"), b"\xff" * 2000, dirent(1, 2, 3, "g"), inode(3, 1, b"g")],
     {"/f": b"f", "/g": b"g"}),
    ("obsolete node holding what looks like nodes",
     [ROOT_FILE, inode(2, 1, b"f"),
      obsolete(inode(3, 1, dirent(1, 5, 4, "hidden") + b"\xff\xff" + inode(4, 1, b"h")))],
     {"/f": b"f"}),
    ("torn, and written again after the next mount",
     [ROOT_FILE, inode(2, 1, b"old"), Torn(inode(2, 2, b"lost" * 1000), 200), inode(2, 3, b"after")],
     {"/f": b"after"}),
    ("newer node with a corrupt data CRC",
     [ROOT_FILE, inode(2, 1, b"good"), corrupt(inode(2, 2, b"evil"), 68 + 1)],
     {"/f": b"good"}),
    ("newer node with a corrupt node CRC",
     [ROOT_FILE, inode(2, 1, b"good"), corrupt(inode(2, 2, b"evil"), 30)],
     {"/f": b"good"}),
    ("newer node whose data size disagrees with its length",
     [ROOT_FILE, inode(2, 1, b"good"), inode(2, 2, b"evil", csize=0)],
     {"/f": b"good"}),
    ("newer node starting past its own size",
     [ROOT_FILE, inode(2, 1, b"good"), inode(2, 2, b"evil", offset=2, isize=1)],
     {"/f": b"good"}),
    ("newer dirent with room after its name",
     [ROOT_FILE, inode(2, 1, b"f"), dirent(1, 2, 3, "g"), inode(3, 1, b"g"), dirent(1, 3, 4, "g", extra=8),
      inode(4, 1, b"new g")],
     {"/f": b"f", "/g": b"new g"}),
    ("node header claiming more than its erase block",
     [ROOT_FILE, header(0x2004, 2 * E), inode(2, 1, b"f")],
     {"/f": b"f"}),
    ("newer dirent with a corrupt name",
     [ROOT_FILE, inode(2, 1, b"f"), corrupt(dirent(1, 2, 0, "f"), 40)],
     {"/f": b"f"}),
    ("obsolete newer nodes",
     [ROOT_FILE, inode(2, 1, b"kept"), obsolete(inode(2, 2, b"gone")), obsolete(dirent(1, 3, 0, "f"))],
     {"/f": b"kept"}),
    ("erase block erased in the middle",
     [ROOT_FILE, inode(2, 1, b"f"), NEXT_BLOCK, NEXT_BLOCK, dirent(1, 2, 3, "g"), inode(3, 1, b"g")],
     {"/f": b"f", "/g": b"g"}),
    ("cleanmarkers, padding, a summary and xattrs",
     [cleanmarker(), ROOT_FILE, padding(100), inode(2, 1, b"f"), header(0xE008, 12), header(0xE009, 12),
      NEXT_BLOCK, cleanmarker(), dirent(1, 2, 3, "g"), inode(3, 1, b"g"), header(0x2006, 32) + bytes(20)],
     {"/f": b"f", "/g": b"g"}),
    ("garbage between nodes",
     [ROOT_FILE, b"\x00\x00\x00\x00" * 3 + b"\x19\x84\x00\x01" + b"\x85\x19garbage!", inode(2, 1, b"f")],
     {"/f": b"f"}),
    ("nodes of a file spread over blocks out of order",
     [ROOT_FILE, inode(2, 2, b"2" * 4096, offset=4096, isize=8192), NEXT_BLOCK,
      inode(2, 1, b"1" * 4096, isize=4096)],
     {"/f": b"1" * 4096 + b"2" * 4096}),
    ("device node, fifo and socket left out",
     [ROOT_FILE, inode(2, 1, b"f"),
      dirent(1, 2, 3, "tty"), inode(3, 1, b"\x04\x40", mode=stat.S_IFCHR | 0o600),
      dirent(1, 3, 4, "fifo"), inode(4, 1, mode=stat.S_IFIFO | 0o600), dirent(1, 4, 5, "sock"),
      inode(5, 1, mode=stat.S_IFSOCK | 0o600)],
     {"/f": b"f"}),
    ("directory linked inside itself",
     [dirent(1, 1, 2, "d", dtype=DT_DIR), inode(2, 1, mode=S_DIR), dirent(2, 2, 2, "self", dtype=DT_DIR),
      dirent(2, 3, 1, "root", dtype=DT_DIR), dirent(2, 4, 3, "f"), inode(3, 1, b"f")],
     {"/d/f": b"f"}),
]


@pytest.mark.parametrize("name,nodes,expected", HAND_BUILT, ids=[c[0] for c in HAND_BUILT])
def test_hand_built_image_reads_as_the_kernel_mounts_it(name, nodes, expected):
    assert files(read(partition(*nodes))) == expected


# The rows whose bytes are broken on purpose; their header-only xattr and summary stand-ins too.
BROKEN = ("torn", "corrupt", "garbage", "disagrees", "xattrs")


@pytest.mark.parametrize("name,nodes,expected", HAND_BUILT, ids=[c[0] for c in HAND_BUILT])
def test_hand_built_nodes_pass_the_crc_checks_of_mtd_utils(tmp_path, name, nodes, expected):
    # jffs2dump checks every node's CRCs its own way: the writer here must make what it accepts
    (tmp_path / "user.bin").write_bytes(partition(*nodes))
    dump = subprocess.run(["jffs2dump", "-b", "-c", str(tmp_path / "user.bin")], capture_output=True, check=True)
    complaints = [line for line in dump.stdout.splitlines() if line.startswith(b"Wrong")]
    assert bool(complaints) == any(word in name for word in BROKEN), complaints


def test_symlink_and_directories_from_hand_built_nodes():
    image = partition(
        dirent(1, 1, 2, "etc", dtype=DT_DIR), inode(2, 1, mode=stat.S_IFDIR | 0o750, mtime=T + 1),
        dirent(2, 2, 3, "link", dtype=DT_LNK),
        inode(3, 1, b"../target", mode=stat.S_IFLNK | 0o777, mtime=T + 2),
        dirent(2, 3, 4, "sub", dtype=DT_DIR, mctime=T + 3),
        inode(4, 1, mode=stat.S_IFDIR | 0o700, mtime=T + 3),
        inode(2, 4, mode=stat.S_IFDIR | 0o751, mtime=T + 4))
    assert flatten(read(image), dir_mtimes=True) == {
        "/etc": ("dir", "0o751", T + 4),
        "/etc/link": ("symlink", "../target", T + 2),
        "/etc/sub": ("dir", "0o700", T + 3),
    }


def test_symlink_longer_than_the_kernel_reads_is_left_out():
    image = partition(dirent(1, 1, 2, "fits", dtype=DT_LNK), inode(2, 1, b"x" * 254, mode=stat.S_IFLNK | 0o777),
                      dirent(1, 2, 3, "long", dtype=DT_LNK), inode(3, 1, b"x" * 255, mode=stat.S_IFLNK | 0o777))
    assert flatten(read(image)) == {"/fits": ("symlink", "x" * 254, T)}


def test_directory_times_follow_a_newer_dirent():
    nodes = [dirent(1, 1, 2, "d", dtype=DT_DIR), inode(2, 1, mode=S_DIR, mtime=T),
             dirent(2, 2, 3, "f", mctime=T + 50), inode(3, 1, b"f")]
    assert read(partition(*nodes)).entries["d"].mtime == T + 50
    # a deletion is a change of the directory too
    assert read(partition(*nodes, dirent(2, 3, 0, "f", mctime=T + 60))).entries["d"].mtime == T + 60
    # and the directory's own newer node (a touch, a chmod) wins over older dirents
    assert read(partition(*nodes, inode(2, 4, mode=S_DIR, mtime=T + 70))).entries["d"].mtime == T + 70
    # a dirent to an inode of which nothing is left is dropped at mount, its time with it
    assert read(partition(*nodes, dirent(2, 5, 9, "ghost", mctime=T + 80))).entries["d"].mtime == T + 50


def test_root_without_nodes_of_its_own_is_a_plain_directory():
    tree = read(partition(ROOT_FILE, inode(2, 1, b"f")))
    assert (tree.mode, tree.mtime) == (0o755, 0)


@pytest.mark.parametrize("image", [b"\xff" * SIZE, b"\xff" * (SIZE + 100), partition(cleanmarker())],
                         ids=["erased", "erased with a partial block at the end", "cleanmarker only"])
def test_erased_partition_reads_as_an_empty_filesystem(image):
    assert read(image).entries == {}


def test_block_starting_with_erased_bytes_is_taken_as_erased():
    # the kernel looks at the first 256 bytes of a block only, and erases a block that looks erased
    late = bytearray(partition(ROOT_FILE, inode(2, 1, b"f"), NEXT_BLOCK,
                               dirent(1, 2, 3, "g"), inode(3, 1, b"g")))
    block = bytes(late[E:2 * E])
    late[E:2 * E] = b"\xff" * 256 + block[:E - 256]
    assert files(read(bytes(late))) == {"/f": b"f"}
    just_in = bytearray(late)
    just_in[E:2 * E] = b"\xff" * 252 + block[:E - 252]
    assert files(read(bytes(just_in))) == {"/f": b"f", "/g": b"g"}


@pytest.mark.parametrize("gap,seen", [(8, True), (20, False), (2000, False)])
def test_block_with_a_cleanmarker_and_erased_bytes_after_it_is_taken_as_free(gap, seen):
    # after a lone cleanmarker the kernel looks at the next 20 bytes only: erased there, the block is free
    image = partition(ROOT_FILE, inode(2, 1, b"f"), NEXT_BLOCK,
                      cleanmarker(), b"\xff" * gap, dirent(1, 2, 3, "g"), inode(3, 1, b"g"))
    assert files(read(image)) == ({"/f": b"f", "/g": b"g"} if seen else {"/f": b"f"})


def test_partial_erase_block_at_the_end_is_not_read():
    # the kernel mounts whole erase blocks only
    image = partition(ROOT_FILE, NEXT_BLOCK, inode(2, 1, b"f"), size=2 * E)
    assert files(read(image)) == {"/f": b"f"}
    assert files(read(image[:E + 1000])) == {}


@pytest.mark.parametrize("image,message", [
    (partition(ROOT_FILE, header(0xE00F, 12)), "node type 0xe00f .* refuses to mount"),
    (noise(SIZE, 3), "holds no jffs2 filesystem"),
    (bytes(SIZE), "holds no jffs2 filesystem"),
], ids=["unknown incompatible node", "random bytes", "zeroes"])
def test_what_the_kernel_would_not_mount_is_an_error(image, message):
    with pytest.raises(jffs2.Jffs2Error, match=message):
        read(image)


def rtime_node(ino, version, payload, dsize):
    node = header(0xE002, 68 + len(payload)) + struct.pack(
        ">IIIHHIIIIIIIBBH", ino, version, S_FILE, 0, 0, dsize, T, T, T, 0, len(payload), dsize, 2, 0, 0)
    return node + struct.pack(">II", crc(payload), crc(node)) + payload


def test_what_this_reader_does_not_hold_is_a_clear_error():
    nested = []
    for ino in range(2, 300):
        nested += [dirent(ino - 1, ino, ino, "d", dtype=DT_DIR), inode(ino, 1, mode=S_DIR)]
    with pytest.raises(jffs2.Jffs2Error, match="nested deeper than 256"):
        read(partition(*nested))
    huge = [ROOT_FILE, inode(2, 1, compr=1, dsize=1 << 30)]  # a 1 GiB hole: the kernel could hold it
    with pytest.raises(jffs2.Jffs2Error, match="^/f: 1073741824 bytes is more than this reader holds"):
        read(partition(*huge))


def test_rtime_and_kernel_zlib_nodes_decompress():
    # rtime by hand: a literal, then how many bytes repeat from after that byte value's previous place;
    # the last pair copies "bcabca" from offset 1 while writing it (source and copy overlap)
    rtime = b"a\x00b\x00c\x00a\x06"
    data = b"abcabcabcd" * 300 + noise(1500, 5) * 2
    image = partition(ROOT_FILE, rtime_node(2, 1, rtime, 10),
                      dirent(1, 2, 3, "z"), inode(3, 1, data, compr=6))
    assert files(read(image)) == {"/f": b"abcabcabca", "/z": data}


@pytest.mark.parametrize("payload", [b"a\x00b", b"a\x00a\x09"], ids=["ends early", "runs past its size"])
def test_broken_rtime_data_is_an_error(payload):
    with pytest.raises(jffs2.Jffs2Error, match="^/f: rtime data"):
        read(partition(ROOT_FILE, rtime_node(2, 1, payload, 10)))


# ---- extract_to ------------------------------------------------------------------------------------------


def make(tmp_path, build, name="src"):
    src = tmp_path / name
    src.mkdir()
    build(src)
    jffs2.make_image(str(src), str(tmp_path / f"{name}.bin"), SIZE, E)
    return src, tmp_path / f"{name}.bin"


def everything(root):
    tree_nested(root)
    tree_symlinks(root)
    tree_modes(root)
    tree_holes(root)


def test_extract_to_an_empty_directory_gives_the_tree(tmp_path):
    src, image = make(tmp_path, everything)
    dest = tmp_path / "dest"
    dest.mkdir()
    jffs2.extract_to(str(image), str(dest), E)
    assert flatten(host_tree(dest), dir_mtimes=True) == flatten(jffs2.read_image(image, E), dir_mtimes=True)
    assert flatten(host_tree(dest)) == flatten(host_tree(src))


def test_extract_to_replaces_stale_content_and_keeps_the_directory(tmp_path):
    src, image = make(tmp_path, everything)
    dest = tmp_path / "dest"
    put(dest / "stale.txt", b"not on the board")
    put(dest / "stale-dir/deep/x", b"x")
    os.chmod(dest / "stale-dir/deep", 0o500)
    put(dest / "a/top.txt", b"an older top\n")  # differs: rewritten
    put(dest / "target.txt", b"t\n", mtime=T - 1)  # only the time differs
    (dest / "rel").mkdir()  # a directory where the board has a symlink
    put(dest / "sibling", b"a file where the board has a directory")
    os.symlink("elsewhere", dest / "zeros")  # a symlink where the board has a file
    before = os.stat(dest)
    jffs2.extract_to(str(image), str(dest), E)
    assert flatten(host_tree(dest)) == flatten(host_tree(src))
    after = os.stat(dest)
    assert (after.st_ino, after.st_dev) == (before.st_ino, before.st_dev)


def test_extract_to_leaves_unchanged_files_alone(tmp_path):
    src, image = make(tmp_path, everything)
    dest = tmp_path / "dest"
    jffs2.extract_to(str(image), str(dest), E)
    inodes = {p: os.lstat(p).st_ino for p in dest.rglob("*")}
    stamp = jffs2.tree_stamp(dest)
    jffs2.extract_to(str(image), str(dest), E)
    assert {p: os.lstat(p).st_ino for p in dest.rglob("*")} == inodes
    assert jffs2.tree_stamp(dest) == stamp


def test_extract_to_never_follows_a_symlink_in_the_destination(tmp_path):
    def board(root):
        put(root / "images/image2", b"new image")
        put(root / "config", b"board config")
    src, image = make(tmp_path, board)
    outside = tmp_path / "outside"
    put(outside / "keep.txt", b"outside")
    put(tmp_path / "outside-file", b"outside file")
    dest = tmp_path / "dest"
    dest.mkdir()
    os.symlink(outside, dest / "images")  # where the board has a directory
    os.symlink(tmp_path / "outside-file", dest / "config")  # where the board has a file
    os.symlink(outside, dest / "stale-link")  # not on the board at all
    jffs2.extract_to(str(image), str(dest), E)
    assert flatten(host_tree(dest)) == flatten(host_tree(src))
    assert sorted(os.listdir(outside)) == ["keep.txt"]
    assert (outside / "keep.txt").read_bytes() == b"outside"
    assert (tmp_path / "outside-file").read_bytes() == b"outside file"


def test_extract_to_of_an_erased_partition_empties_the_directory(tmp_path):
    dest = tmp_path / "dest"
    dest.mkdir()
    everything(dest)
    (tmp_path / "user.bin").write_bytes(b"\xff" * SIZE)
    jffs2.extract_to(str(tmp_path / "user.bin"), str(dest), E)
    assert os.listdir(dest) == []


def test_extract_to_from_an_unreadable_image_changes_nothing(tmp_path):
    dest = tmp_path / "dest"
    dest.mkdir()
    tree_nested(dest)
    before = flatten(host_tree(dest), dir_mtimes=True)
    (tmp_path / "user.bin").write_bytes(noise(SIZE, 4))
    with pytest.raises(jffs2.Jffs2Error):
        jffs2.extract_to(str(tmp_path / "user.bin"), str(dest), E)
    assert flatten(host_tree(dest), dir_mtimes=True) == before


def test_extract_to_writes_what_hand_built_nodes_leave(tmp_path):
    image = partition(
        dirent(1, 1, 2, "images", dtype=DT_DIR), inode(2, 1, mode=S_DIR),
        dirent(2, 2, 3, "image2"), inode(3, 1, A), inode(3, 2, b"X" * 10, offset=100, isize=4096),
        dirent(1, 3, 4, "rejected"), inode(4, 1, b"list"), dirent(1, 4, 0, "rejected"))
    (tmp_path / "user.bin").write_bytes(image)
    dest = tmp_path / "dest"
    put(dest / "rejected", b"list")
    jffs2.extract_to(str(tmp_path / "user.bin"), str(dest), E)
    assert files(host_tree(dest)) == {"/images/image2": A[:100] + b"X" * 10 + A[110:]}


# ---- tree_stamp ----------------------------------------------------------------------------------------


def append(root):
    with open(root / "a/top.txt", "ab") as f:
        f.write(b"more")


def rewrite_same_size(root):
    (root / "a/top.txt").write_bytes(b"TOP\n")


def touch_by_a_nanosecond(root):
    st = os.stat(root / "sibling/x")
    os.utime(root / "sibling/x", ns=(st.st_atime_ns, st.st_mtime_ns + 1))


def retarget_symlink(root):
    os.unlink(root / "rel")
    os.symlink("elsewhere", root / "rel")


CHANGES = {
    "append": append,
    "rewrite with the same size": rewrite_same_size,
    "touch": lambda root: os.utime(root / "a/b/c/d/deep.txt", (T + 99, T + 99)),
    "touch by a nanosecond": touch_by_a_nanosecond,
    "chmod": lambda root: os.chmod(root / "sibling/x", 0o600),
    "chmod a directory": lambda root: os.chmod(root / "a/b", 0o700),
    "new file": lambda root: put(root / "a/b/empty/new", b""),
    "new empty directory": lambda root: (root / "sibling/sub").mkdir(),
    "remove": lambda root: os.unlink(root / "sibling/x"),
    "rename": lambda root: os.rename(root / "sibling/x", root / "sibling/y"),
    "symlink retargeted": retarget_symlink,
}


def stamp_tree(root):
    tree_nested(root)
    os.symlink("a/top.txt", root / "rel")


@pytest.mark.parametrize("change", CHANGES)
def test_tree_stamp_changes_with_the_tree(tmp_path, change):
    stamp_tree(tmp_path)
    before = jffs2.tree_stamp(tmp_path)
    CHANGES[change](tmp_path)
    assert jffs2.tree_stamp(tmp_path) != before


def test_tree_stamp_stays_when_only_read(tmp_path):
    stamp_tree(tmp_path)
    before = jffs2.tree_stamp(tmp_path)
    for p in tmp_path.rglob("*"):
        if p.is_file():
            p.read_bytes()
    os.utime(tmp_path / "a/top.txt", ns=(0, os.stat(tmp_path / "a/top.txt").st_mtime_ns))  # access time only
    assert jffs2.tree_stamp(tmp_path) == before
    assert jffs2.tree_stamp(tmp_path) == before


def test_tree_stamp_does_not_read_content(tmp_path):
    # cheap by design: a rewrite that puts size and times back is not seen
    stamp_tree(tmp_path)
    before = jffs2.tree_stamp(tmp_path)
    st = os.stat(tmp_path / "a/top.txt")
    rewrite_same_size(tmp_path)
    os.utime(tmp_path / "a/top.txt", ns=(st.st_atime_ns, st.st_mtime_ns))
    assert jffs2.tree_stamp(tmp_path) == before


def test_tree_stamp_of_a_missing_directory(tmp_path):
    assert jffs2.tree_stamp(tmp_path / "none") != jffs2.tree_stamp(tmp_path)
