"""The real program on a private 800x600 Xvfb, which runs anywhere: what it
shows, prints and returns; start-up failures; bad environments and
arguments; load through the preload library; memcheck; the Debian package;
the hardened binary. The docstring of each case says what it checks.
"""

import os
import re
import subprocess
import time

import pytest

from preload import Driven
from program import Run, Session, begun, wait_for_first_frame
from servers import wait, x, xvfb
from test_desktop import end_past_driver

SUPPRESSIONS = os.path.join(os.path.dirname(__file__), "..", "valgrind.supp")


@pytest.fixture(scope="session")
def display(tmp_path_factory):
    saved = dict(os.environ)
    try:
        with xvfb(tmp_path_factory.mktemp("xvfb")):
            yield os.environ["DISPLAY"]
    finally:
        os.environ.clear()
        os.environ.update(saved)


class OnXvfb(Session):
    """A run on the Xvfb, its standard output a file by default."""

    def start(self, *arguments, stdout="file", launcher=(), program=None, seconds=30):
        self.program = Run(self.work, [program or self.build / "display-loss-test", *arguments], launcher, stdout,
                           seconds=seconds)
        self.window = self.program.window()
        wait_for_first_frame(self.work / "first-frame.png")

    def printed(self, text):
        assert self.program.lines() == text, f"printed '{self.program.lines()}', expected '{text}'"


@pytest.fixture
def session(build, display, work):
    yield from begun(OnXvfb(build, work))


@pytest.mark.e2e
def test_first_frame(session):
    """The first frame, then Escape: status 0 after the pause, nothing printed."""
    session.start()
    session.escape()
    session.program.end(0, 900, 3000)
    session.printed("")


@pytest.mark.e2e
def test_close_request(session):
    """A close request: the close line, status 0."""
    session.start()
    x(session.build / "tests/x11-peer", "close", session.window)
    session.program.end(0, 900, 3000)
    session.printed("User clicked on close.\n")


@pytest.mark.e2e
def test_focus_switch(session):
    """A switch in, out and in: its lines; switched in but never found
    again, drawing is still suspended, and Escape ends it."""
    session.start()
    session.switch_away_and_back()
    x("xdotool", "key", "Escape")
    session.program.end(0, 900, 3000)


@pytest.mark.e2e
def test_destroyed(session):
    """Another client destroys the window as it draws: the next frame meets
    the missing window, and the run ends at once, status 1 (or the GL
    driver's crash or runaway, shown to lie in the driver). The helper's
    window keeps the focus, so no switch out stops the drawing first."""
    report = session.work / "report"
    preload = session.build / "preload/libcount_flips_inject_events.so"
    session.start(launcher=["env", f"DLT_REPORT={report}", f"LD_PRELOAD={preload}"])
    session.process = session.program.process()
    x("xdotool", "windowclose", session.window)
    end_past_driver(session, report)
    session.printed("")


@pytest.mark.parametrize("name", [pytest.param("no-server", marks=pytest.mark.e2e),
                                  pytest.param("bad-displays", marks=pytest.mark.reliability)])
def test_no_display(build, work, name):
    """No X server at all, or DISPLAY empty, out of range, on no host, or
    4096 bytes long: "Could not create display.", 255 after the pause."""
    for value in [None] if name == "no-server" else ["", ":99999", "nohost:0", "x" * 4096]:
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if value is not None:
            environment["DISPLAY"] = value
        program = Run(work, [build / "display-loss-test"], stdout="file", env=environment)
        program.end(255, 3900, 8000 if name == "no-server" else 6000)
        assert program.lines() == "Could not create display.\n", f"DISPLAY={value!r}: printed '{program.lines()}'"


@pytest.mark.reliability
def test_arguments(session):
    """Odd arguments, 2 000 of them, one of 64 KiB and one not UTF-8: they
    are ignored, and Escape ends the run as usual."""
    odd = ["--help", "-x", "y" * 65536, os.fsdecode(b"\xff\xfe\xc3\x28"), "", "\n"]
    session.start(*odd, *(f"argument-{i}" for i in range(1, 2001)))
    session.escape()
    session.program.end(0, 900, 3000)
    session.printed("")


