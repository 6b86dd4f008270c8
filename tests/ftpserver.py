#!/usr/bin/python3
"""FTP server for the tests: serves ROOT on a free loopback port and prints
the port on its first line of output.

Users: "tech" (empty password) and "root" (password "rootpw"), both at ROOT.
A folder named "locked" cannot be entered, one named "readonly" cannot be
written. With --legacy the server offers neither MLST, UTF8 nor extended
passive mode, and names travel as the bytes they are on disk (as an older
controller does).
"""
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

    Handler.authorizer = authorizer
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
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    import logging
    logging.disable(logging.CRITICAL)
    main()
