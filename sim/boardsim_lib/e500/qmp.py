"""A small client of QEMU's machine protocol (QMP) on a unix socket: one command at a time, its answer read
back; the events QEMU sends meanwhile are skipped."""
import json
import socket
import time


class QmpError(Exception):
    pass


class Qmp:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self._read_message()  # the greeting
        self.command("qmp_capabilities")

    def _read_message(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise QmpError("QEMU did not answer within %d s" % timeout)
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise QmpError("QEMU's monitor went away: %s" % e) from None
            if not data:
                raise QmpError("QEMU's monitor closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, execute, **arguments):
        """Runs one command; its "return" value, QmpError for its "error"."""
        message = {"execute": execute}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            answer = self._read_message()
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise QmpError("%s: %s" % (execute, answer["error"].get("desc", answer["error"])))

    def close(self):
        self.sock.close()
