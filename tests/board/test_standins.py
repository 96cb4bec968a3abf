"""The board root filesystem's commands that are stand-ins here (sim/standins) or busybox applets the board
program relies on, each run the way the board program runs it."""
import gzip
import hashlib
import io
import os
import subprocess
import tarfile

import pytest

from fenixsim import BOARDSIM, PYTHON, board_script, boardsim_env, build_file, machine_args

# The e500 machine has busybox's own flash_eraseall and rx, and every applet of Debian's busybox.
desk_applets = pytest.mark.needs("desk_only", reason="the desk machine's stand-ins for flash_eraseall and rx, "
                                                     "and its busybox of the board's applets only")

MOUNT_USER = "/bin/mount -o sync -t jffs2 /dev/mtd-user /user"


def test_mount_attaches_the_user_partition_and_umount_detaches_it(board, tmp_path):
    board.put_user("kept.txt", "from an earlier boot\n")
    prog = board_script(tmp_path, """echo "before: [$(ls /user)]"
%(mount)s && echo "mount ok"
cat /user/kept.txt
echo new > /user/written.txt
%(mount)s; echo "second mount: $?"
/bin/umount /user &> /dev/null
echo "after umount: [$(ls /user)]"
%(mount)s &> /dev/null
echo "mounted again: [$(ls /user | busybox tr '\\n' ' ')]"
""" % {"mount": MOUNT_USER})
    with board.boot("--program", prog) as con:
        con.wait()
    text = con.transcript()
    assert "before: []" in text
    assert "mount ok\nfrom an earlier boot\n" in text
    assert "mount: mounting /dev/mtd-user on /user failed: Device or resource busy\nsecond mount: 255" in text
    assert "after umount: []" in text
    assert "mounted again: [images kept.txt written.txt ]" in text  # images: a fresh board's, as the wipe's
    with open(os.path.join(board.user, "written.txt")) as f:
        assert f.read() == "new\n"


@desk_applets
def test_the_wipe_erases_the_user_partition_and_leaves_an_empty_filesystem(board):
    board.put_user("images/image1", b"slot one")
    rc, out, err = board.sh("""/bin/umount /user &> /dev/null
flash_eraseall /dev/mtd-user-char
/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null
mkdir /user/images &> /dev/null
find /user
""")
    assert rc == 0, err
    assert "Erasing 64 Kibyte @ ff0000 -- 100 % complete." in out
    assert out.splitlines()[-2:] == ["/user", "/user/images"]
    assert os.listdir(board.user) == ["images"] and os.listdir(os.path.join(board.user, "images")) == []
    assert set(board.flash("user-char")) == {0xFF}
    erases = [l for l in board.log("flash") if l.startswith("user-char erase")]
    assert len(erases) == 256 and erases[0] == "user-char erase 0 65536"


@desk_applets
def test_flash_eraseall_refuses_what_is_not_a_flash_partition(board):
    rc, out, err = board.sh("flash_eraseall /dev/null; echo rc=$?; flash_eraseall; echo rc=$?")
    assert "rc=1\n" in out and out.count("rc=1") == 2
    assert "flash_eraseall: /dev/null: unable to get MTD device info" in err
    assert "Usage: flash_eraseall" in err


def test_the_busybox_commands_of_the_launch_and_the_installer(board, tmp_path):
    tree = io.BytesIO()
    with tarfile.open(fileobj=tree, mode="w:gz") as tar:
        data = b"#!/bin/sh\necho app\n"
        info = tarfile.TarInfo("home/bin/mp.elf.strip")
        info.size, info.mode, info.mtime = len(data), 0o755, 1
        tar.addfile(info, io.BytesIO(data))
    board.put_user("coraximage.tar.gz", tree.getvalue())
    board.put_user("gdb.gz", gzip.compress(b"#!/bin/sh\necho debugger\n"))
    image = os.urandom(3000)
    board.put_user("image", image)
    rc, out, err = board.sh("""cp /user/coraximage.tar.gz /user/gdb.gz /tmp/
cd /tmp 
tar mxzf /tmp/coraximage.tar.gz 
rm /tmp/coraximage.tar.gz
/tmp/home/bin/mp.elf.strip
gunzip /tmp/gdb.gz
chmod +x /tmp/gdb
/tmp/gdb
mkdir -p /tmp/a/b && touch /tmp/a/b/c && mv /tmp/a/b/c /tmp/a/d && ls /tmp/a
/bin/busybox md5sum /user/image > /tmp/img_md5string
cat /tmp/img_md5string
/usr/bin/find /user >/dev/null && echo "walked"
echo $(ls /tmp)
""")
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[:4] == ["app", "debugger", "b", "d"]
    assert "%s  /user/image" % hashlib.md5(image).hexdigest() in lines
    assert "walked" in lines
    assert lines[-1].split() == ["a", "gdb", "home", "img_md5string"]


@desk_applets
def test_rx_receives_a_file_by_xmodem_over_its_standard_input_and_output(board, tmp_path):
    payload = os.urandom(5000)
    (tmp_path / "payload").write_bytes(payload)
    rx = "%s %s exec %s %s -- /usr/bin/rx /user/received" % (PYTHON, BOARDSIM,
                                                            " ".join(machine_args(board.machine)), board.path)
    done = subprocess.run(["socat", "EXEC:sx -k %s" % (tmp_path / "payload"), "EXEC:" + rx],
                          capture_output=True, timeout=60, env=boardsim_env())
    assert done.returncode == 0, done.stderr
    with open(os.path.join(board.user, "received"), "rb") as f:
        got = f.read()
    # XMODEM sends whole blocks: the tail is padded with 0x1A.
    assert got[:5000] == payload and set(got[5000:]) <= {0x1A} and len(got) % 128 == 0


