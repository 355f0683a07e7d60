#!/usr/bin/env python3
"""Builds the Debian package from a configured build tree and checks it as an operator
would meet it: lintian, its contents and control data, the systemd unit (verify and the
offline security score), then the binary and configuration extracted from it, started the
way the unit starts them, serving on loopback and over the Unix socket.

    check_package.py BUILD_DIR

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""
import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
MAX_EXPOSURE = 2.0
UNIT = "lib/systemd/system/tidewell.service"
CONFFILES = {"/etc/tidewell/config/application-default.yml", "/etc/default/tidewell"}
# Every file of the package: path -> (mode, owner).
FILES = {
    "usr/bin/tidewell": ("-rwxr-xr-x", "root/root"),
    "etc/tidewell/config/application-default.yml": ("-rw-r--r--", "root/root"),
    "etc/default/tidewell": ("-rw-------", "root/root"),
    UNIT: ("-rw-r--r--", "root/root"),
    "usr/share/doc/tidewell/copyright": ("-rw-r--r--", "root/root"),
    "usr/share/doc/tidewell/changelog.gz": ("-rw-r--r--", "root/root"),
    "usr/share/doc/tidewell/README.md": ("-rw-r--r--", "root/root"),
    "usr/share/man/man1/tidewell.1.gz": ("-rw-r--r--", "root/root"),
}
# Settings of the unit that the service's safety rests on: name -> every value it must take.
UNIT_SETTINGS = {
    "DynamicUser": ["yes"],
    "Restart": ["on-failure"],
    "KillSignal": ["SIGTERM"],
    "WorkingDirectory": ["/etc/tidewell"],
    "EnvironmentFile": ["-/etc/default/tidewell"],
    "RuntimeDirectory": ["tidewell"],
    "CapabilityBoundingSet": [""],
    "AmbientCapabilities": [""],
    "RestrictAddressFamilies": ["AF_INET AF_INET6 AF_UNIX"],
    "SystemCallFilter": ["@system-service", "~@privileged @resources"],
    "ProtectSystem": ["strict"],
}


class Failure(Exception):
    pass


def run(args, **kwargs):
    kwargs.setdefault("timeout", 240)
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def check(condition, message):
    if not condition:
        raise Failure(message)


def build_package(build_dir, out_dir):
    done = run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                "-B", out_dir])
    check(done.returncode == 0, f"cpack failed:\n{done.stdout}\n{done.stderr}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    check(len(debs) == 1, f"cpack made {debs}, not one package")
    check(re.fullmatch(rf"tidewell_[0-9][^_]*_{arch}\.deb", debs[0]),
          f"package name {debs[0]} is not tidewell_<version>_{arch}.deb")
    return os.path.join(out_dir, debs[0])


def control_field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def check_lintian(deb):
    done = run(["lintian", "--tag-display-limit", "0", deb])
    print("lintian:\n" + (done.stdout.strip() or "(nothing to report)"))
    errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
    check(not errors and done.returncode in (0, 1) and "E:" not in done.stderr,
          f"lintian reports errors:\n" + "\n".join(errors) + done.stderr)


def check_contents(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = (mode, owner)
    print("contents:\n  " + "\n  ".join(f"{m} {o} {p}" for p, (m, o) in sorted(files.items())))
    check(files == FILES, f"package files differ: extra {sorted(set(files) - set(FILES))}, "
          f"missing {sorted(set(FILES) - set(files))}, modes "
          f"{ {p: m for p, m in files.items() if FILES.get(p, m) != m} }")
    with tempfile.TemporaryDirectory() as control:
        done = run(["dpkg-deb", "-e", deb, control])
        check(done.returncode == 0, done.stderr)
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = {line.strip() for line in f if line.strip()}
        check(conffiles == CONFFILES, f"conffiles are {sorted(conffiles)}")


def check_dependencies(deb, binary):
    """Every library the binary needs is a dependency, by the package that holds it."""
    depends = control_field(deb, "Depends")
    print(f"Depends: {depends}")
    names = {re.split(r"[ (:]", d.strip())[0] for alt in depends.split(",") for d in alt.split("|")}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", binary]).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", binary]).stdout, re.M))
    check(needed, "the binary needs no shared library at all?")
    for soname in needed:
        path = resolved.get(soname)
        check(path, f"ldd does not resolve {soname}")
        real = os.path.realpath(path)
        candidates = {path, real} | {p.replace("/usr/lib/", "/lib/", 1) for p in (path, real)} | {
            p.replace("/lib/", "/usr/lib/", 1) for p in (path, real) if p.startswith("/lib/")}
        owner = None
        for candidate in candidates:
            found = run(["dpkg", "-S", candidate])
            if found.returncode == 0:
                owner = found.stdout.split(":")[0].strip()
                break
        check(owner, f"no package holds {soname} ({path})")
        check(owner in names, f"{soname} comes from {owner}, which Depends does not name")
    sections = run(["readelf", "-S", binary]).stdout
    check(".debug_info" not in sections, "the packaged binary is not stripped")


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";", "[")):
                continue
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def seconds(text):
    m = re.fullmatch(r"(\d+)(ms|s|min)?", text)
    check(m, f"cannot read the duration {text}")
    return int(m.group(1)) * {"ms": 0.001, None: 1, "s": 1, "min": 60}[m.group(2)]


def check_unit(root, binary):
    unit = os.path.join(root, UNIT)
    # verify also looks for the binary on this machine: a copy of the unit names the
    # extracted one, every other line as packaged.
    with tempfile.TemporaryDirectory() as units:
        with open(unit) as f:
            text = f.read()
        check("ExecStart=/usr/bin/tidewell " in text, "ExecStart does not run /usr/bin/tidewell")
        with open(os.path.join(units, "tidewell.service"), "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/tidewell ", f"ExecStart={binary} "))
        done = run(["systemd-analyze", "verify", os.path.join(units, "tidewell.service")])
    check(done.returncode == 0 and not done.stderr.strip(),
          f"systemd-analyze verify refuses the unit:\n{done.stdout}{done.stderr}")
    done = run(["systemd-analyze", "security", "--offline=true", unit])
    m = re.search(r"Overall exposure level for tidewell\.service: (\d+\.\d+) (\S+)", done.stdout)
    check(m, f"no exposure level in:\n{done.stdout}{done.stderr}")
    exposure = float(m.group(1))
    print(f"systemd-analyze security --offline=true: exposure {m.group(1)} {m.group(2)}")
    check(exposure <= MAX_EXPOSURE, f"exposure {exposure} is above {MAX_EXPOSURE}:\n{done.stdout}")

    settings = unit_settings(unit)
    for key, values in UNIT_SETTINGS.items():
        check(settings.get(key) == values, f"unit sets {key}={settings.get(key)}, not {values}")
    # The stop timeout outlasts the service's own grace period, so a stop is never a kill.
    shown = run([binary, "--help"])
    grace = re.search(r"--graceful-timeout=.*?\(default: (\d+\w+)\)", shown.stdout + shown.stderr,
                      re.S)
    check(grace, "no default --graceful-timeout in --help")
    check(seconds(settings["TimeoutStopSec"][0]) > seconds(grace.group(1)),
          f"TimeoutStopSec={settings['TimeoutStopSec'][0]} is not longer than {grace.group(1)}")
    return settings


def unit_environment(settings, root):
    """The environment the unit gives: Environment= lines, then the environment file."""
    env = {}
    for value in settings.get("Environment", []):
        for word in shlex.split(value):
            name, _, text = word.partition("=")
            env[name] = text
    for value in settings.get("EnvironmentFile", []):
        path = os.path.join(root, value.lstrip("-").lstrip("/"))
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    name, _, text = line.partition("=")
                    env[name] = text
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


def request(conn, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body else {}
    conn.request(method, path, body=body, headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, data


def check_start(root, settings, work):
    """Starts the extracted binary as the unit does and talks to both listeners."""
    env = {"PATH": "/usr/bin:/bin"} | unit_environment(settings, root)
    port = free_port()
    socket_path = os.path.join(work, "tidewell.sock")
    check(env.get("HOST") == "localhost" and "TIDEWELL_OPTIONS" in env,
          f"unexpected unit environment {env}")
    # The runtime directory is systemd's to make: the socket goes to a temporary one here.
    env["PORT"] = str(port)
    env["HOST"] = "127.0.0.1"
    env["SETTINGS_DEBUG_MODE"] = "1"  # says which configuration file it reads
    env["TIDEWELL_OPTIONS"] = env["TIDEWELL_OPTIONS"].replace("/run/tidewell/tidewell.sock",
                                                              socket_path)
    check(socket_path in env["TIDEWELL_OPTIONS"], "the unit's socket is not in /run/tidewell")
    exec_start = settings["ExecStart"][0].split()
    check(exec_start[0] == "/usr/bin/tidewell", f"ExecStart is {exec_start}")
    args = [os.path.join(root, "usr/bin/tidewell")]
    for word in exec_start[1:]:
        args += env[word[1:]].split() if word.startswith("$") else [word]
    cwd = os.path.join(root, settings["WorkingDirectory"][0].lstrip("/"))
    log = open(os.path.join(work, "service.log"), "w+")
    service = subprocess.Popen(args, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        serving = set()
        while time.monotonic() < deadline and len(serving) < 2 and service.poll() is None:
            time.sleep(0.1)
            log.seek(0)
            serving = set(re.findall(r"Serving Tidewell at (\S+)", log.read()))
        log.seek(0)
        output = log.read()
        check({f"http://127.0.0.1:{port}", f"unix://{socket_path}"} <= serving,
              f"the packaged service does not serve both listeners:\n{output}")
        check("Loading configurations from file './config/application-default.yml'" in output
              and "Failed to find configuration" not in output,
              f"the packaged configuration was not read:\n{output}")
        status, body = request(http.client.HTTPConnection("127.0.0.1", port, timeout=10), "GET",
                               "/swagger.json")
        check(status == 200 and b'"swagger"' in body, f"swagger.json over TCP: {status}")
        # The packaged configuration leaves e-mail off: a delivery succeeds without sending.
        status, body = request(UnixConnection(socket_path), "POST", "/tidewell/v1/notification",
                               b'{"message":"hi","recipient":"mailto:ann@example.org"}')
        check(status == 200 and b'"code":"200"' in body,
              f"POST over the Unix socket answered {status} {body!r}\n{output}")
        service.send_signal(signal.SIGTERM)
        code = service.wait(timeout=30)
        check(code == 0, f"the service ended with {code} after SIGTERM")
    finally:
        if service.poll() is None:
            service.kill()
            service.wait(timeout=10)
        log.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    for tool in ("cpack", "dpkg-deb", "lintian", "systemd-analyze", "readelf", "ldd"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} not found")
            return SKIP
    build_dir = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="tidewell-package-") as work:
        try:
            deb = build_package(build_dir, os.path.join(work, "out"))
            print(f"built {os.path.basename(deb)}")
            root = os.path.join(work, "root")
            done = run(["dpkg-deb", "-x", deb, root])
            check(done.returncode == 0, done.stderr)
            binary = os.path.join(root, "usr/bin/tidewell")
            check_contents(deb)
            check_dependencies(deb, binary)
            settings = check_unit(root, binary)
            check_start(root, settings, work)
            check_lintian(deb)
        except (Failure, subprocess.TimeoutExpired) as e:
            print(f"FAILED: {e}")
            return 1
    print("package checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
