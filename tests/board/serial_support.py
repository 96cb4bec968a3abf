"""Shared by the serial download scenarios (test_serial*.py): the operator's side of the line switch."""
import pexpect

SWITCH = ("       Change the baud rate to 115200 bps and hit the <ENTER> key\r\n"
          "       before initiating the download.\r\n")
# In transfer mode there is no output processing: the line ends as the program wrote it.
SWITCH_BACK = "       Change the baud rate back to 9600 bps, hit the <ENTER> key\n"
FIRST_REMINDER = "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r\n"
SECOND_REMINDER = "\r\n    ... Waiting for the <ENTER> key to be hit...\r\n"


def enter_until(con, text, key="\r", every=0.5, tries=40):
    """Presses Enter until text shows. The board drops what is typed before it has switched the line (the
    flush of the switch), so an Enter typed the moment the instruction shows may be lost, as it would be
    on a real terminal; the operator presses it again."""
    if isinstance(text, bytes) and isinstance(key, str):
        key = key.encode()
    for _ in range(tries):
        con.send(key)
        if con.expect([text, pexpect.TIMEOUT], timeout=every) == 0:
            return
    raise AssertionError("no %r after %d presses of Enter" % (text, tries))
