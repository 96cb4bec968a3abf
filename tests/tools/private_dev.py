"""Runs one command with a /dev of its own: started by test_fenix_image.py under `unshare --mount
--propagation private`, it mounts a tmpfs on SCRATCH/dev, makes the null and full character devices there,
the symbolic links and FIFOs the case asks for, runs the command in SCRATCH, and prints as JSON what each
path named in "inspect" is afterwards. The host's /dev is never touched; the mount ends with the namespace.

usage: private_dev.py CASE_JSON   {"scratch", "command", "links": {name: target}, "fifos": [name],
                                   "inspect": [name]}
"""
import json
import os
import stat
import subprocess
import sys


def kind_of(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "missing"
    for test, name in ((stat.S_ISLNK, "symlink"), (stat.S_ISCHR, "char device"), (stat.S_ISFIFO, "fifo"),
                       (stat.S_ISREG, "file"), (stat.S_ISDIR, "directory")):
        if test(st.st_mode):
            return name
    return "other"


def main():
    case = json.loads(sys.argv[1])
    scratch = case["scratch"]
    dev = os.path.join(scratch, "dev")
    os.makedirs(dev, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "fenix-test-dev", dev], check=True)
    os.mknod(os.path.join(dev, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(os.path.join(dev, "full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    for name, target in case.get("links", {}).items():
        os.symlink(target, os.path.join(scratch, name))
    readers = {}
    for name in case.get("fifos", []):
        path = os.path.join(scratch, name)
        os.mkfifo(path)
        readers[name] = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    done = subprocess.run(case["command"], cwd=scratch, capture_output=True, timeout=60)
    got = {}
    for name, reader in readers.items():
        try:
            got[name] = reader.communicate(timeout=5)[0].hex()
        except subprocess.TimeoutExpired:  # nothing ever opened the FIFO for writing
            reader.kill()
            got[name] = None
    inspected = {}
    for name in case["inspect"]:
        path = os.path.join(scratch, name)
        kind = kind_of(path)
        entry = {"kind": kind}
        if kind == "file":
            with open(path, "rb") as f:
                entry["bytes"] = f.read().hex()
        if kind == "symlink":
            entry["target"] = os.readlink(path)
        inspected[name] = entry
    print(json.dumps({"status": done.returncode, "stdout": done.stdout.hex(), "stderr": done.stderr.decode(),
                      "fifo_got": got, "paths": inspected, "dev": sorted(os.listdir(dev))}))


if __name__ == "__main__":
    main()
