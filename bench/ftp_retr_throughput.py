#!/usr/bin/env python3
"""Binary RETR throughput of the FTP wire against vsftpd.

Serves one 1 GiB file over loopback from the test-only ftp_wire_server (the
FTP server's control and data connections) and from vsftpd (Debian package,
started here on a loopback port with a configuration of its own), fetches it
with curl from each in turn and prints the best and median throughputs and
their ratios.

Usage: bench/ftp_retr_throughput.py [build-dir] [runs]  (runs defaults to 5)
The build directory defaults to build/normal; it must hold
tests/ftpd/wireserver/ftp_wire_server.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    out = subprocess.run(["curl", "-sS", "--max-time", "300", "-o", "/dev/null", "-w",
                          "%{size_download} %{speed_download}", url],
                         check=True, stdout=subprocess.PIPE).stdout.decode().split()
    if int(float(out[0])) != SIZE:
        raise RuntimeError("short download from %s: %s bytes" % (url, out[0]))
    return float(out[1])


def start_vsftpd(work, root, port):
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % port,
            "background=NO", "anonymous_enable=YES", "no_anon_password=YES",
            "anon_root=%s" % root, "local_enable=NO", "write_enable=NO",
            "seccomp_sandbox=NO", "xferlog_enable=NO", "secure_chroot_dir=%s" % empty,
            "pasv_enable=YES", "",
        ]))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdin=subprocess.DEVNULL)
    # vsftpd says nothing when it is ready: poll for its greeting instead.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if s.recv(3) == b"220":
                    return proc
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("vsftpd did not start")
            time.sleep(0.05)
    raise RuntimeError("vsftpd did not answer")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "normal")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = os.path.join(build, "tests", "ftpd", "wireserver", "ftp_wire_server")
    if not os.path.exists("/usr/sbin/vsftpd"):
        subprocess.run([os.path.join(TOP, "scripts", "deps"), "vsftpd"], check=True)
    work = tempfile.mkdtemp(prefix="ftp-bench-")
    procs = []
    try:
        root = os.path.join(work, "root")
        os.mkdir(root)
        os.chmod(work, 0o755)
        with open(os.path.join(root, "big"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        wire = subprocess.Popen([server, root], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        procs.append(wire)
        wire_port = int(wire.stdout.readline().split()[1])
        vsftpd_port = free_port()
        procs.append(start_vsftpd(work, root, vsftpd_port))

        ours = "ftp://ann:x@127.0.0.1:%d/big" % wire_port
        theirs = "ftp://anonymous:x@127.0.0.1:%d/big" % vsftpd_port
        fetch(ours)  # warm the page cache
        # Interleaved runs; on a shared machine the median is the steadier
        # figure, the best shows what each can do when left alone.
        speeds_ours, speeds_theirs = [], []
        for _ in range(runs):
            speeds_ours.append(fetch(ours))
            speeds_theirs.append(fetch(theirs))
        best_ours, best_theirs = max(speeds_ours), max(speeds_theirs)
        median_ours, median_theirs = statistics.median(speeds_ours), statistics.median(speeds_theirs)
        mib = 1 << 20
        print("ftp_wire_server RETR 1 GiB: best %8.1f MiB/s, median %8.1f MiB/s"
              % (best_ours / mib, median_ours / mib))
        print("vsftpd          RETR 1 GiB: best %8.1f MiB/s, median %8.1f MiB/s"
              % (best_theirs / mib, median_theirs / mib))
        print("ratio (ours / vsftpd): best %.2f, median %.2f (target 0.90)"
              % (best_ours / best_theirs, median_ours / median_theirs))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
