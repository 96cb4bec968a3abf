"""fenix-image checked against a reader of the section format written here from the format alone
(struct for the big-endian fields, zlib.crc32 for the checksum)."""
import json
import os
import resource
import signal
import struct
import subprocess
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
    """The walk as the info --json listing gives it: (sections, partial)."""
    sections, off = [], 0
    while off < len(data):
        if len(data) - off < 20:
            return sections, len(data) - off
        crc, length, magic, ident = struct.unpack_from(">IIII", data, off)
        (hdr_len,) = struct.unpack_from(">H", data, off + 18)
        extended = bool(magic & 0x80000000)
        header_len = hdr_len if extended else 16
        size = header_len + length
        kind = magic & 0x7FFFFFFF
        entry = {"offset": off, "type": NAMES.get(kind, "0x%08x" % kind), "magic": magic,
                 "form": "extended" if extended else "plain", "header_len": header_len, "len": length,
                 "size": size & 0xFFFFFFFF, "id": ident,
                 "version": "%d.%d.%d.%d" % tuple(ident.to_bytes(4, "big")), "crc": crc}
        sections.append(entry)
        if size > 0xFFFFFFFF or size < 4:
            entry["status"] = "malformed"
            break
        if size > len(data) - off:
            entry["status"] = "truncated"
            break
        entry["status"] = "good" if jamcrc(data[off + 4:off + size]) == crc else "bad"
        off += size
    return sections, 0


def walk(data):
    """(offset, type, form, len, size, version, crc) per section, as the info listing gives them."""
    sections, partial = read_sections(data)
    rows = [(e["offset"], e["type"], "ext:%d" % e["header_len"] if e["form"] == "extended" else "plain",
             e["len"], e["size"], e["version"], e["status"]) for e in sections]
    if partial:
        rows.append((len(data) - partial, "partial", partial))
    return rows


def info_json(path):
    r = run("info", "--json", path)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def expected_json(data):
    sections, partial = read_sections(data)
    return {"size": len(data), "sections": sections, "partial": partial}


def parse_info(text):
    rows = []
    for line in text.splitlines():
        f = line.split()
        if f[1] == "partial":
            rows.append((int(f[0]), "partial", int(f[2])))
        else:
            rows.append((int(f[0]), f[1], f[2], int(f[3]), int(f[4]), f[5], f[6]))
    return rows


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

    r = run("info", bundle)
    assert r.returncode == 0, r.stderr
    listed = parse_info(r.stdout)
    assert listed == walk(data)
    assert [row[1] for row in listed] == ["kernel", "0x07475259", "app"]
    assert listed[1][0] == 1064
    assert all(row[6] == "good" for row in listed)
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
    listed = parse_info(r.stdout)
    assert listed == walk(bytes(data))
    assert [row[6] for row in listed] == ["good", "good", "bad"]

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
    ("size wraps past 32 bits", raw_header(0xFFFFFFF8, 0x01475259), "malformed"),
    ("erased flash", b"\xff" * 64, "malformed"),
]


@pytest.mark.parametrize("name,tail,last", ODD_TAILS, ids=[t[0] for t in ODD_TAILS])
def test_walk_stops_at_what_cannot_be_a_section(tmp_path, name, tail, last):
    good = create(tmp_path, "a", "app", "1.0.0.0", payload_bytes(40, 1)).read_bytes()
    f = tmp_path / "odd.img"
    f.write_bytes(good + tail)
    r = run("info", f)
    assert r.returncode == 0, r.stderr
    listed = parse_info(r.stdout)
    assert listed == walk(good + tail)
    assert listed[0][6] == "good"
    assert listed[-1][1 if last == "partial" else 6] == last
    assert info_json(f) == expected_json(good + tail)
    assert run("verify", f).returncode == 1


def test_empty_file_lists_nothing_and_fails_verify(tmp_path):
    f = tmp_path / "empty.img"
    f.write_bytes(b"")
    r = run("info", f)
    assert (r.returncode, r.stdout) == (0, "")
    assert info_json(f) == {"size": 0, "sections": [], "partial": 0}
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
