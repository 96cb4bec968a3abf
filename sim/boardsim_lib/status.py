"""`boardsim status BOARD [--json]`: the whole board on one screen, as the board program will take it.

The slot files and flash partitions are listed by the desk tool fenix-image (`info --json`); the simulator
reads only what it must to say how the board program sees them: the EEPROM's three bytes, the boot
environment with the board's own lookup rules (bootenv.py), the installed headers where the version list
reads them, the rejected list, and whether a boardsim holds the board (BOARD/run/lock) with which stick.
"""
import hashlib
import json
import os
import re
import subprocess
import sys

from . import bootenv, runlog
from .board import BoardError, BoardSetupError, PARTITIONS, flash_path, load_board, read_vpd
from .common import SetupError, build_file, tool_path

SELECTED_IMAGE, BOOTED_IMAGE, USB_BOOT = 256, 314, 315
USB_BOOT_ON = 213
SECTION_MARK = 0x475259  # bits 0-23 of every section's magic
MAGIC_UBOOT = 0x02475259
UBOOT_HEADER_AT = 240  # the boot loader carries its header copy there; the installer writes the payload only
# The section type each partition holds once installed, and the line of the board's version list for it.
PARTITION_TYPES = {"devicetree": "dft", "kernel": "kernel", "rfs": "rfs", "rescue": "diags"}
USB_NAMES = ("VELA512_Boot.img", "VELA512_replace2_OS.img", "VELA512_replace1_OS.img", "VELA512_OS.img")
DIGEST = re.compile(r"[0-9a-f]{32}\Z")


def version_text(word):
    return ".".join(str(word >> s & 0xFF) for s in (24, 16, 8, 0))


