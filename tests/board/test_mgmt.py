"""The management port on the simulated board: the remote debug server mode asks for its settings and brings
eth0 up before the boot (DHCP from the lab's dnsmasq, the cable unplugged, a quit), and the rescue menu's
MAC address setting (key M), read back from the interface."""
import re

from boot_support import assert_in_order, put_app_slot
from install_support import MENU_PROMPT
from mgmt_support import (DHCP_QUESTION, IP_PROMPT, LINK_DOWN, answer, interface, network_commands)

SERVER_LINE = "gdbserver (boardsim stand-in): :1234 /tmp/home/bin/mp.elf.strip\n"
MAC_PROMPT = "MAC address (format nn:nn:nn:nn:nn:nn): "
INVALID_MAC = "Invalid MAC address. Try again please"


def debug_server_board(board, tmp_path):
    board.env("gdbserver=on")
    put_app_slot(board, tmp_path, 1)
    board.vpd_set(256, 1)
    return board


def test_dhcp_lease_from_the_pool_then_the_debug_server(board, tmp_path):
    with debug_server_board(board, tmp_path).boot() as con:
        answer(con, DHCP_QUESTION, "y")
        con.expect(r"lease of (10\.200\.0\.\d+) obtained")
        leased = con.child.match.group(1)
        # During the three seconds after the DHCP client: the lease is on eth0.
        assert interface(board)[0] == leased
        con.expect_exact(SERVER_LINE.rstrip())
        assert con.wait() == 3  # the debug server's end reboots the board
        text = con.transcript()
    assert 100 <= int(leased.split(".")[3]) <= 199
    assert_in_order(text, DHCP_QUESTION + "y\n\n", "lease of " + leased, "Booting image '1'\n", SERVER_LINE)
    assert IP_PROMPT not in text and "Configuring management port" not in text
    assert network_commands(board)[0] == ["sh", "-c", "dhclient -1 eth0"]


def test_no_link_is_reported_and_the_debug_server_still_starts(board, tmp_path):
    with debug_server_board(board, tmp_path).boot("--no-link") as con:
        answer(con, DHCP_QUESTION, "y")
        con.expect_exact(LINK_DOWN, timeout=30)
        con.expect_exact(SERVER_LINE.rstrip())
        con.wait()
        text = con.transcript()
    assert_in_order(text, DHCP_QUESTION + "y\n\n", LINK_DOWN + "\n", "Booting image '1'\n", SERVER_LINE)
    assert "lease of" not in text


def test_a_quit_at_the_dialogue_configures_nothing(board, tmp_path):
    with debug_server_board(board, tmp_path).boot() as con:
        answer(con, DHCP_QUESTION, "n")
        answer(con, IP_PROMPT, "q")
        con.expect_exact(SERVER_LINE.rstrip())
        con.wait()
        text = con.transcript()
    assert_in_order(text, DHCP_QUESTION + "n\n\n" + IP_PROMPT + "q\n", "Booting image '1'\n", SERVER_LINE)
    assert network_commands(board) == []


def set_mac(con, *answers):
    """M at the menu and the answers, each after the question; back at the menu."""
    con.expect_exact(MENU_PROMPT)
    con.send("M")
    for a in answers:
        con.expect_exact(MAC_PROMPT)
        con.sendline(a)
    con.expect_exact(MENU_PROMPT)
    con.send("\0")  # asked again at once: the next expect finds the prompt once more


def mac_commands(board):
    return [c[2] for c in network_commands(board)]


def test_mac_address_is_rebuilt_from_its_numbers_and_set_on_eth0(board):
    board.env("diagnostics=rescue")
    with board.boot() as con:
        set_mac(con, "1:2:3:4:5", "1-2-3-4-5-6", "", "Q", "qq", "0:1:2:3:4:5")
        assert interface(board)[2] == "00:01:02:03:04:05"
        # 17 characters fill the line: the 18th rings the bell and is dropped.
        set_mac(con, "AA:BB:CC:DD:EE:FF0")
        assert interface(board)[2] == "AA:BB:CC:DD:EE:FF"
        set_mac(con, "2:2:2:2:2:2;reboot")
        set_mac(con, "q")
        assert mac_commands(board) == ["ifconfig eth0 hw ether 00:01:02:03:04:05\n",
                                       "ifconfig eth0 hw ether aa:bb:cc:dd:ee:ff\n",
                                       "ifconfig eth0 hw ether 02:02:02:02:02:02\n"]
        # The interrupt key during the question, then Enter: nothing is run.
        con.expect_exact(MENU_PROMPT)
        con.send("M")
        con.expect_exact(MAC_PROMPT)
        con.interrupt()
        con.sendline("7:7:7:7:7:7")
        con.expect_exact(MENU_PROMPT)
        assert len(mac_commands(board)) == 3
        assert interface(board)[2] == "02:02:02:02:02:02"
        text = con.transcript()
    assert text.count(INVALID_MAC) == 5
    assert MAC_PROMPT + "AA:BB:CC:DD:EE:FF\a\n" in text
    assert "[boardsim] reboot requested" not in text
    assert re.search(r"MAC address \(format nn:nn:nn:nn:nn:nn\): 7:7:7:7:7:7\nPlease select", text)