@pytest.mark.reliability
@pytest.mark.parametrize("name", ["stdout-closed", "stdout-broken-pipe"])
def test_stdout_gone(session, name):
    """Standard output closed: its lines have nowhere to go; it goes on all
    the same, and Escape ends it. Its reader gone before it starts: its
    first line ends it by SIGPIPE, at once."""
    if name == "stdout-closed":
        session.start(launcher=["sh", "-c", 'exec "$@" >&-', "sh"])
        x("xdotool", "windowfocus", "--sync", session.window, "windowfocus", "--sync", session.peer_window,
          "windowfocus", "--sync", session.window)
        x("xdotool", "key", "Escape")
        return session.program.end(0, 900, 3000)
    reader, writer = os.pipe()
    os.close(reader)
    session.start(stdout=writer)
    os.close(writer)
    x("xdotool", "windowfocus", "--sync", session.window)
    session.program.end(141, 0, 3000)


# Each creation call made to fail in turn (the faults library): the line
# written, and every call traced with the bytes written before it.
FAILURES = [
    ("al_install_system", "Could not init Allegro.", "al_install_system fails @0"),
    ("al_install_keyboard", "Could not install keyboard.", "al_install_system @0;al_install_keyboard fails @0"),
    ("al_create_display", "Could not create display.",
     "al_install_system @0;al_install_keyboard @0;al_create_display fails @0;al_rest(4) @26"),
    ("al_create_event_queue", "Could not create queue.",
     "al_install_system @0;al_install_keyboard @0;al_create_display @0;al_create_event_queue fails @0;"
     "al_destroy_display @24;al_rest(4) @24"),
    ("al_create_timer", "Could not create timer.",
     "al_install_system @0;al_install_keyboard @0;al_create_display @0;al_create_event_queue @0;"
     "al_create_timer fails @0;al_destroy_display @0;al_destroy_event_queue @0;al_rest(4) @24"),
    ("al_create_bitmap", "Failed to load image.",
     "al_install_system @0;al_install_keyboard @0;al_create_display @0;al_create_event_queue @0;"
     "al_create_timer @0;al_create_bitmap fails @0;al_destroy_display @0;al_destroy_timer @0;"
     "al_destroy_event_queue @0;al_rest(4) @22"),
]


@pytest.mark.reliability
@pytest.mark.parametrize("call, line, trace", FAILURES, ids=[row[0] for row in FAILURES])
def test_startup_failures(build, display, work, call, line, trace):
    """The call fails on the real library: its line, what is released and
    when, the pause asked for, status 255, nothing on standard error."""
    # Standard output a file: the trace tells the bytes written by its offset.
    status = subprocess.run([build / "display-loss-test"], stdout=open(work / "stdout", "w"),
                            stderr=open(work / "stderr", "w"), timeout=20,
                            env=os.environ | {"DLT_FAIL": call, "DLT_TRACE": str(work / "trace"),
                                              "LD_PRELOAD": str(build / "tests/libfaults.so")}).returncode
    printed, error = ((work / name).read_text() for name in ("stdout", "stderr"))
    assert status == 255, f"{call} fails: exit status {status}, expected 255"
    assert printed == f"{line}\n", f"{call} fails: printed '{printed}', expected '{line}'"
    found = ";".join((work / "trace").read_text().splitlines())
    assert found == trace, f"{call} fails: calls were '{found}', expected '{trace}'"
    assert not error, f"{call} fails: standard error: {error}"


