"""The controller's command service: one request a connection (a 32-bit
kind 1, a 32-bit length and the zero-terminated command line, little-endian),
answered with the command's 32-bit exit status. Only the five maintenance
lines are carried out (on the simulated mounts); any other line is answered
as a shell answers a command it cannot run, and run never."""
import socket
import socketserver
import struct
import threading

MAX_TEXT = 4088
NOT_RUN_STATUS = 127
CLIENT_TIMEOUT_S = 10


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class CommandService:
    def __init__(self, port, mounts, events):
        self.mounts = mounts
        self.events = events
        service = self

        class Request(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(CLIENT_TIMEOUT_S)
                try:
                    service.serve(self.request)
                except (socket.timeout, OSError) as error:
                    service.events.say(f"command connection dropped: {error}")

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Request)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def serve(self, connection):
        header = read_exactly(connection, 8)
        if len(header) < 8:
            self.events.say("command request cut short: no answer")
            return
        kind, length = struct.unpack("<II", header)
        if kind != 1 or not 1 <= length <= MAX_TEXT:
            self.events.say(f"command request refused (kind {kind}, length {length}): no answer")
            return
        text = read_exactly(connection, length)
        if len(text) < length or text[-1:] != b"\0" or b"\0" in text[:-1]:
            self.events.say("command request malformed (text cut short or not zero-terminated): no answer")
            return
        line = text[:-1].decode("cp1251", errors="replace")
        status = self.carry_out(line)
        connection.sendall(struct.pack("<i", status))

    def carry_out(self, line):
        if line == "sync":
            self.events.say('command "sync": buffers flushed')
            return 0
        remounted = self.mounts.remount(line)
        if remounted:
            file_system, writable = remounted
            self.events.say(f'command "{line}": {file_system} {"read-write" if writable else "read-only"}')
            return 0
        self.events.say(f'command "{line}": not run (unknown to the simulator), answered {NOT_RUN_STATUS}')
        return NOT_RUN_STATUS
