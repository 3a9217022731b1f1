# SPDX-License-Identifier: MIT
"""Where `cmake --install` puts the dissector for Wireshark to find it, and
that tshark does find it there.

tshark names the folder from which it loads Lua plugins for every user
("Global Lua Plugins" in `tshark -G folders`); Debian's lies below /usr.
The build is installed under a scratch prefix, and drel.lua must be at the
same place below it, the very file of the source tree. tshark is then
pointed at that folder in place of its own (WIRESHARK_PLUGIN_DIR, which it
honours only for a user without special privileges: run as root, the test
drops to nobody) and must list drel.lua among its plugins, from there, and
decode a capture with no -X; naming share/drel/drel.lua with -X as well
must change nothing.
"""

import os
import pwd
import re
import shutil
import subprocess
import tempfile

import drel_ws as ws
from drel_ws import ACK, DAT, SYN, packet

PORT = 9000
CAPTURE = [(40000, PORT, packet(SYN, 0, 7)), (PORT, 40000, packet(ACK, 128, 7)),
           (40000, PORT, packet(DAT, 0, 7, b"hello")), (PORT, 40000, packet(ACK, 128, 8))]
INFO = ["SYN seq=0", "ACK seq=0 win=128", "DAT seq=0 len=5", "ACK seq=1 win=128"]


def unprivileged():
    """The command prefix that runs tshark as a user whose environment it trusts."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise SystemExit("running as root, and no setpriv (util-linux) to drop to nobody")
    nobody = pwd.getpwnam("nobody")
    return [setpriv, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
            "--clear-groups"]


def main():
    args = ws.arguments("cmake", "build")
    c = ws.Checker()

    with tempfile.TemporaryDirectory(prefix="drel-ws-inst-") as tmp:
        # No other copy can load here: tshark is pointed at the tree's folder.
        tshark = ws.find_tshark(args.tshark)
        dissector = os.path.abspath(args.dissector)
        folders = ws.folders(tshark, ws.isolated_env(tmp))
        m = re.search(r"^Global Lua Plugins:\s*(\S+)\s*$", folders, re.M)
        if not m or not m.group(1).startswith("/usr/"):
            raise SystemExit("tshark names no global Lua plugin folder below /usr:\n" + folders)
        below = os.path.relpath(m.group(1), "/usr")

        prefix = os.path.join(tmp, "prefix")
        out = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise SystemExit("cmake --install failed: " + out.stdout + out.stderr)
        plugins = os.path.join(prefix, below)
        installed = os.path.join(plugins, "drel.lua")
        with open(dissector, "rb") as f:
            source = f.read()
        if c.true("drel.lua installed in %s, where tshark looks below /usr" % below,
                  os.path.isfile(installed)):
            with open(installed, "rb") as f:
                c.true("the installed drel.lua is the dissector", f.read() == source)

        # What nobody reads: the scratch folder, the tree, the capture.
        os.chmod(tmp, 0o755)
        cap = os.path.join(tmp, "known.pcap")
        ws.write_pcap(cap, CAPTURE)
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        os.chmod(home, 0o777)
        as_user = unprivileged()

        def tshark_with(folder, *options):
            e = ws.isolated_env(home)
            e["WIRESHARK_PLUGIN_DIR"] = folder
            out = subprocess.run(as_user + [tshark] + list(options), env=e, cwd=tmp,
                                 capture_output=True, text=True, timeout=60)
            ws.check_no_lua_error(out.stderr)
            if out.returncode != 0:
                raise SystemExit("tshark failed (%d): %s" % (out.returncode, out.stderr))
            return out.stdout

        listed = tshark_with(plugins, "-G", "plugins")
        c.true("tshark lists %s among its plugins" % installed,
               re.search(r"^drel\.lua\s.*\s%s$" % re.escape(installed), listed, re.M))
        decode = ["-n", "-r", cap, "-d", "udp.port==%d,drel" % PORT, "-T", "fields",
                  "-e", "_ws.col.Protocol", "-e", "_ws.col.Info"]
        want = "".join("DREL\t%s\n" % i for i in INFO)
        c.eq("decoded with no -X", tshark_with(plugins, *decode), want)
        also = os.path.join(prefix, "share", "drel", "drel.lua")
        c.eq("decoded with -X naming share/drel/drel.lua besides",
             tshark_with(plugins, "-X", "lua_script:" + also, *decode), want)

    c.finish("wireshark_install")


if __name__ == "__main__":
    main()