def _read(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def _all_erased(path, offset=0):
    """Whether every byte from offset to the end of the file is 0xFF."""
    with open(path, "rb") as f:
        f.seek(offset)
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return True
            if chunk.strip(b"\xff"):
                return False


def _md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _no_listing():
    return {"sections": [], "erased_from": None, "not_image": False, "partial": 0, "error": None}


def listing(path):
    """What fenix-image info --json makes of the file at path, read the same whatever fenix-image's age:
    {"sections": [...as fenix-image gives them], "erased_from": N or None, "not_image": bool,
     "partial": N, "error": text or None}.

    Erased flash (0xFF from a section's start to the end of the file) ends the walk; a first header without
    the section mark in its magic (0xFF bytes with data after them too) means the file is no image at all.
    Older fenix-image versions list both as a malformed or an unknown section; they are told apart here by
    the same rules."""
    out = _no_listing()
    tool = build_file(path=tool_path("fenix-image"), what="listing the sections of slots and partitions")
    done = subprocess.run([tool, "info", "--json", path], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if "not an image section" in done.stderr:
        out["not_image"] = True
        return out
    try:
        walk = json.loads(done.stdout)
    except ValueError:
        out["error"] = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else \
            "fenix-image info exited with status %d" % done.returncode
        return out
    if walk.get("image") is False:
        out["not_image"] = True
        return out
    out["sections"] = walk.get("sections", [])
    out["partial"] = walk.get("partial", 0)
    out["erased_from"] = walk.get("erased_from")
    last = out["sections"][-1] if out["sections"] else None
    if out["erased_from"] is None and last and last["status"] in ("malformed", "truncated"):
        if _read(path, last["offset"], 16) == b"\xff" * 16 and _all_erased(path, last["offset"]):
            out["erased_from"] = last["offset"]
            out["sections"].pop()
    first = out["sections"][0] if out["sections"] else None
    if first and first["offset"] == 0 and first["magic"] & 0xFFFFFF != SECTION_MARK:
        out["sections"], out["not_image"], out["partial"] = [], True, 0
    return out


def slot_status(user, slot):
    path = os.path.join(user, "images", "image%d" % slot)
    s = {"slot": slot, "path": path, "state": None, "size": None, "shows": None, "boots": None}
    s.update(_no_listing())
    if not os.path.lexists(path):
        s["state"] = "missing"
        return s
    if not os.path.isfile(path):
        s["state"] = "not a file"
        return s
    try:
        s["size"] = os.path.getsize(path)
        # The version list reads the first 16 bytes, whatever they are (a short file: the rest 0).
        head = _read(path, 0, 16).ljust(16, b"\0")
    except OSError as e:
        s["state"], s["error"] = "unreadable", "%s: %s" % (path, e.strerror or e)
        return s
    s["shows"] = version_text(int.from_bytes(head[12:16], "big"))
    s.update(listing(path))
    s["state"] = ("not an image" if s["not_image"] else "image" if s["sections"] else
                  "empty" if s["size"] == 0 else "no section")
    # The boot scan takes the first application or diagnostics section; a bad one fails its CRC test.
    s["boots"] = next((x for x in s["sections"] if x["type"] in ("app", "diags")), None)
    return s


def partition_status(board, config, part):
    path = flash_path(board, part)
    p = {"partition": part, "size": config["partitions"][part], "state": None, "shows": None}
    p.update(_no_listing())
    if part == "ubootenv":
        p["state"] = "environment"
        return p
    if part == "user-char":
        p["state"] = "user filesystem"
        return p
    try:
        if _all_erased(path):
            p["state"] = "erased"
            p["shows"] = "255.255.255.255"
            return p
        if part == "uboot":
            head = _read(path, UBOOT_HEADER_AT, 16).ljust(16, b"\0")
            p["shows"] = version_text(int.from_bytes(head[12:16], "big"))
            magic = int.from_bytes(head[8:12], "big")
            p["state"] = "boot loader" if magic & 0x7FFFFFFF == MAGIC_UBOOT else "no boot loader header"
            p["payload_len"] = int.from_bytes(head[4:8], "big")
            return p
        head = _read(path, 0, 16).ljust(16, b"\0")
        p["shows"] = version_text(int.from_bytes(head[12:16], "big"))
    except OSError as e:
        p["state"], p["error"] = "unreadable", "%s: %s" % (path, e.strerror or e)
        return p
    p.update(listing(path))
    p["state"] = "not an image" if p["not_image"] else ("image" if p["sections"] else "no section")
    p["expected_type"] = PARTITION_TYPES[part]
    return p


def eeprom_status(board):
    e = {}
    try:
        values = {o: read_vpd(board, o) for o in (SELECTED_IMAGE, BOOTED_IMAGE, USB_BOOT)}
    except BoardError as err:
        return {"error": str(err)}
    v = values[SELECTED_IMAGE]
    e["selected_image"] = {"offset": SELECTED_IMAGE, "value": v, "boots_slot": v if v in (1, 2) else 1,
                           "meaning": "slot %d" % v if v in (1, 2) else
                           "no slot (%s): the board boots slot 1 first" % ("never written" if v == 255 else
                                                                          "only 1 and 2 name one")}
    v = values[BOOTED_IMAGE]
    e["booted_image"] = {"offset": BOOTED_IMAGE, "value": v, "meaning": {
        1: "slot 1", 2: "slot 2", 3: "the application image on the USB stick",
        4: "the image of the rescue partition", 255: "none recorded (never written)"}.get(
            v, "no image (the board records 1 to 4)")}
    v = values[USB_BOOT]
    e["usb_boot"] = {"offset": USB_BOOT, "value": v, "enabled": v == USB_BOOT_ON,
                     "meaning": "on: the board tries a USB stick at power-on" if v == USB_BOOT_ON else
                     "off (%d turns it on)" % USB_BOOT_ON}
    return e


def environment_status(board, config):
    try:
        data = bootenv.read_partition(board)
    except BoardError as err:
        return {"error": str(err)}
    content = bootenv.Content(data)
    return {"state": content.state, "checksum": content.checksum, "problem": content.problem,
            "entries": [e.decode(errors="replace") for e in content.entries],
            "board_reads_it": bootenv.flash_usable(config),
            "flags": bootenv.board_flags(data, config)}


def lock_holder(board):
    """(pid, verb, machine) of the boardsim that holds BOARD/run/lock, or None. The holder is the process
    /proc/locks names for a lock on that file, so a lock file left by a killed boardsim does not count."""
    lock = os.path.join(board, "run", "lock")
    try:
        st = os.stat(lock)
        with open(lock) as f:
            words = f.read().split()
    except OSError:
        return None
    verb = words[1] if len(words) > 1 else None
    machine = words[2] if len(words) > 2 else None
    try:
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = None
    if lines is None:  # no /proc/locks: the pid the holder wrote, if that process lives
        if words and words[0].isdigit() and os.path.exists("/proc/%s" % words[0]):
            return int(words[0]), verb, machine
        return None
    for line in lines:
        fields = line.split()
        if len(fields) < 6 or fields[1] == "->" or fields[1] != "FLOCK":
            continue
        dev_ino = fields[5].split(":")
        if len(dev_ino) == 3 and dev_ino[2] == str(st.st_ino) and int(dev_ino[0], 16) == os.major(st.st_dev) \
                and int(dev_ino[1], 16) == os.minor(st.st_dev):
            return int(fields[4]), verb, machine
    return None


def running_status(board):
    run = os.path.join(board, "run")
    holder = lock_holder(board)
    last = runlog.last_marker(run)
    r = {"running": holder is not None, "pid": holder[0] if holder else None,
         "verb": holder[1] if holder else None, "machine": holder[2] if holder else None,
         "power_on": last[len(runlog.MARKER):] if last else None, "stick": None}
    if holder:
        try:
            with open(os.path.join(run, "boot.json")) as f:
                r["stick"] = json.load(f).get("usb")
        except (OSError, ValueError):
            pass
    return r


def rejected_status(user, slots, stick):
    d = os.path.join(user, "images", "rejected")
    if not os.path.isdir(d):
        return {"exists": False, "entries": []}
    known = {}
    for s in slots:
        if s["size"] is not None:
            known.setdefault(_md5(s["path"]), []).append("image%d" % s["slot"])
    if stick and os.path.isdir(stick):
        for name in USB_NAMES:
            path = os.path.join(stick, name)
            if os.path.isfile(path):
                known.setdefault(_md5(path), []).append("stick " + name)
    entries = []
    for name in sorted(os.listdir(d)):
        entries.append({"name": name, "digest": bool(DIGEST.match(name)), "matches": known.get(name, [])})
    return {"exists": True, "entries": entries}


def collect(board):
    board = os.path.abspath(board)
    try:
        config = load_board(board)
    except BoardError as e:
        raise SetupError(str(e)) from None
    user = os.path.join(board, "user")
    running = running_status(board)
    slots = [slot_status(user, n) for n in (1, 2)]
    report = {
        "board": board,
        "erase_size": config["erase_size"],
        "running": running,
        "slots": slots,
        "eeprom": eeprom_status(board),
        "environment": environment_status(board, config),
        "flash": {part: partition_status(board, config, part) for part in PARTITIONS},
        "rejected": rejected_status(user, slots, running["stick"]),
        "stick": running["stick"],
    }
    return report


# --- the listing ------------------------------------------------------------------------------------------

def _section_text(x):
    return "%s %s %s" % (x["type"], x["version"], x["status"])


def _walk_text(w):
    parts = [", ".join(_section_text(x) for x in w["sections"])] if w["sections"] else []
    if w.get("error"):
        parts.append("fenix-image: " + w["error"])
    if w["erased_from"] is not None:
        parts.append("erased from byte %d" % w["erased_from"])
    if w.get("partial"):
        parts.append("%d bytes after the last section" % w["partial"])
    return "; ".join(p for p in parts if p)


def _slot_line(s):
    name = "image%d" % s["slot"]
    if s["state"] in ("missing", "not a file", "unreadable"):
        return "  %-7s %s" % (name, s["error"] if s["state"] == "unreadable" else s["state"])
    text = "%d bytes" % s["size"]
    if s["not_image"]:
        text += ", not an image section"
    elif s["sections"] or s["erased_from"] is not None or s.get("error"):
        text += ": " + _walk_text(s)
    b = s["boots"]
    if not b:
        text += "; nothing the board boots"
    elif b["status"] != "good":
        text += "; the boot takes %s %s at byte %d and its CRC test fails" % (b["type"], b["version"], b["offset"])
    elif len(s["sections"]) > 1:
        text += "; the boot takes %s %s at byte %d" % (b["type"], b["version"], b["offset"])
    return "  %-7s %s" % (name, text)


def _flag_line(flag, d, width):
    value = d["value"]
    if d.get("by_gdbserver") and d["entry"] is None:
        source = "set by gdbserver=on"
    elif d["entry"] is None:
        source = "default" if value == d["default"] else ""
    else:
        source = "from %r" % d["entry"] if len(d["entry"]) <= 60 else "from %r..." % d["entry"][:57]
        if d["inside_entry"]:
            source += " (inside the entry)"
        if d["past_end"]:
            source += " (after the environment's end)"
        if flag == "gdbport" and not d.get("read"):
            source += ": no number, the port stays"
        if d.get("by_gdbserver"):
            source += ", then set by gdbserver=on"
    if flag == "gdbport" and d.get("value_64bit") != value:
        source += "; a 64-bit build reads %d" % d["value_64bit"]
    return "  %-17s %-*s %s" % (flag, width, value, source)


def render(r):
    lines = ["board %s (erase size %d)" % (r["board"], r["erase_size"])]
    run = r["running"]
    if run["running"]:
        text = "running: boardsim %s, pid %d" % (run["verb"] or "?", run["pid"])
        if run["machine"]:
            text += ", machine %s" % run["machine"]
        if run["power_on"]:
            text += ", " + run["power_on"]
        if run["stick"]:
            text += "; stick %s" % run["stick"]
    else:
        text = "not running" + ("; last power-on: %s" % run["power_on"] if run["power_on"] else "")
    lines.append(text)
    lines.append("slots (/user/images):")
    lines += [_slot_line(s) for s in r["slots"]]
    e = r["eeprom"]
    if "error" in e:
        lines.append("EEPROM: " + e["error"])
    else:
        lines.append("EEPROM:")
        for key, label in (("selected_image", "selected image"), ("booted_image", "booted image"),
                           ("usb_boot", "USB boot")):
            lines.append("  %d %-15s %-4d %s" % (e[key]["offset"], label, e[key]["value"], e[key]["meaning"]))
    env = r["environment"]
    if "error" in env:
        lines.append("environment: " + env["error"])
    else:
        head = {"erased": "erased", "saved": "saved", "damaged": "damaged"}[env["state"]]
        if env["checksum"]:
            head += ", checksum " + env["checksum"]
        if env["state"] != "erased":
            head += ", %d entr%s" % (len(env["entries"]), "y" if len(env["entries"]) == 1 else "ies")
        if env["problem"]:
            head += " (%s)" % env["problem"]
        if not env["board_reads_it"]:
            head += "; the board cannot use this flash (erase size %d) and keeps every default" % r["erase_size"]
        lines.append("environment: %s; the board takes:" % head)
        width = max([5] + [len(str(d["value"])) for d in env["flags"].values()])
        lines += [_flag_line(f, d, width) for f, d in env["flags"].items()]
    lines.append("flash:")
    for part, p in r["flash"].items():
        if p["state"] == "environment":
            text = "the boot environment (above)"
        elif p["state"] == "user filesystem":
            text = "the user filesystem: %s" % os.path.join(r["board"], "user")
        elif p["state"] in ("erased", "unreadable"):
            text = p.get("error") or "erased"
        elif part == "uboot":
            text = ("boot loader %s, payload %d bytes (header copy at byte 240)" % (p["shows"], p["payload_len"])
                    if p["state"] == "boot loader" else
                    "no boot loader header at byte 240 (the version list shows %s)" % p["shows"])
        elif p["not_image"]:
            text = "not an image section (the version list shows %s)" % p["shows"]
        else:
            text = _walk_text(p) or "no section"
        lines.append("  %-10s  %s" % (part, text))
    rej = r["rejected"]
    if not rej["exists"]:
        lines.append("rejected (/user/images/rejected): none (no directory)")
    else:
        lines.append("rejected (/user/images/rejected): %d entr%s" % (len(rej["entries"]),
                                                                     "y" if len(rej["entries"]) == 1 else "ies"))
        for x in rej["entries"]:
            note = "= " + ", ".join(x["matches"]) if x["matches"] else ""
            if not x["digest"]:
                note = "not an MD5 digest: matches no image"
            lines.append("  %s  %s" % (x["name"], note))
    if r["stick"]:
        names = [n for n in USB_NAMES if os.path.isfile(os.path.join(r["stick"], n))]
        lines.append("stick %s: %s" % (r["stick"], ", ".join(names) if names else "none of the names the "
                                       "board looks for"))
    return "\n".join(line.rstrip() for line in lines) + "\n"


def cmd_status(args):
    try:
        report = collect(args.board)
    except (SetupError, BoardSetupError) as e:
        print("boardsim status: %s" % e, file=sys.stderr)
        return 2
    if args.json:
        json.dump(report, sys.stdout, indent=1)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(render(report))
    return 0


def register(sub):
    p = sub.add_parser("status", help="show the whole board: slots, EEPROM, environment, flash, rejected, run",
                       description="Show what the board holds as the board program will take it: each slot "
                                   "file, the EEPROM's bytes 256, 314 and 315, the boot environment's flags, each "
                                   "flash partition, the rejected list, and whether a boardsim runs the board "
                                   "(with its stick).")
    p.add_argument("board", help="board directory (made by `boardsim new`)")
    p.add_argument("--json", action="store_true", help="one JSON object for a program to read")
    p.set_defaults(func=cmd_status)