class Preloaded(OnXvfb):
    """A run on the Xvfb driven through the preload library."""

    def start(self):
        self.driven = Driven(self.work, self.build / "preload/libcount_flips_inject_events.so",
                             [self.build / "display-loss-test"], seconds=90)
        self.program = self.driven.run
        self.window = self.program.window()
        wait_for_first_frame(self.work / "first-frame.png")

    def stop(self):
        super().stop()
        if hasattr(self, "driven"):
            self.driven.stop()

    def lines_reach(self, count):
        wait(lambda: len(self.program.lines().splitlines()) >= count, 60,
             lambda: f"{len(self.program.lines().splitlines())} lines after 60 s, expected {count}")


@pytest.fixture
def preloaded(build, display, work):
    yield from begun(Preloaded(build, work))


NAMES = {"out": "Display Switch Out", "in": "Display Switch In", "lost": "Display Lost", "found": "Display Found"}


@pytest.mark.reliability
def test_storm(preloaded):
    """20 000 display events back to back: every line, in order, and the
    drawing goes on after the last found report."""
    preloaded.start()
    storm = [list(NAMES)[i % 4] for i in range(20000)]
    preloaded.driven.send(*storm)
    preloaded.lines_reach(20000)
    assert preloaded.program.lines() == "".join(f"{NAMES[name]}\n" for name in storm), \
        "the lines differ from those sent"
    before = preloaded.driven.flips()[0]
    time.sleep(0.5)
    drawn = preloaded.driven.flips()[0] - before
    assert drawn >= 10, f"only {drawn} frames in 0.5 s after the last found report"
    preloaded.escape()
    preloaded.program.end(0, 900, 3000)


@pytest.mark.reliability
def test_flood(preloaded):
    """2 000 focus switches and 5 000 other keys: every switch printed."""
    preloaded.start()
    x("xdotool", "windowfocus", "--sync", preloaded.window)
    x("xdotool", *["windowfocus", preloaded.peer_window, "windowfocus", preloaded.window] * 1000)
    x("xdotool", "key", "--delay", "0", *(chr(ord("a") + i % 26) for i in range(5000)))
    preloaded.lines_reach(2001)
    assert preloaded.program.lines() == "Display Switch In\n" + "Display Switch Out\nDisplay Switch In\n" * 1000, \
        "switches were lost or out of pairs"
    preloaded.escape()
    preloaded.program.end(0, 900, 3000)


@pytest.mark.reliability
def test_soak(preloaded):
    """60 s drawing with a switch-out and found cycle a second: RSS steady
    over the second half. A driver's one-time buffers come before that
    (Mesa 26's llvmpipe makes one of 1 MiB 6 to 9 s in); a leak goes on."""
    preloaded.start()
    process = preloaded.program.process()
    rss = {}
    for second in range(1, 61):
        preloaded.driven.send("out", "found")
        time.sleep(1)
        rss[second] = int(re.search(r"^VmRSS:\s+(\d+)", open(f"/proc/{process}/status").read(), re.M)[1])
    preloaded.lines_reach(120)
    preloaded.escape()
    preloaded.program.end(0, 900, 3000)
    growth = rss[60] - rss[30]
    assert growth < 32, f"RSS grew by {growth} KiB over the last 30 s, 1 KiB/s or more"


@pytest.mark.reliability
def test_valgrind(build, display, work):
    """The program under memcheck, through a start-up failure (no X server)
    and a short run ended by Escape: any error, or a definitely lost block
    not in the suppressions, fails."""
    memcheck = ["valgrind", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite",
                "--num-callers=30", f"--suppressions={SUPPRESSIONS}"]
    summary = lambda log: re.findall(r"ERROR SUMMARY.*", (work / log).read_text())
    without = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    status = subprocess.run(["timeout", "120", *memcheck, f"--log-file={work}/failure.log",
                             build / "display-loss-test"], env=without, stdout=subprocess.DEVNULL).returncode
    assert status == 255, f"start-up failure: status {status}; {summary('failure.log')}"
    program = Run(work, [*memcheck, f"--log-file={work}/run.log", build / "display-loss-test"], stdout="file",
                  seconds=120)
    try:
        # Under memcheck the window and the first frame take a while (over
        # 10 s on Debian 13). The window gets the focus first: an earlier
        # case can leave none to any window.
        window = program.window(60)
        wait_for_first_frame(work / "first-frame.png", "root", 60, "the first frame is wrong under valgrind")
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "keydown", "--window", window, "Escape", "keyup", "Escape")
        program.popen.wait(60)
        program.reap()
    finally:
        program.stop()
    assert program.status == 0, f"normal run ended with {program.status}; {summary('run.log')}"


