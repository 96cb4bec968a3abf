"""Shared by the management port and TFTP rescue scenarios (test_mgmt.py, test_tftp_rescue.py): the console
texts of the dialogue and the bring-up, and the lab host's addresses."""
import re

from waiting import wait_until_blocked

LAB = "10.200.0.1"            # the lab host: TFTP and DHCP server, the router
BOARD_ADDRESS = "10.200.0.9"  # a fixed address on the lab's subnet

IP_PROMPT = "IP addr    :"
MASK_PROMPT = "Netmask    :"
GW_PROMPT = "Gateway    :"
SERVER_PROMPT = "Server addr:"
NAME_PROMPT = "Image Filename: "
DHCP_QUESTION = "Confirm: Use DHCP for network configuration? y/N: "
TFTP_HEAD = "Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):"
CONFIGURING = "Configuring management port..."
DOTS = CONFIGURING + "." * 20 + "\n"
LINK_DOWN = "Mgmt link not available. Quitting."
FAILED = "Tftp download failed. Aborting"

# pexpect's wait for the end of the fixed-address bring-up (5 + 20 + 1 seconds and the commands).
BRING_UP_TIMEOUT = 60


def answer(con, prompt, text, program="fenixboot"):
    """Waits for prompt and for the board program (called program) to read its answer, then types text and
    Enter. (An answer typed before the read would be echoed by the console's line mode as well as by the
    question's own echo: on the slower e500 machine it happened.)"""
    con.expect_exact(prompt)
    wait_until_blocked(con, "read", name=program)
    con.sendline(text)


def interrupt_line_question(con):
    """The interrupt key at a line question whose prompt has been seen; returns once the program has taken
    it, so that keys sent next come after it: the bell of the key read it ended, or the terminal's echo ^C
    when the key came before the program's read (the console still in its line mode). The mark it left."""
    con.interrupt()
    return ("\a", "^C")[con.expect_exact(["\a", "^C"])]


def skip_port_dialogue(con):
    """The remote debug server mode's management port questions, left with a quit: nothing is configured
    and the boot goes on."""
    answer(con, DHCP_QUESTION, "n")
    answer(con, IP_PROMPT, "q")


def answer_addresses(con, ip=BOARD_ADDRESS, netmask="", gateway="", program="fenixboot"):
    answer(con, IP_PROMPT, ip, program)
    answer(con, MASK_PROMPT, netmask, program)
    answer(con, GW_PROMPT, gateway, program)


def start_tftp(con, ip=BOARD_ADDRESS, netmask="", gateway="", server=LAB, program="fenixboot"):
    """T at the menu, then the addresses and the server; the file name question is next."""
    con.expect_exact("Option? : ")
    con.send("T")
    con.expect_exact(TFTP_HEAD)
    answer_addresses(con, ip, netmask, gateway, program)
    answer(con, SERVER_PROMPT, server, program)


def network_commands(board):
    """The commands of the record that touch the network: interface, route, DHCP client, tftp."""
    words = ("ifconfig", "route", "dhclient", "udhcpc")
    return [c for c in board.commands() if c[0] == "exec" or any(w in c[2] for w in words)]


def interface(board):
    """eth0 as busybox ifconfig shows it inside the running board: (address, mask, MAC) or Nones."""
    status, out, err = board.exec("ifconfig", "eth0")
    assert status == 0, err
    def field(pattern):
        m = re.search(pattern, out)
        return m.group(1) if m else None
    return field(r"inet addr:(\S+)"), field(r"Mask:(\S+)"), field(r"HWaddr (\S+)")


def default_route(board):
    """The gateway of the running board's default route (route -n), or None."""
    status, out, err = board.exec("route", "-n")
    assert status == 0, err
    for line in out.splitlines():
        words = line.split()
        if len(words) >= 8 and words[0] == "0.0.0.0" and "G" in words[3]:
            return words[1], words[7]
    return None
