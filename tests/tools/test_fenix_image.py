"""fenix-image checked against a reader of the section format written here from the format alone
(struct for the big-endian fields, zlib.crc32 for the checksum)."""
import gzip
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import zlib
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("FENIX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "fenix-image"

TYPES = {"app": 0x01475259, "uboot": 0x02475259, "kernel": 0x03475259,
         "rfs": 0x04475259, "dft": 0x05475259, "diags": 0x06475259}
NAMES = {v: k for k, v in TYPES.items()}


def jamcrc(data):
    """The section CRC: zlib's CRC-32 without its final inversion."""
    return ~zlib.crc32(data) & 0xFFFFFFFF


def version_id(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


def expected_section(magic, ident, payload, hdr_len=0, boot_header=False):
    body = bytearray(payload)
    if boot_header:
        body[244:256] = struct.pack(">III", len(payload), magic, ident)
    rest = struct.pack(">III", len(payload), magic, ident)
    if hdr_len:
        rest += b"\0\0" + struct.pack(">H", hdr_len) + bytes(hdr_len - 20)
    rest += bytes(body)
    return struct.pack(">I", jamcrc(rest)) + rest


def read_sections(data):
    """The walk as the info --json listing gives it: (sections, partial, erased_from, image)."""
    sections, off = [], 0
    while off < len(data):
        rest = data[off:]
        # erased flash from a section start to the end of the file (a partition dump)
        if len(rest) >= 16 and rest.count(0xFF) == len(rest):
            return sections, 0, off, True
        if len(rest) < 20:
            return sections, len(rest), None, True
        crc, length, magic, ident = struct.unpack_from(">IIII", data, off)
        if off == 0 and magic & 0xFFFFFF != 0x475259:
            return [], 0, None, False
        (hdr_len,) = struct.unpack_from(">H", data, off + 18)
        extended = bool(magic & 0x80000000)
        header_len = hdr_len if extended else 16
        size = header_len + length  # in Python's integers: never wrapped
        kind = magic & 0x7FFFFFFF
        entry = {"offset": off, "type": NAMES.get(kind, "0x%08x" % kind), "magic": magic,
                 "magic_hex": "0x%08x" % magic, "form": "extended" if extended else "plain",
                 "header_len": header_len, "len": length, "size": size, "id": ident,
                 "version": "%d.%d.%d.%d" % tuple(ident.to_bytes(4, "big")), "crc": crc,
                 "crc_hex": "0x%08x" % crc}
        sections.append(entry)
        if size > 0xFFFFFFFF or size < 4:
            entry["status"] = "malformed"
            break
        if size > len(data) - off:
            entry["status"] = "truncated"
            break
        entry["status"] = "good" if jamcrc(data[off + 4:off + size]) == crc else "bad"
        off += size
    return sections, 0, None, True


def walk(data):
    """(offset, type, form, len, size, version, crc word, status) per section as the info listing gives
    them, then the lines for the end of the file."""
    sections, partial, erased_from, _ = read_sections(data)
    rows = [(e["offset"], e["type"], "ext:%d" % e["header_len"] if e["form"] == "extended" else "plain",
             e["len"], e["size"], e["version"], e["crc_hex"], e["status"]) for e in sections]
    tails = []
    if partial:
        tails.append("partial: %d bytes at offset %d, too few for a section header" % (partial, len(data) - partial))
    if erased_from is not None:
        tails.append("erased from offset %d to the end" % erased_from)
    return rows, tails


def info_json(path):
    r = run("info", "--json", path)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def expected_json(data):
    sections, partial, erased_from, image = read_sections(data)
    return {"size": len(data), "sections": sections, "partial": partial, "erased_from": erased_from,
            "image": image}


COLUMNS = ["#", "OFFSET", "TYPE", "FORM", "LEN", "SIZE", "VERSION", "CRC"]


def parse_rows(lines, first=0):
    """Section rows as walk() gives them, from lines of the listing; checks the numbering (from first) and
    the bad rows' computed CRC."""
    rows = []
    for number, line in enumerate(lines, first):
        f = line.split()
        assert int(f[0]) == number, line
        row = (int(f[1]), f[2], f[3], int(f[4]), int(f[5]), f[6], f[7], f[8].rstrip(","))
        if row[-1] == "bad":
            assert f[9] == "computed" and re.fullmatch(r"0x[0-9a-f]{8}", f[10]), line
        rows.append(row)
    return rows


def parse_info(text):
    """The plain info listing as (rows, tail lines, totals line), each column checked to line up."""
    lines = text.splitlines()
    total = lines.pop() if lines and lines[-1].startswith("total: ") else None
    tails = []
    while lines and (lines[-1].startswith("partial: ") or lines[-1].startswith("erased ")):
        tails.insert(0, lines.pop())
    if lines:
        assert lines[0].split() == COLUMNS
        assert_aligned(lines)
        lines = lines[1:]
    return parse_rows(lines), tails, total


def assert_aligned(lines):
    """Every column of the listing starts where its name does: numbers end under the name's end."""
    header = lines[0]
    starts = [m.start() for m in re.finditer(r"\S+", header)]
    ends = [m.end() for m in re.finditer(r"\S+", header)]
    for line in lines[1:]:
        fields = list(re.finditer(r"\S+", line))[:len(COLUMNS)]
        for c, m in enumerate(fields):
            if COLUMNS[c] in ("#", "OFFSET", "LEN", "SIZE"):
                assert m.end() == ends[c], (line, COLUMNS[c])
            else:
                assert m.start() == starts[c], (line, COLUMNS[c])


def run(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=60)


def payload_bytes(n, seed):
    return bytes((seed + i * 131 + (i >> 8)) & 0xFF for i in range(n))


@pytest.fixture(autouse=True)
def _tool_exists():
    if not TOOL.exists():
        pytest.fail("%s is not built (set FENIX_BUILD to the build directory)" % TOOL)


def create(tmp_path, name, kind, version, payload, *extra):
    src = tmp_path / (name + ".bin")
    src.write_bytes(payload)
    out = tmp_path / (name + ".sec")
    r = run("create", "-t", kind, "-V", version, *extra, "-o", out, src)
    assert r.returncode == 0, r.stderr
    return out


CREATE_ROWS = [
    # (type text, version, payload length, extra options, hdr_len, boot header)
    ("app", "1.2.10.11", 100, [], 0, False),
    ("kernel", "3.0.0.1", 1000, ["-H", "64"], 64, False),
    ("rfs", "0.0.0.0", 4, [], 0, False),
    ("rfs", "0.0.0.1", 0, ["-H", "20"], 20, False),
    ("dft", "255.255.255.255", 7, ["-H", "20"], 20, False),
    ("diags", "9.8.7.6", 70000, ["-H", "65535"], 65535, False),
    ("uboot", "2.1.0.4", 256, ["--boot-header"], 0, True),
    ("uboot", "2.1.0.5", 4096, ["-H", "32", "--boot-header"], 32, True),
    ("0x07475259", "1.1.1.1", 33, [], 0, False),
]


@pytest.mark.parametrize("kind,version,n,extra,hdr_len,boot", CREATE_ROWS,
                         ids=["%s-%s-%s" % (r[0], r[2], "".join(r[3])) for r in CREATE_ROWS])
def test_create_writes_the_section_byte_for_byte(tmp_path, kind, version, n, extra, hdr_len, boot):
    payload = payload_bytes(n, 5)
    out = create(tmp_path, "s", kind, version, payload, *extra)
    magic = TYPES.get(kind, None) or int(kind, 16)
    if hdr_len:
        magic |= 0x80000000
    assert out.read_bytes() == expected_section(magic, version_id(version), payload, hdr_len, boot)


def test_bundle_joins_sections_and_info_lists_them(tmp_path):
    parts = [
        create(tmp_path, "k", "kernel", "1.0.0.1", payload_bytes(1000, 1), "-H", "64"),
        create(tmp_path, "x", "0x07475259", "0.0.0.7", payload_bytes(33, 2)),
        create(tmp_path, "a", "app", "1.2.10.11", payload_bytes(5000, 3)),
    ]
    bundle = tmp_path / "bundle.img"
    r = run("bundle", "-o", bundle, *parts)
    assert r.returncode == 0, r.stderr
    data = bundle.read_bytes()
    assert data == b"".join(p.read_bytes() for p in parts)
    rows, tails = walk(data)
    # what was made, as info lists it
    assert parse_rows(r.stdout.splitlines()) == rows

    r = run("info", bundle)
    assert r.returncode == 0, r.stderr
    listed, listed_tails, total = parse_info(r.stdout)
    assert (listed, listed_tails) == (rows, tails)
    assert [row[1] for row in listed] == ["kernel", "0x07475259", "app"]
    assert listed[1][0] == 1064
    assert all(row[7] == "good" for row in listed)
    assert total == "total: 3 sections, %d bytes, 0 bad" % len(data)
    assert info_json(bundle) == expected_json(data)

    r = run("verify", bundle)
    assert r.returncode == 0, r.stderr


def test_corrupt_third_section_is_listed_bad_and_fails_verify(tmp_path):
    parts = [create(tmp_path, n, t, "1.0.0.%d" % i, payload_bytes(300 + i, i))
             for i, (n, t) in enumerate([("k", "kernel"), ("r", "rfs"), ("a", "app")])]
    data = bytearray(b"".join(p.read_bytes() for p in parts))
    third = parts[0].stat().st_size + parts[1].stat().st_size
    data[third + 200] ^= 0x40
    bad = tmp_path / "bad.img"
    bad.write_bytes(bytes(data))

    r = run("info", bad)
    assert r.returncode == 0, r.stderr
    listed, tails, total = parse_info(r.stdout)
    assert (listed, tails) == walk(bytes(data))
    assert [row[7] for row in listed] == ["good", "good", "bad"]
    assert "bad, computed 0x%08x" % jamcrc(bytes(data[third + 4:])) in r.stdout
    assert total == "total: 3 sections, %d bytes, 1 bad" % len(data)

    r = run("verify", bad)
    assert r.returncode == 1
    assert "offset %d" % third in r.stderr


def raw_header(length, magic, hdr_len=0):
    return struct.pack(">IIIIHH", 0, length, magic, 0, 0, hdr_len)


ODD_TAILS = [
    # (name, bytes after one good section, the listing's last field)
    ("trailing 19 bytes", bytes(19), "partial"),
    ("section runs past the end", raw_header(100, 0x01475259) + bytes(50), "truncated"),
    ("extended size below 4", raw_header(2, 0x81475259, 0), "malformed"),
    # 16 + 0xFFFFFFF8 is listed as 4294967304, never as the 8 that 32 bits wrap it to
    ("size wraps past 32 bits", raw_header(0xFFFFFFF8, 0x01475259), "malformed"),
    ("extended size wraps past 32 bits", raw_header(0xFFFFFFFF, 0x81475259, 20), "malformed"),
    # erased flash that does not run to the end of the file is no erased partition tail
    ("erased flash, then other bytes", b"\xff" * 64 + b"x", "malformed"),
]


@pytest.mark.parametrize("name,tail,last", ODD_TAILS, ids=[t[0] for t in ODD_TAILS])
def test_walk_stops_at_what_cannot_be_a_section(tmp_path, name, tail, last):
    good = create(tmp_path, "a", "app", "1.0.0.0", payload_bytes(40, 1)).read_bytes()
    f = tmp_path / "odd.img"
    f.write_bytes(good + tail)
    r = run("info", f)
    assert r.returncode == 0, r.stderr
    listed, tails, _ = parse_info(r.stdout)
    assert (listed, tails) == walk(good + tail)
    assert listed[0][7] == "good"
    if last == "partial":
        assert tails[-1].startswith("partial: ")
    else:
        assert listed[-1][7] == last
    assert info_json(f) == expected_json(good + tail)
    r = run("verify", f)
    assert r.returncode == 1
    if last == "malformed":
        assert "size %d)" % listed[-1][4] in r.stderr


def test_empty_file_lists_nothing_and_fails_verify(tmp_path):
    f = tmp_path / "empty.img"
    f.write_bytes(b"")
    r = run("info", f)
    assert (r.returncode, r.stdout) == (0, "total: 0 sections, 0 bytes, 0 bad\n")
    assert info_json(f) == {"size": 0, "sections": [], "partial": 0, "erased_from": None, "image": True}
    r = run("verify", f)
    assert r.returncode == 1
    assert "no section" in r.stderr


ERRORS = [
    # (arguments after "create -o OUT", payload length or None for a missing file, text in the message)
    (["-t", "app", "-V", "1.2.3"], 10, 'bad version "1.2.3"'),
    (["-t", "app", "-V", "1.2.3.256"], 10, "bad version"),
    (["-t", "bootloader", "-V", "1.2.3.4"], 10, 'unknown type "bootloader"'),
    (["-t", "app", "-V", "1.2.3.4", "-H", "19"], 10, "bad header length"),
    (["-t", "app", "-V", "1.2.3.4", "-H", "65536"], 10, "bad header length"),
    (["-t", "uboot", "-V", "1.2.3.4", "--boot-header"], 255, "at least 256"),
    (["-t", "app", "-V", "1.2.3.4"], None, "cannot open"),
    # a plain section under the 20-byte header record would never be read back
    (["-t", "app", "-V", "1.2.3.4"], 3, "needs at least 4"),
    (["-t", "kernel", "-V", "1.2.3.4"], 0, "needs at least 4"),
    # option errors (usage, status 2)
    (["-t", "app", "-V", "1.2.3.4", "--frobnicate"], 10, "unknown option --frobnicate"),
    (["-t", "app", "-V", "1.2.3.4", "-x"], 10, "unknown option -x"),
    (["-t", "app", "-V", "1.2.3.4", "--boot-header=yes"], 10, "--boot-header takes no value"),
]


@pytest.mark.parametrize("args,n,message", ERRORS, ids=[e[2] for e in ERRORS])
def test_create_refuses_bad_input_and_writes_nothing(tmp_path, args, n, message):
    src = tmp_path / "payload.bin"
    if n is not None:
        src.write_bytes(payload_bytes(n, 0))
    out = tmp_path / "out.sec"
    r = run("create", "-o", out, *args, src)
    assert r.returncode != 0
    assert message in r.stderr
    assert not out.exists()


def test_option_without_its_value_is_a_usage_error(tmp_path):
    src = tmp_path / "payload.bin"
    src.write_bytes(payload_bytes(10, 0))
    r = run("create", "-V", "1.2.3.4", "-o", tmp_path / "out.sec", src, "-t")
    assert r.returncode == 2
    assert "-t needs a value" in r.stderr
    assert not (tmp_path / "out.sec").exists()


def test_missing_section_file_fails_bundle(tmp_path):
    r = run("bundle", "-o", tmp_path / "b.img", tmp_path / "nothere.sec")
    assert r.returncode != 0
    assert "cannot open" in r.stderr


@pytest.mark.parametrize("command", ["create", "bundle", "info", "verify"])
def test_every_command_has_help(command):
    r = run(command, "--help")
    assert r.returncode == 0
    assert r.stdout.startswith("usage: fenix-image " + command)


def test_version_is_the_projects():
    version = (Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()
    r = run("--version")
    assert (r.returncode, r.stdout) == (0, "fenix-image (fenixboot) %s\n" % version)


# The same section, spelled every way getopt_long reads options (OUT and PAYLOAD filled in).
SPELLINGS = [
    ["-t", "kernel", "-V", "1.2.3.4", "-H", "64", "-o", "OUT", "PAYLOAD"],
    ["-tkernel", "-V1.2.3.4", "-H64", "-oOUT", "PAYLOAD"],
    ["--type=kernel", "--image-version=1.2.3.4", "--header-len=64", "--output=OUT", "PAYLOAD"],
    ["--type", "kernel", "--image-version", "1.2.3.4", "--header-len", "64", "--output", "OUT", "PAYLOAD"],
    ["PAYLOAD", "-o", "OUT", "--header-len=64", "--ty=kernel", "-V", "1.2.3.4"],
    ["-t", "kernel", "-V", "1.2.3.4", "-H", "64", "-o", "OUT", "--", "PAYLOAD"],
]


@pytest.mark.parametrize("spelling", SPELLINGS, ids=[" ".join(s) for s in SPELLINGS])
def test_create_reads_options_in_every_spelling(tmp_path, spelling):
    payload = payload_bytes(300, 9)
    # Names relative to the working directory; a payload named with a leading dash is an operand only
    # after "--".
    name = "-payload" if "--" in spelling else "payload"
    (tmp_path / name).write_bytes(payload)
    args = [a.replace("OUT", "out.sec").replace("PAYLOAD", name) for a in spelling]
    r = subprocess.run([str(TOOL), "create", *args], capture_output=True, text=True, timeout=60,
                       cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out.sec").read_bytes() == expected_section(0x83475259, version_id("1.2.3.4"), payload, 64)


def test_info_takes_json_after_the_file_and_stops_options_at_dashes(tmp_path):
    sec = create(tmp_path, "a", "app", "1.0.0.0", payload_bytes(40, 1))
    r = run("info", sec, "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == expected_json(sec.read_bytes())
    r = run("info", "--", "--json")
    assert r.returncode == 1
    assert "cannot open --json" in r.stderr


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("command", ["create", "bundle"])
def test_failed_write_leaves_the_earlier_output_and_no_temporary_file(tmp_path, command):
    src = tmp_path / "big.bin"
    src.write_bytes(payload_bytes(100000, 3))  # written before the limit applies
    out = tmp_path / "out.img"
    out.write_bytes(b"the earlier file")
    if command == "create":
        args = ["create", "-t", "app", "-V", "1.0.0.0", "-o", out, src]
    else:
        args = ["bundle", "-o", out, src]
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=60,
                       preexec_fn=limit_file_size)
    assert r.returncode == 1
    assert "cannot write %s" % out in r.stderr
    assert out.read_bytes() == b"the earlier file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.bin", "out.img"]


def test_output_replaces_the_earlier_file_with_the_usual_mode(tmp_path):
    out = tmp_path / "out.sec"
    out.write_bytes(b"x" * 100000)
    out.chmod(0o600)
    src = tmp_path / "p.bin"
    src.write_bytes(payload_bytes(10, 1))
    mask = os.umask(0o022)
    try:
        r = run("create", "-t", "app", "-V", "1.0.0.0", "-o", out, src)
    finally:
        os.umask(mask)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == expected_section(0x01475259, version_id("1.0.0.0"), payload_bytes(10, 1))
    assert out.stat().st_mode & 0o777 == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.sec", "p.bin"]


def test_create_and_bundle_list_what_they_made_unless_quiet(tmp_path):
    payload = payload_bytes(300, 4)
    src = tmp_path / "p.bin"
    src.write_bytes(payload)
    r = run("create", "-t", "kernel", "-V", "1.2.3.4", "-H", "32", "-o", tmp_path / "k.sec", src)
    assert r.returncode == 0, r.stderr
    section = (tmp_path / "k.sec").read_bytes()
    assert parse_rows(r.stdout.splitlines()) == walk(section)[0]
    for args in (["create", "-q", "-t", "kernel", "-V", "1.2.3.4", "-o", tmp_path / "q.sec", src],
                 ["bundle", "--quiet", "-o", tmp_path / "b.img", tmp_path / "k.sec"]):
        r = run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_info_help_names_every_json_field(tmp_path):
    good = create(tmp_path, "a", "app", "1.0.0.0", payload_bytes(40, 1)).read_bytes()
    f = tmp_path / "dump.bin"
    f.write_bytes(good + b"\xff" * 100)
    listing = info_json(f)
    keys = set(listing) | set(listing["sections"][0])
    documented = set(re.findall(r"[a-z_]+", run("info", "--help").stdout))
    assert keys <= documented, keys - documented


def make_tar_gz(members, fmt=tarfile.GNU_FORMAT, compress=True):
    """A tar archive made by Python's tarfile: members is a list of (name, mode, kind) with kind "file",
    "dir", "link" or a number of random bytes; gzip-compressed unless told otherwise."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as tar:
        for name, mode, kind in members:
            info = tarfile.TarInfo(name)
            info.mode = mode
            data = b""
            if kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = "elsewhere"
            elif isinstance(kind, int):  # that many bytes that do not compress
                data = random.Random(kind).randbytes(kind)
                info.size = len(data)
            else:
                data = ("contents of %s\n" % name).encode()
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    raw = buffer.getvalue()
    return gzip.compress(raw, mtime=0) if compress else raw


APP = [("home", 0o755, "dir"), ("home/bin", 0o755, "dir"), ("home/bin/distro-id", 0o644, "file"),
       ("home/bin/mp.elf.strip", 0o755, "file")]
DIAGS = [("home/bin/distro-id", 0o644, "file"), ("mpdiag.elf.strip", 0o755, "file")]
LONG_DIR = "home/" + "d" * 150
PLAIN_APP = make_tar_gz(APP, compress=False)


def tar_header(name, size):
    """One tar header whose size field says size (base-256 beyond what octal holds), with no data after."""
    info = tarfile.TarInfo(name)
    info.size = size
    return info.tobuf(tarfile.GNU_FORMAT, tarfile.ENCODING, "surrogateescape")


def without(members, name):
    return [m for m in members if m[0] != name]


def changed(members, name, mode=None, kind=None):
    return [(n, mode if n == name and mode is not None else m, kind if n == name and kind else k)
            for n, m, k in members]


ARCHIVES = [
    # (name, section type, payload, texts each warning line must hold, in order; none: no warning)
    ("app complete", "app", make_tar_gz(APP), []),
    ("app with ./ names", "app", make_tar_gz([("./" + n, m, k) for n, m, k in APP]), []),
    ("app in pax form with a long path", "app",
     make_tar_gz(APP + [(LONG_DIR + "/x", 0o644, "file")], tarfile.PAX_FORMAT), []),
    ("app with a long GNU name", "app", make_tar_gz(APP + [(LONG_DIR + "/y", 0o644, "file")]), []),
    ("app with install script and env-setup", "app",
     make_tar_gz(APP + [("home/bin/install.sh", 0o755, "file"), ("home/bin/env-setup", 0o644, "file")]), []),
    ("app without distro-id", "app", make_tar_gz(without(APP, "home/bin/distro-id")),
     ["home/bin/distro-id is missing", "recovery mode"]),
    ("app without mp.elf.strip", "app", make_tar_gz(without(APP, "home/bin/mp.elf.strip")),
     ["home/bin/mp.elf.strip is missing: the board has no application to start"]),
    ("app with mp.elf.strip not executable", "app", make_tar_gz(changed(APP, "home/bin/mp.elf.strip", 0o644)),
     ["home/bin/mp.elf.strip is not executable (mode 0644)"]),
    ("app with mp.elf.strip a directory", "app", make_tar_gz(changed(APP, "home/bin/mp.elf.strip", kind="dir")),
     ["home/bin/mp.elf.strip is a directory"]),
    ("app with mp.elf.strip a link", "app", make_tar_gz(changed(APP, "home/bin/mp.elf.strip", kind="link")), []),
    ("app with env-setup but no install script", "app", make_tar_gz(APP + [("home/bin/env-setup", 0o644, "file")]),
     ["home/bin/env-setup is never read", "home/bin/install.sh"]),
    ("app with install script not executable", "app", make_tar_gz(APP + [("home/bin/install.sh", 0o644, "file")]),
     ["home/bin/install.sh is not executable"]),
    ("app missing everything", "app", make_tar_gz([("readme", 0o644, "file")]),
     ["home/bin/distro-id is missing", "home/bin/mp.elf.strip is missing"]),
    ("diags complete", "diags", make_tar_gz(DIAGS), []),
    ("diags without mpdiag.elf.strip", "diags", make_tar_gz(without(DIAGS, "mpdiag.elf.strip")),
     ["mpdiag.elf.strip is missing", "no program is there to start"]),
    ("diags without mpdiag.elf.strip but an application", "diags",
     make_tar_gz(without(DIAGS, "mpdiag.elf.strip") + [("home/bin/mp.elf.strip", 0o755, "file")]),
     ["mpdiag.elf.strip is missing", "home/bin/mp.elf.strip starts in its place"]),
    ("diags without distro-id", "diags", make_tar_gz(without(DIAGS, "home/bin/distro-id")),
     ["home/bin/distro-id is missing"]),
    ("diags with mpdiag.elf.strip not executable", "diags", make_tar_gz(changed(DIAGS, "mpdiag.elf.strip", 0o600)),
     ["mpdiag.elf.strip is not executable (mode 0600)"]),
    # what the board's tar cannot unpack at all, or stops in
    ("app not compressed", "app", make_tar_gz(APP, compress=False),
     ["not gzip-compressed", "home/bin/distro-id is missing", "home/bin/mp.elf.strip is missing"]),
    ("app gzip of no tar", "app", gzip.compress(b"just text\n" * 100),
     ["holds no tar archive", "home/bin/distro-id is missing", "home/bin/mp.elf.strip is missing"]),
    ("app gzip of less than a tar block", "app", gzip.compress(b"just text\n"),
     ["holds no tar archive", "home/bin/distro-id is missing", "home/bin/mp.elf.strip is missing"]),
    ("app ending inside a header", "app", gzip.compress(PLAIN_APP[:1024 + 100]),
     ["ends inside a header, 1024 bytes in", "home/bin/distro-id is missing"]),
    # gunzip hands tar its output a 32 KiB window at a time: a cut stream loses the last window too
    ("app cut short", "app", make_tar_gz(APP + [("home/bin/big", 0o644, "file")])[:-30],
     ["ends early", "home/bin/distro-id is missing", "home/bin/mp.elf.strip is missing"]),
    ("app cut well after its members", "app", make_tar_gz(APP + [("home/bin/big", 0o644, 100000)])[:60000],
     ["ends early"]),
    ("app cut before its members", "app", make_tar_gz(APP)[:25],
     ["ends early", "home/bin/distro-id is missing", "home/bin/mp.elf.strip is missing"]),
    # blocks: home, home/bin, distro-id and its data, then mp.elf.strip's header at byte 2048
    ("app with a damaged header", "app", gzip.compress(PLAIN_APP[:2048] + b"\x01" * 512 + PLAIN_APP[2560:]),
     ["the tar header 2048 bytes into the archive is damaged", "home/bin/mp.elf.strip is missing"]),
    ("app whose member claims 2^60 bytes", "app",
     gzip.compress(tar_header("home/bin/distro-id", 1 << 60) + bytes(1024)),
     ["ends inside a member", "home/bin/mp.elf.strip is missing"]),
    ("app in two gzip members", "app", gzip.compress(PLAIN_APP[:1024]) + gzip.compress(PLAIN_APP[1024:]), []),
]


@pytest.mark.parametrize("name,kind,payload,warnings", ARCHIVES, ids=[a[0] for a in ARCHIVES])
def test_create_looks_into_the_archive_as_the_board_will(tmp_path, name, kind, payload, warnings):
    src = tmp_path / "payload.tar.gz"
    src.write_bytes(payload)
    out = tmp_path / "out.sec"
    r = run("create", "-t", kind, "-V", "1.0.0.1", "-o", out, src)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == expected_section(TYPES[kind], version_id("1.0.0.1"), payload)
    lines = r.stderr.splitlines()
    assert all(line.startswith("fenix-image: warning: %s: " % src) for line in lines), r.stderr
    # each expected text on a line of its own, in order
    at = 0
    for text in warnings:
        while at < len(lines) and text not in lines[at]:
            at += 1
        assert at < len(lines), (text, r.stderr)
    if not warnings:
        assert r.stderr == ""

    strict = tmp_path / "strict.sec"
    r = run("create", "--strict", "-t", kind, "-V", "1.0.0.1", "-o", strict, src)
    if warnings:
        assert r.returncode == 1
        assert "not written (--strict)" in r.stderr
        assert not strict.exists()
    else:
        assert r.returncode == 0, r.stderr
        assert strict.read_bytes() == out.read_bytes()


def test_other_types_are_not_looked_into(tmp_path):
    src = tmp_path / "kernel.bin"
    src.write_bytes(payload_bytes(500, 3))
    r = run("create", "--strict", "-t", "kernel", "-V", "1.0.0.1", "-o", tmp_path / "k.sec", src)
    assert (r.returncode, r.stderr) == (0, "")


BUSYBOX = shutil.which("busybox")


@pytest.mark.skipif(not BUSYBOX, reason="busybox (scripts/apt-packages.txt: busybox-static) is not installed")
@pytest.mark.parametrize("name,kind,payload,warnings", ARCHIVES, ids=[a[0] for a in ARCHIVES])
def test_what_is_said_missing_is_what_busybox_tar_leaves_out(tmp_path, name, kind, payload, warnings):
    """The board unpacks with "cd /tmp; tar mxzf ARCHIVE": done here by busybox tar, a file is said to be
    missing exactly when that leaves it out."""
    src = tmp_path / "payload.tar.gz"
    src.write_bytes(payload)
    r = run("create", "-t", kind, "-V", "1.0.0.1", "-o", tmp_path / "out.sec", src)
    assert r.returncode == 0, r.stderr
    unpacked = tmp_path / "tmp"
    unpacked.mkdir()
    subprocess.run([BUSYBOX, "tar", "mxzf", str(src)], cwd=unpacked, capture_output=True, timeout=60)
    program = "mpdiag.elf.strip" if kind == "diags" else "home/bin/mp.elf.strip"
    for member in ("home/bin/distro-id", program):
        said_missing = "%s: %s is missing" % (src, member) in r.stderr
        assert said_missing == (not os.path.lexists(unpacked / member)), (member, r.stderr)


KERNEL = ["-t", "kernel", "-V", "3.0.0.1"]


def snapshot(directory):
    """Every file under directory with its bytes (links as their targets), to show that nothing changed."""
    seen = {}
    for path in sorted(directory.rglob("*")):
        if path.is_symlink():
            seen[str(path.relative_to(directory))] = ("link", os.readlink(path))
        elif path.is_file():
            seen[str(path.relative_to(directory))] = ("file", path.read_bytes())
    return seen


SAME_FILE = [
    # (name, arguments in the scratch directory, links made first: name -> target, or hard: name -> file)
    ("create onto its payload", ["create", *KERNEL, "-o", "p.bin", "p.bin"], {}, {}),
    ("create onto its payload by another path", ["create", *KERNEL, "-o", "./sub/../p.bin", "p.bin"], {}, {}),
    ("create through a symlink to its payload", ["create", *KERNEL, "-o", "link", "p.bin"], {"link": "p.bin"}, {}),
    ("create onto a hard link of its payload", ["create", *KERNEL, "-o", "hard", "p.bin"], {}, {"hard": "p.bin"}),
    ("create from a symlink onto its target", ["create", *KERNEL, "-o", "p.bin", "link"], {"link": "p.bin"}, {}),
    ("bundle onto one of its sections", ["bundle", "-o", "b.sec", "a.sec", "b.sec"], {}, {}),
    ("bundle through a symlink to a section", ["bundle", "-o", "link", "a.sec", "b.sec"], {"link": "sub/../b.sec"},
     {}),
    ("bundle onto a hard link of a section", ["bundle", "-o", "hard", "a.sec", "b.sec"], {}, {"hard": "a.sec"}),
    ("extract onto its file", ["extract", "-s", "0", "-o", "a.sec", "a.sec"], {}, {}),
]


@pytest.mark.parametrize("name,args,links,hard", SAME_FILE, ids=[s[0] for s in SAME_FILE])
def test_an_output_that_is_an_input_is_refused_before_anything_is_written(tmp_path, name, args, links, hard):
    (tmp_path / "sub").mkdir()
    (tmp_path / "p.bin").write_bytes(payload_bytes(300, 1))
    (tmp_path / "a.sec").write_bytes(expected_section(0x03475259, 1, payload_bytes(100, 2)))
    (tmp_path / "b.sec").write_bytes(expected_section(0x04475259, 2, payload_bytes(200, 3)))
    for link, target in links.items():
        (tmp_path / link).symlink_to(target)
    for link, target in hard.items():
        os.link(tmp_path / target, tmp_path / link)
    before = snapshot(tmp_path)
    r = subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert "would destroy" in r.stderr
    assert snapshot(tmp_path) == before


def test_standard_output_onto_an_input_is_refused(tmp_path):
    sec = tmp_path / "a.sec"
    sec.write_bytes(expected_section(0x01475259, 1, payload_bytes(100, 2)))
    before = sec.read_bytes()
    for args in (["extract", "-o", "-", sec], ["bundle", "-o", "-", sec]):
        with open(sec, "ab") as appended:
            r = subprocess.run([str(TOOL), *map(str, args)], stdout=appended, stderr=subprocess.PIPE, text=True,
                               timeout=60)
        assert r.returncode == 2, r.stderr
        assert "standard output is the same file as %s" % sec in r.stderr
        assert sec.read_bytes() == before


PRIVATE_DEV = Path(__file__).resolve().parent / "private_dev.py"


def run_with_private_dev(tmp_path, args, links=None, fifos=(), inspect=()):
    """Runs fenix-image ARGS in tmp_path inside a mount namespace of its own, with tmp_path/dev a tmpfs that
    holds its own null and full devices; what private_dev.py reports."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace needs root and unshare")
    case = {"scratch": str(tmp_path), "command": [str(TOOL), *map(str, args)], "links": links or {},
            "fifos": list(fifos), "inspect": ["dev/null", "dev/full", *inspect]}
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, str(PRIVATE_DEV),
                        json.dumps(case)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


OUTPUT_KINDS = [
    # (name, arguments, links: name -> target, FIFOs, exit status, text on stderr, paths and what they must
    # be afterwards: (kind, True when a file or FIFO must hold the section))
    ("create onto a null device", ["create", *KERNEL, "-o", "dev/null", "p.bin"], {}, [], 0, "", {}),
    ("create onto a full device", ["create", *KERNEL, "-o", "dev/full", "p.bin"], {}, [], 1,
     "cannot write dev/full: No space left on device", {}),
    ("bundle onto a full device", ["bundle", "-o", "dev/full", "k.sec"], {}, [], 1, "No space left on device", {}),
    ("extract onto a full device", ["extract", "-s", "0", "--section-bytes", "-o", "dev/full", "k.sec"], {}, [],
     1, "No space left on device", {}),
    ("create through a link to a null device", ["create", *KERNEL, "-o", "out", "p.bin"], {"out": "dev/null"}, [],
     0, "", {"out": ("symlink", False)}),
    ("create through a link to a full device", ["create", *KERNEL, "-o", "out", "p.bin"], {"out": "dev/full"}, [],
     1, "No space left on device", {"out": ("symlink", False)}),
    ("create through a link to a file", ["create", *KERNEL, "-o", "out", "p.bin"], {"out": "old.sec"}, [], 0, "",
     {"out": ("symlink", False), "old.sec": ("file", True)}),
    ("create through a link to a file in another directory", ["create", *KERNEL, "-o", "out", "p.bin"],
     {"out": "sub/old.sec"}, [], 0, "", {"out": ("symlink", False), "sub/old.sec": ("file", True)}),
    ("create through a link to no file yet", ["create", *KERNEL, "-o", "out", "p.bin"], {"out": "sub/new.sec"}, [],
     0, "", {"out": ("symlink", False), "sub/new.sec": ("file", True)}),
    ("bundle through a chain of links", ["bundle", "-o", "out", "k.sec"], {"out": "l2", "l2": "sub/old.sec"}, [],
     0, "", {"out": ("symlink", False), "l2": ("symlink", False), "sub/old.sec": ("file", True)}),
    ("create into a FIFO", ["create", *KERNEL, "-o", "pipe", "p.bin"], {}, ["pipe"], 0, "",
     {"pipe": ("fifo", True)}),
    ("extract into a FIFO", ["extract", "-s", "kernel", "--section-bytes", "-o", "pipe", "k.sec"], {}, ["pipe"], 0,
     "", {"pipe": ("fifo", True)}),
]


@pytest.mark.parametrize("name,args,links,fifos,status,message,paths", OUTPUT_KINDS,
                         ids=[o[0] for o in OUTPUT_KINDS])
def test_outputs_that_are_not_plain_files_are_written_in_place(tmp_path, name, args, links, fifos, status,
                                                               message, paths):
    payload = payload_bytes(300, 7)
    section = expected_section(0x03475259, version_id("3.0.0.1"), payload)
    (tmp_path / "p.bin").write_bytes(payload)
    (tmp_path / "k.sec").write_bytes(section)
    (tmp_path / "sub").mkdir()
    for old in ("old.sec", "sub/old.sec"):
        (tmp_path / old).write_bytes(b"the earlier file")
    got = run_with_private_dev(tmp_path, args, links, fifos, paths)
    assert got["status"] == status, got["stderr"]
    assert message in got["stderr"]
    # the devices are still devices, and nothing was left beside them
    assert got["paths"]["dev/null"]["kind"] == got["paths"]["dev/full"]["kind"] == "char device"
    assert got["dev"] == ["full", "null"]
    for path, (kind, holds_section) in paths.items():
        assert got["paths"][path]["kind"] == kind, path
        if kind == "symlink":
            assert got["paths"][path]["target"] == links[path]
        if holds_section and kind == "file":
            assert bytes.fromhex(got["paths"][path]["bytes"]) == section
        if holds_section and kind == "fifo":
            assert bytes.fromhex(got["fifo_got"][path]) == section
    leftovers = [p.name for p in tmp_path.rglob("*") if re.search(r"\.[A-Za-z0-9]{6}$", p.name)]
    assert leftovers == []


@pytest.mark.parametrize("command", ["create", "bundle", "extract"])
def test_standard_output_takes_the_data_and_stderr_the_listing(tmp_path, command):
    payload = payload_bytes(300, 7)
    section = expected_section(0x03475259, version_id("3.0.0.1"), payload)
    (tmp_path / "p.bin").write_bytes(payload)
    (tmp_path / "k.sec").write_bytes(section)
    args = {"create": ["create", *KERNEL, "-o", "-", "p.bin"], "bundle": ["bundle", "-o", "-", "k.sec"],
            "extract": ["extract", "-s", "0", "-o", "-", "k.sec"]}[command]
    r = subprocess.run([str(TOOL), *args], capture_output=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (payload if command == "extract" else section)
    assert parse_rows(r.stderr.decode().splitlines()) == walk(section)[0]


def limit_memory():
    limit = 3000000 * 1024  # ulimit -v 3000000: less than the 4 GiB input
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


FOUR_GIB = 1 << 32

LARGE = [
    # (name, arguments (IN: the 4 GiB file, OUT: an output beside it), exit status, texts on stderr)
    ("verify", ["verify", "IN"], 1,
     ["section at offset 0 (app) has crc 0x00000000, computed", "1 bytes at offset 4294967295 are too few"]),
    ("info", ["info", "IN"], 0, []),
    ("create", ["create", "-t", "rfs", "-V", "1.0.0.0", "-o", "OUT", "IN"], 1,
     ["holds 4294967296 bytes, too many for a section"]),
    ("bundle", ["bundle", "-o", "-", "IN"], 0, ["4294967295", "bad, computed"]),
    ("extract", ["extract", "--force", "-o", "-", "IN"], 0, ["has a bad CRC", "written (--force)"]),
]


@pytest.mark.parametrize("name,args,status,texts", LARGE, ids=[x[0] for x in LARGE])
def test_a_4_gib_input_under_a_memory_limit_is_read_in_pieces(tmp_path, name, args, status, texts):
    """A sparse 4 GiB file: one application section of 0xFFFFFFFF bytes (its crc word 0, so bad), and one
    byte after it. Under a 3 GB address space limit every command gives its answer, never an abort."""
    big = tmp_path / "big.img"
    with open(big, "wb") as f:
        f.write(struct.pack(">IIII", 0, 0xFFFFFFFF - 16, 0x01475259, 0x01000000) + bytes(4))
        f.truncate(FOUR_GIB)
    out = tmp_path / "out.sec"
    argv = [str(big) if a == "IN" else str(out) if a == "OUT" else a for a in args]
    streams = "-" in argv
    r = subprocess.run([str(TOOL), *argv], stdout=subprocess.DEVNULL if streams else subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=300, preexec_fn=limit_memory)
    assert r.returncode == status, r.stderr
    for text in texts:
        assert text in r.stderr
    if name == "info":
        rows, tails, total = parse_info(r.stdout)
        assert rows == [(0, "app", "plain", 0xFFFFFFEF, 0xFFFFFFFF, "1.0.0.0", "0x00000000", "bad")]
        assert tails == ["partial: 1 bytes at offset 4294967295, too few for a section header"]
        assert total == "total: 1 section, 4294967295 bytes, 1 bad"
    assert not out.exists()


NOT_IMAGES = [
    ("a tar.gz", make_tar_gz(APP)),
    ("text", b"hello, this is a text file and no image section at all\n"),
    ("zeros", bytes(100)),
    # a type number with the low bits of some other format
    ("magic without the section mark", raw_header(100, 0x01000000) + bytes(100)),
    ("extended magic without the section mark", raw_header(100, 0x83000000, 20) + bytes(100)),
]


@pytest.mark.parametrize("name,data", NOT_IMAGES, ids=[n[0] for n in NOT_IMAGES])
def test_a_file_that_is_no_image_is_told_apart_from_a_damaged_one(tmp_path, name, data):
    f = tmp_path / "file.bin"
    f.write_bytes(data)
    magic = struct.unpack_from(">I", data, 8)[0]
    said = "%s is not an image section: its first header's magic 0x%08x lacks the section mark 0x475259" % (f, magic)
    r = run("info", f)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "fenix-image: %s\n" % said)
    r = run("info", "--json", f)
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"size": len(data), "sections": [], "partial": 0, "erased_from": None,
                                    "image": False}
    r = run("verify", f)
    assert r.returncode == 1
    assert r.stderr.splitlines() == ["%s: not an image section: its first header's magic 0x%08x lacks the section "
                                     "mark 0x475259" % (f, magic)]
    assert run("extract", "-o", tmp_path / "out", f).returncode == 1
    assert not (tmp_path / "out").exists()


def test_a_later_section_of_no_known_type_keeps_its_listing(tmp_path):
    good = create(tmp_path, "a", "app", "1.0.0.0", payload_bytes(40, 1)).read_bytes()
    other = expected_section(0x01000000, 5, payload_bytes(30, 2))
    f = tmp_path / "two.img"
    f.write_bytes(good + other)
    r = run("info", f)
    assert r.returncode == 0, r.stderr
    listed, _, _ = parse_info(r.stdout)
    assert [(row[1], row[7]) for row in listed] == [("app", "good"), ("0x01000000", "good")]
    assert run("verify", f).returncode == 0


DUMPS = [
    # (name, bytes after a good kernel section at offset 0 of a partition)
    ("erased to the end of the partition", b"\xff" * 65536),
    ("16 erased bytes", b"\xff" * 16),
    ("19 erased bytes", b"\xff" * 19),
    ("the section fills the partition", b""),
]


@pytest.mark.parametrize("name,tail", DUMPS, ids=[d[0] for d in DUMPS])
def test_a_partition_dump_ends_in_erased_flash(tmp_path, name, tail):
    section = create(tmp_path, "k", "kernel", "3.0.0.1", payload_bytes(1000, 4), "-H", "64").read_bytes()
    dump = tmp_path / "kernel.bin"
    dump.write_bytes(section + tail)
    r = run("verify", dump)
    erased = "; erased from offset %d to the end" % len(section) if tail else ""
    assert (r.returncode, r.stdout) == (0, "%s: 1 section, all good%s\n" % (dump, erased)), r.stderr
    r = run("info", dump)
    assert r.returncode == 0, r.stderr
    assert (parse_info(r.stdout)[:2]) == walk(section + tail)
    assert ("erased from offset %d to the end" % len(section) in r.stdout.splitlines()) == bool(tail)
    assert info_json(dump)["erased_from"] == (len(section) if tail else None)


def test_an_erased_partition_holds_no_section(tmp_path):
    dump = tmp_path / "rescue.bin"
    dump.write_bytes(b"\xff" * 131072)
    r = run("verify", dump)
    assert r.returncode == 1
    assert r.stderr == "%s: holds no section; erased from offset 0 to the end\n" % dump
    r = run("info", dump)
    assert (r.returncode, r.stdout) == (0, "erased from offset 0 to the end\ntotal: 0 sections, 0 bytes, 0 bad\n")
    assert info_json(dump)["erased_from"] == 0


def test_a_kernel_written_into_a_fresh_boards_partition_verifies(tmp_path):
    """sim/boardsim makes the partitions erased, as flash is; the installer writes the kernel section at
    offset 0 and leaves the rest."""
    boardsim = Path(__file__).resolve().parents[2] / "sim" / "boardsim"
    board = tmp_path / "board"
    r = subprocess.run([sys.executable, str(boardsim), "new", str(board)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    section = create(tmp_path, "k", "kernel", "3.1.0.7", payload_bytes(300000, 5), "-H", "64").read_bytes()
    partition = board / "flash" / "kernel.bin"
    with open(partition, "r+b") as f:
        f.write(section)
    r = run("verify", partition)
    assert (r.returncode, r.stdout) == (0, "%s: 1 section, all good; erased from offset %d to the end\n"
                                        % (partition, len(section))), r.stderr


def extract_bundle(tmp_path):
    """A kernel, a diagnostics, an application and a root filesystem section whose CRC is bad; the
    sections as (payload, whole section) and the bundle's path."""
    made = [(payload_bytes(1000, 1), expected_section(0x83475259, 1, payload_bytes(1000, 1), 64)),
            (payload_bytes(200, 2), expected_section(0x06475259, 2, payload_bytes(200, 2))),
            (payload_bytes(300, 3), expected_section(0x01475259, 3, payload_bytes(300, 3))),
            (payload_bytes(400, 4), expected_section(0x04475259, 4, payload_bytes(400, 4)))]
    bad = bytearray(made[3][1])
    bad[0] ^= 1
    made[3] = (made[3][0], bytes(bad))
    bundle = tmp_path / "bundle.img"
    bundle.write_bytes(b"".join(s for _, s in made))
    return made, bundle


EXTRACTS = [
    # (name, options, (what, section number) written, or the message of a refusal; exit status)
    ("the board's pick by default: the diagnostics before the application", [], ("payload", 1), 0),
    ("a section by number", ["-s", "0"], ("payload", 0), 0),
    ("a section by type", ["--section=app"], ("payload", 2), 0),
    ("a whole section", ["-s", "app", "--section-bytes"], ("section", 2), 0),
    ("a bad section", ["-s", "3"], "section 3 (rfs) at offset %d of %s has a bad CRC", 1),
    ("a bad section by type", ["-s", "rfs", "--section-bytes"], "has a bad CRC", 1),
    ("a bad section forced", ["-s", "3", "--force"], ("payload", 3), 0),
    ("a bad whole section forced", ["-s", "3", "--force", "--section-bytes"], ("section", 3), 0),
    ("a section past the last", ["-s", "4"], "holds 4 sections: there is no section 4", 1),
    ("a type that is not there", ["-s", "uboot"], "holds no uboot section", 1),
]


@pytest.mark.parametrize("name,options,expected,status", EXTRACTS, ids=[e[0] for e in EXTRACTS])
def test_extract_writes_one_section_or_refuses(tmp_path, name, options, expected, status):
    made, bundle = extract_bundle(tmp_path)
    out = tmp_path / "out.bin"
    r = run("extract", *options, "-o", out, bundle)
    assert r.returncode == status, r.stderr
    if status:
        bad_at = sum(len(s) for _, s in made[:3])
        assert (expected % (bad_at, bundle) if "%" in expected else expected) in r.stderr
        assert len(r.stderr.splitlines()) == 1
        assert not out.exists()
        return
    what, number = expected
    payload, section = made[number]
    assert out.read_bytes() == (payload if what == "payload" else section)
    # the section written, listed as info lists it
    assert parse_rows(r.stdout.splitlines(), number)[0][0] == sum(len(s) for _, s in made[:number])
    assert ("written (--force)" in r.stderr) == ("--force" in options)


@pytest.mark.parametrize("name,sections,message", [
    ("no application or diagnostics", [expected_section(0x03475259, 1, bytes(100))],
     "holds no application or diagnostics section"),
    ("the application cut short", [expected_section(0x01475259, 1, bytes(100))[:90]], "is truncated"),
    ("an empty file", [], "holds no application or diagnostics section"),
], ids=["no-app", "truncated", "empty"])
def test_extract_without_a_section_to_write(tmp_path, name, sections, message):
    f = tmp_path / "in.img"
    f.write_bytes(b"".join(sections))
    r = run("extract", "-o", tmp_path / "out", f)
    assert r.returncode == 1
    assert message in r.stderr
    assert not (tmp_path / "out").exists()


STDIN = [
    # (arguments with "-" for standard input, exit status: the bundle's root filesystem section is bad)
    (["info", "-"], 0),
    (["info", "--json", "-"], 0),
    (["verify", "-"], 1),
    (["extract", "-s", "2", "-o", "-", "-"], 0),
    (["extract", "-q", "-o", "-", "-"], 0),
]


@pytest.mark.parametrize("args,status", STDIN, ids=[" ".join(a) for a, _ in STDIN])
def test_a_dash_reads_standard_input_from_a_pipe(tmp_path, args, status):
    """The same run with the bundle piped in and named: the same output, with "standard input" for the
    name."""
    made, bundle = extract_bundle(tmp_path)
    piped = subprocess.run([str(TOOL), *args], input=bundle.read_bytes(), capture_output=True, timeout=60)
    named = subprocess.run([str(TOOL), *args[:-1], str(bundle)], capture_output=True, timeout=60)
    assert (piped.returncode, named.returncode) == (status, status), piped.stderr
    assert piped.stdout == named.stdout.replace(str(bundle).encode(), b"standard input")
    assert piped.stderr == named.stderr.replace(str(bundle).encode(), b"standard input")
    if args[0] == "extract":
        assert piped.stdout == made[2 if "-s" in args else 1][0]


def test_standard_input_begins_where_it_was_left(tmp_path):
    """A script that read a header of its own from a file and hands the rest to fenix-image."""
    made, bundle = extract_bundle(tmp_path)
    f = tmp_path / "with-prefix.bin"
    f.write_bytes(b"PREFIX" + bundle.read_bytes())
    with open(f, "rb", buffering=0) as stdin:
        assert stdin.read(6) == b"PREFIX"
        r = subprocess.run([str(TOOL), "extract", "-q", "-s", "0", "-o", "-", "-"], stdin=stdin,
                           capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == made[0][0]


USAGE_ERRORS = [
    # (arguments, the command the hint names)
    ([], None),
    (["frobnicate"], None),
    (["create", "-V", "1.2.3.4", "-o", "x.sec", "p.bin"], "create"),
    (["create", "-t", "app", "-V", "1.2.3", "-o", "x.sec", "p.bin"], "create"),
    (["create", "-t", "bootloader", "-V", "1.2.3.4", "-o", "x.sec", "p.bin"], "create"),
    (["create", "-t", "app", "-V", "1.2.3.4", "-H", "19", "-o", "x.sec", "p.bin"], "create"),
    (["create", "-t", "app", "-V", "1.2.3.4", "--frobnicate", "-o", "x.sec", "p.bin"], "create"),
    (["create", "-t", "app", "-V", "1.2.3.4", "-o", "x.sec", "p.bin", "q.bin"], "create"),
    (["bundle", "a.sec"], "bundle"),
    (["bundle", "-o", "x.sec"], "bundle"),
    (["info"], "info"),
    (["info", "a.sec", "a.sec"], "info"),
    (["info", "--json=1", "a.sec"], "info"),
    (["verify", "--json", "a.sec"], "verify"),
    (["extract", "a.sec"], "extract"),
    (["extract", "-s", "first", "-o", "x.sec", "a.sec"], "extract"),
    (["extract", "-s", "-1", "-o", "x.sec", "a.sec"], "extract"),
    (["extract", "a.sec", "-o"], "extract"),
]


@pytest.mark.parametrize("args,command", USAGE_ERRORS, ids=[" ".join(u[0]) or "nothing" for u in USAGE_ERRORS])
def test_a_usage_error_is_one_line_and_a_hint(tmp_path, args, command):
    (tmp_path / "p.bin").write_bytes(payload_bytes(100, 1))
    (tmp_path / "a.sec").write_bytes(expected_section(0x01475259, 1, payload_bytes(100, 1)))
    before = snapshot(tmp_path)
    r = subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 2, r.stderr
    assert lines[0].startswith("fenix-image: ")
    assert lines[1] == "Try 'fenix-image %s--help'." % (command + " " if command else "")
    assert snapshot(tmp_path) == before