@pytest.mark.static
def test_hardening(build):
    """The binary is built as Debian hardens its packages: position-
    independent, full RELRO (read-only after relocation, bound now), with
    the stack protector."""
    binary = build / "display-loss-test"
    dynamic, segments, symbols = (x("readelf", option, "-W", binary) for option in ("-d", "-l", "-s"))
    assert re.search(r"Flags: .*PIE", dynamic), "not a position-independent executable"
    assert re.search(r"BIND_NOW|Flags: NOW", dynamic), "not bound now"
    assert "GNU_RELRO" in segments, "no RELRO segment"
    assert "__stack_chk_fail" in symbols, "no stack protector"


@pytest.mark.package
def test_package(build, session):
    """The Debian package built from the build, its fields and files, the
    changelog's and the man page's version, lintian, and the unpacked program
    run end to end."""
    work = session.work
    x("cpack", "-G", "DEB", "-B", work, "--config", build / "CPackConfig.cmake")
    debs = list(work.glob("*.deb"))
    assert len(debs) == 1, f"expected one package, found: {debs}"
    deb = debs[0]
    field = lambda name: x("dpkg-deb", "--field", deb, name).strip()
    version = field("Version")
    expected = f"display-loss-test_{version}_{x('dpkg', '--print-architecture').strip()}.deb"
    assert deb.name == expected, f"named {deb.name}, expected {expected}"
    assert (field("Package"), field("Section")) == ("display-loss-test", "x11")
    assert field("Maintainer") and field("Description"), "no maintainer or no description"
    # Debian 13 renamed it for 64-bit time: liballegro5.2t64.
    assert re.search(r"(^|, )liballegro5\.2(t64)?( |,|$)", field("Depends")), \
        f"does not depend on the library's runtime package: {field('Depends')}"
    contents = {line.split()[5] for line in x("dpkg-deb", "--contents", deb).splitlines()}
    doc = "./usr/share/doc/display-loss-test/"
    for path in ["./usr/bin/display-loss-test", "./usr/share/man/man1/display-loss-test.1.gz", doc + "README.md",
                 doc + "copyright", doc + "changelog.gz"]:
        assert path in contents, f"{path} is missing"
    root = work / "root"
    x("dpkg", "-x", deb, root)
    doc = root / doc
    changelog = x("zcat", doc / "changelog.gz").splitlines()[0]
    assert changelog.startswith(f"display-loss-test ({version})"), \
        f"the changelog's latest entry is '{changelog}', the package's version {version}"
    man = x("zcat", root / "usr/share/man/man1/display-loss-test.1.gz")
    assert re.search(rf'^\.TH .*"display-loss-test {re.escape(version)}"', man, re.M), \
        f"the man page does not carry version {version}"
    warnings = subprocess.run(["groff", "-man", "-ww", "-z"], input=man, capture_output=True, text=True).stderr
    assert not warnings, f"the man page has warnings: {warnings}"
    # Every page or picture the installed README links to is installed with it.
    for link in re.findall(r"\]\((docs/[^)]*)\)", (doc / "README.md").read_text()):
        assert (doc / link).is_file(), f"the installed README links to {link}, which is not installed"
    lint = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
    assert lint.returncode == 0, f"lintian found errors: {lint.stdout}{lint.stderr}"
    session.start(program=root / "usr/bin/display-loss-test")
    session.escape()
    session.program.end(0, 900, 3000)
    session.printed("")
