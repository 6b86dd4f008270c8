#!/usr/bin/python3
"""FTP server for the tests: serves ROOT on a free loopback port and prints
the port on its first line of output.

Users: "tech" (empty password) and "root" (password "rootpw"), both at ROOT.
A folder named "locked" cannot be entered, one named "readonly" cannot be
written. With --legacy the server offers neither MLST, UTF8 nor extended
passive mode, and names travel as the bytes they are on disk (as an older
controller does).

Misbehaviour on request, for the client's defences:
  --pwd unquoted|error|root|long   PWD answered without quotes, with 502,
                                   always "/", or with a 5,000-byte path
  --hash                           HASH SHA-256 offered (true digests)
  --hash-refused TEXT              HASH refused (550) for names with TEXT
  --hash-garbled TEXT              HASH answered without a digest for them
  --short TEXT                     RETR of names with TEXT sends 3 bytes only
  --lost-at N                      the N-th RETR (from 1) closes the session
  --dead-after N                   after N RETRs the session closes and
                                   every later log-on is refused
  --idle-timeout SECONDS           an idle session is ended with 421
"""
import hashlib
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import BufferedIteratorProducer, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root = os.path.abspath(sys.argv[1])
    legacy = "--legacy" in sys.argv[2:]
    # Some servers answer the listing of an empty folder with an error.
    empty_is_error = "--empty-is-error" in sys.argv[2:]
    # A folder named "generated" lists this many files made up on the fly,
    # for listings larger than any folder on disk.
    generated = int(sys.argv[sys.argv.index("--generated") + 1]) if "--generated" in sys.argv else 0
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0

    def option(name, default=None):
        return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default

    pwd_mode = option("--pwd")
    hashes = "--hash" in sys.argv[2:]
    hash_refused = option("--hash-refused")
    hash_garbled = option("--hash-garbled")
    short = option("--short")
    lost_at = int(option("--lost-at", "0"))
    dead_after = int(option("--dead-after", "0"))
    retrieved = [0]

    authorizer = DummyAuthorizer()
    authorizer.add_user("tech", "", root, perm="elradfmwMT")
    authorizer.add_user("root", "rootpw", root, perm="elradfmwMT")
    for folder, subfolders, _ in os.walk(root):
        for name in subfolders:
            path = os.path.join(folder, name)
            for user in ("tech", "root"):
                if name == "locked":
                    authorizer.override_perm(user, path, "", recursive=True)
                elif name == "readonly":
                    authorizer.override_perm(user, path, "elr", recursive=True)

    class Handler(FTPHandler):
        def _refuse_empty(self, line, listing):
            if empty_is_error and os.path.isdir(line) and not os.listdir(line):
                self.respond("550 No files found.")
            else:
                listing(self, line)

        def ftp_LIST(self, path):
            if generated and os.path.basename(path) == "generated":
                lines = ("-rw-r--r--   1 tech     users        %7d Jan 05 12:30 program-%07d.nc\r\n" % (i % 100000, i)
                         for i in range(generated))
                self.push_dtp_data(BufferedIteratorProducer(line.encode() for line in lines), isproducer=True, cmd="LIST")
                return path
            self._refuse_empty(path, FTPHandler.ftp_LIST)

        def ftp_MLSD(self, path):
            self._refuse_empty(path, FTPHandler.ftp_MLSD)

        def ftp_PWD(self, line):
            if pwd_mode == "unquoted":
                self.respond("257 %s is the current directory." % self.fs.cwd)
            elif pwd_mode == "error":
                self.respond("502 Command not implemented.")
            elif pwd_mode == "root":
                self.respond('257 "/" is the current directory.')
            elif pwd_mode == "long":
                self.respond('257 "/%s" is the current directory.' % ("a" * 5000))
            else:
                FTPHandler.ftp_PWD(self, line)

        def ftp_USER(self, line):
            if dead_after and retrieved[0] >= dead_after:
                self.respond("530 Service is shutting down.")
                return
            FTPHandler.ftp_USER(self, line)

        def ftp_RETR(self, file):
            retrieved[0] += 1
            if retrieved[0] == lost_at or (dead_after and retrieved[0] > dead_after):
                self.close()
                return
            if short and short in os.path.basename(file):
                with open(file, "rb") as source:
                    self.push_dtp_data(source.read(3), isproducer=False, cmd="RETR")
                return
            return FTPHandler.ftp_RETR(self, file)

        def ftp_FEAT(self, line):
            if not hashes:
                return FTPHandler.ftp_FEAT(self, line)
            self.push("211-Features supported:\r\n EPSV\r\n HASH SHA-256*\r\n MLST type*;size*;modify*;\r\n SIZE\r\n UTF8\r\n")
            self.respond("211 End FEAT.")

        def ftp_OPTS(self, line):
            if hashes and line.upper().startswith("HASH"):
                self.respond("200 SHA-256")
                return
            return FTPHandler.ftp_OPTS(self, line)

        def ftp_HASH(self, file):
            name = os.path.basename(file)
            if hash_refused and hash_refused in name:
                self.respond("550 HASH not available for this file.")
            elif hash_garbled and hash_garbled in name:
                self.respond("213 SHA-256 something went wrong")
            else:
                with open(file, "rb") as source:
                    data = source.read()
                self.respond("213 SHA-256 0-%d %s %s" % (len(data), hashlib.sha256(data).hexdigest(), name))

    Handler.authorizer = authorizer
    if option("--idle-timeout"):
        Handler.timeout = float(option("--idle-timeout"))
    if hashes:
        Handler.proto_cmds = dict(Handler.proto_cmds)
        Handler.proto_cmds["HASH"] = dict(perm="r", auth=True, arg=True, help="Syntax: HASH <SP> file-name")
    Handler.passive_ports = None
    Handler.auth_failed_timeout = 0.1
    Handler.permit_foreign_addresses = False
    if legacy:
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ("MLSD", "MLST", "EPSV")}
        Handler.unicode_errors = "surrogateescape"

        def ftp_FEAT(self, line):
            self.push("211-Features supported:\r\n SIZE\r\n")
            self.respond("211 End FEAT.")

        Handler.ftp_FEAT = ftp_FEAT

    server = FTPServer(("127.0.0.1", port), Handler)
    # The address to type into the loader's address box.
    print(f"{server.address[0]}:{server.address[1]}", flush=True)
    sys.stdout.close()
    # The loop wakes at least twice a second, so that an idle limit is
    # noticed on a session that sends nothing.
    server.serve_forever(timeout=0.5 if option("--idle-timeout") else None, handle_exit=True)


if __name__ == "__main__":
    import logging
    logging.disable(logging.CRITICAL)
    main()
