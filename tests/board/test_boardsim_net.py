"""eth0 and the lab network: the link as the board's ethtool request sees it, DHCP and TFTP from the lab
host 10.200.0.1, and nothing reaching past the board's own lab."""
import re
import subprocess

import pytest

from fenixsim import board_script


def put_link_client(board):
    with open(board.program("ethtool-link"), "rb") as f:
        board.put_user("ethtool-link", f.read(), 0o755)


LINK_SCRIPT = """/user/ethtool-link
ifconfig eth0 up
i=0
while ! /user/ethtool-link >/dev/null && [ $i -lt 30 ]; do sleep 0.1; i=$((i + 1)); done
/user/ethtool-link
"""


def test_the_link_comes_up_with_eth0(board):
    put_link_client(board)
    rc, out, err = board.sh(LINK_SCRIPT)
    assert out.splitlines() == ["eth0 link 0 up 0 running 0", "eth0 link 1 up 1 running 1"], err


def test_no_link_keeps_the_cable_unplugged(board):
    put_link_client(board)
    rc, out, err = board.sh(LINK_SCRIPT, options=["--no-link"])
    assert out.splitlines() == ["eth0 link 0 up 0 running 0", "eth0 link 0 up 1 running 0"], err


def test_dhcp_gives_an_address_of_the_pool_and_the_lab_as_router(board):
    rc, out, err = board.sh("dhclient -1 eth0\nifconfig eth0\nroute -n\n")
    assert rc == 0, err
    address = re.search(r"inet addr:(\S+)", out).group(1)
    assert address.startswith("10.200.0.") and 100 <= int(address.split(".")[3]) <= 199
    routes = [l.split() for l in out.splitlines() if re.match(r"\d", l)]
    assert sorted((r[0], r[1], r[7]) for r in routes) == [
        ("0.0.0.0", "10.200.0.1", "eth0"), ("10.200.0.0", "0.0.0.0", "eth0")]


def test_dhcp_without_a_link_gives_up(board):
    # It gives up rather than waiting for ever: the exec's own time limit is the guard.
    rc, out, err = board.sh("dhclient -1 eth0; echo rc=$?; ifconfig eth0 | grep 'inet addr' || echo none",
                            options=["--no-link"], timeout=60)
    assert "rc=1" in out and "none" in out


def test_tftp_fetches_from_the_lab_host_and_fails_fast_for_a_missing_file(board, tmp_path):
    board.put_tftp("bundle.img", b"bundle bytes\n")
    rc, out, err = board.sh("""ifconfig eth0 10.200.0.7 up
tftp -g -r bundle.img -l /tmp/image 10.200.0.1 && cat /tmp/image
tftp -g -r missing.img -l /tmp/other 10.200.0.1; echo rc=$?; ls /tmp
""")
    assert "bundle bytes\n" in out, err
    assert "rc=1\nimage\n" in out
    assert "File not found" in err


def test_fixed_address_netmask_and_default_route(board):
    rc, out, err = board.sh("""ifconfig eth0 10.200.0.9
ifconfig eth0 down
ifconfig eth0 netmask 255.255.255.0
ifconfig eth0 up
route add default gw 10.200.0.1
ifconfig eth0 hw ether aa:bb:cc:00:11:22 2>&1 || { ifconfig eth0 down; ifconfig eth0 hw ether aa:bb:cc:00:11:22; ifconfig eth0 up; }
ifconfig eth0
route -n
""")
    assert "HWaddr AA:BB:CC:00:11:22" in out
    assert "inet addr:10.200.0.9" in out and "Mask:255.255.255.0" in out
    assert re.search(r"0\.0\.0\.0\s+10\.200\.0\.1\s+0\.0\.0\.0\s+UG", out)


def test_parallel_boards_each_have_their_own_lab_and_nothing_shows_on_the_host(make_board, tmp_path):
    boards = [make_board("board%d" % i) for i in range(3)]
    prog = board_script(tmp_path, """ifconfig eth0 10.200.0.5 up
tftp -g -r who -l /tmp/who 10.200.0.1 && echo "lab says $(cat /tmp/who)"
sleep 2
""")
    for i, b in enumerate(boards):
        b.put_tftp("who", "lab of board %d" % i)
    consoles = [b.boot("--program", prog) for b in boards]
    try:
        for con in consoles:
            con.expect_exact("lab says")
        host_links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        for con in consoles:
            assert con.wait() == 0
    finally:
        for con in consoles:
            con.close()
    for i, con in enumerate(consoles):
        assert "lab says lab of board %d\n" % i in con.transcript()
    assert "lab0" not in host_links and "10.200.0" not in subprocess.run(
        ["ip", "-o", "addr"], capture_output=True, text=True).stdout


@pytest.mark.needs("desk_only", reason="reads /proc/net/route's hex addresses, which a kernel prints in "
                                      "its own byte order")
def test_no_route_leaves_the_board_and_its_lab(board):
    rc, out, err = board.sh("""dhclient -1 eth0 >/dev/null 2>&1
cat /proc/net/route
""")
    routes = [l.split() for l in out.splitlines()[1:] if l.startswith("eth0")]
    # destination, gateway in /proc/net/route's hex: the lab subnet and the default route through the lab
    assert sorted((r[1], r[2]) for r in routes) == [("00000000", "0100C80A"), ("0000C80A", "00000000")]