@desk_applets
def test_rx_leaves_no_file_when_the_transfer_fails(board):
    board.put_user("received", b"an earlier download")
    rc, out, err = board.exec("/usr/bin/rx", "/user/received", input=b"not xmodem\n")
    assert rc != 0
    assert not os.path.exists(os.path.join(board.user, "received"))


@pytest.mark.needs("desk_only", reason="the desk board's PID namespace, where the program is PID 2")
def test_backtrace_starts_the_application_in_its_own_place(board, tmp_path):
    prog = board_script(tmp_path, """mkdir -p /tmp/home/bin
printf '#!/bin/sh\\necho "application pid $$ args [$*]"\\n' > /tmp/home/bin/mp.elf.strip
chmod +x /tmp/home/bin/mp.elf.strip
echo "program pid $$"
exec /bin/backtrace
""")
    with board.boot("--program", prog) as con:
        con.wait()
    text = con.transcript()
    assert "program pid 2\napplication pid 2 args []\n" in text
    assert "[boardsim] boot 1 ended: exit status 0" in text


def test_backtrace_says_when_the_application_is_missing(board):
    rc, out, err = board.exec("/bin/backtrace")
    assert rc == 127
    assert err == "backtrace: /tmp/home/bin/mp.elf.strip is missing\n"


def test_gdbserver_shows_what_it_would_serve(board):
    rc, out, err = board.sh("/bin/gdbserver :1234 /tmp/home/bin/mp.elf.strip\n"
                            "LD_PRELOAD=libduma.so.0.0.0 /bin/gdbserver :80 /tmp/home/bin/mp.elf.strip\n")
    assert rc == 0
    assert out.splitlines() == [
        "gdbserver (boardsim stand-in): :1234 /tmp/home/bin/mp.elf.strip",
        "gdbserver (boardsim stand-in): :80 /tmp/home/bin/mp.elf.strip with LD_PRELOAD=libduma.so.0.0.0",
    ]


@pytest.mark.needs("host_progs")
def test_libduma_preloads_into_a_dynamic_program_and_a_static_one_ignores_it(board):
    # /usr/bin/env from the host is dynamic: boardsim brings it to /usr/local/bin with its libraries.
    rc, out, err = board.exec("/usr/bin/env", "LD_PRELOAD=libduma.so.0.0.0", "/usr/local/bin/env")
    assert rc == 0, err
    assert "DUMA (boardsim stand-in): preloaded, no memory checking" in err
    assert "cannot be preloaded" not in err
    assert "LD_PRELOAD=libduma.so.0.0.0" in out
    rc, out, err = board.sh("LD_PRELOAD=libduma.so.0.0.0 /bin/busybox echo static")
    assert (rc, out, err) == (0, "static\n", "")


@pytest.mark.needs("host_progs")
def test_a_dynamic_program_from_the_host_runs_with_its_libraries(board):
    # coreutils' expr is a dynamic executable: it comes to /usr/local/bin with the libraries ldd names.
    assert board.exec("/usr/bin/expr", "6", "*", "7")[:2] == (0, "42\n")
    with board.boot("--program", "/usr/bin/false") as con:
        con.wait()
    assert "[boardsim] boot 1 ended: exit status 1" in con.transcript()


def test_reboot_asks_the_simulator_and_returns(board, tmp_path):
    # The board program's "reboot" goes through busybox sh, which runs its own reboot applet; a program
    # started without a shell finds /sbin/reboot. Both tell PID 1.
    for prog in ("/sbin/reboot", board_script(tmp_path, "reboot; echo \"returned $?\"\n")):
        with board.boot("--program", prog) as con:
            assert con.wait() == 3
        assert "[boardsim] reboot requested" in con.transcript()
    assert "returned 0" in con.transcript()


@desk_applets
def test_only_the_applets_the_board_uses_are_linked(board):
    rc, out, err = board.sh("ls /bin /sbin /usr/bin /usr/sbin")
    names = set(out.split()) - {"/bin:", "/sbin:", "/usr/bin:", "/usr/sbin:"}
    assert {"sh", "busybox", "mount", "umount", "tar", "gunzip", "rm", "mkdir", "mv", "cp", "touch", "chmod",
            "find", "tftp", "rx", "ifconfig", "route", "dhclient", "reboot", "flash_eraseall", "backtrace",
            "gdbserver", "md5sum"} <= names
    assert "ip" not in names and "vi" not in names
    assert os.path.exists(build_file("standins/libduma.so.0.0.0"))


@desk_applets
def test_rx_on_the_console_receives_what_the_operator_sends(board, tmp_path):
    payload = os.urandom(20000)
    (tmp_path / "bundle.img").write_bytes(payload)
    prog = board_script(tmp_path, """echo "send now"
stty raw -echo
/usr/bin/rx /tmp/image
status=$?
stty sane
echo "rx status $status: $(/bin/busybox md5sum /tmp/image)"
""")
    with board.boot("--program", prog, encoding=None) as con:
        con.expect_exact(b"send now")
        assert con.transfer(["sx", "-k", str(tmp_path / "bundle.img")]) == 0
        con.expect_exact(b"rx status 0: ")
        digest = con.expect_exact(b"  /tmp/image")
        assert con.wait() == 0
    padded = payload + b"\x1a" * (-len(payload) % 128)
    assert digest.decode() == hashlib.md5(padded).hexdigest()
