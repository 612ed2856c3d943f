#!/usr/bin/env python3
"""The survey: the desktop cases run on each desktop of the registry, in
pytest sessions of their own, compared with each desktop's expectations and
written out: every run as JSON, and the table of desktops by cases as
Markdown (scripts/survey says where).

    survey.py [--runs N] [--library DIR] [DESKTOP...]

The desktop cases write the record of each run of a case on a desktop to
build/survey/runs (DESKTOP[@LIBRARY].CASE.RUN.json: its outcome, why it
failed, the program's lines and status, what it measured, the desktop's
version). An expectations file lists a desktop's known failures and flakes,
one a line: "fail CASE: why" or "flake CASE: why", or with the Debian
releases it holds on, "fail CASE [bookworm, trixie]: why", and under Wine
the library's releases, "fail CASE [5.2.0, 5.2.3-5.2.11]: why"; a line
naming both holds where both hold. A page compares each
release's results with the lines that hold there, prints the differences
(exit status 1 where there are any) and is written from the complete
results.
"""

import argparse
import collections
import contextlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

from registry import (CASES, DEBIAN_RELEASES as RELEASES, DESKTOPS, DUTIES, LIBRARY_RELEASES, RECOVERY_CASES,
                      desktop as registered, duties, expectation_files, libraries)
from servers import debian_release, wine_command

HERE = pathlib.Path(__file__).resolve().parent

NAMES = {"surveyed": "Surveyed", "debian": "Debian", "allegro": "Allegro", "mesa": "Mesa", "xorg": "Xorg",
         "xwayland": "Xwayland", "allegro-windows": "Allegro for Windows"}
TEMPLATE = pathlib.Path(__file__).with_name("desktops.md.in")


def named_releases(names):
    """The Debian and library releases a line names, as two sets; a library
    range FIRST-LAST takes in every release between; ValueError on a name
    that is neither."""
    debian, library = set(), set()
    for name in names:
        first, _, last = name.partition("-")
        if name in RELEASES:
            debian.add(name)
        elif first in LIBRARY_RELEASES and (last or first) in LIBRARY_RELEASES:
            span = LIBRARY_RELEASES[LIBRARY_RELEASES.index(first):LIBRARY_RELEASES.index(last or first) + 1]
            if not span:
                raise ValueError(f"an empty range: {name}")
            library.update(span)
        else:
            raise ValueError(f"no such release: {name}")
    return debian, library


def parse_expectations(text, duties=DUTIES, release=RELEASES[0], library=None):
    """{case: (kind, why)} of the lines of an expectations file that hold on
    Debian release `release` and, under Wine, the library's `library`;
    ValueError on a line that is not one, lists one of DUTIES, names no such
    release or lists a case twice for a release."""
    expected = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r"(fail|flake) (\S+)(?: \[([a-z0-9., -]+)\])?: (.+)", line)
        if not match:
            raise ValueError(f"line {number}: not 'fail CASE: why' or 'flake CASE [RELEASE, ...]: why'")
        kind, case, releases, why = match.groups()
        if case not in CASES:
            raise ValueError(f"line {number}: no such case: {case}")
        if case in duties:
            raise ValueError(f"line {number}: {case} is the program's own duty; it cannot be listed")
        try:
            debian, libraries = named_releases(re.split(r",\s*", releases) if releases else [])
        except ValueError as error:
            raise ValueError(f"line {number}: {error}") from None
        if (debian and release not in debian) or (libraries and library not in libraries):
            continue
        if case in expected:
            raise ValueError(f"line {number}: {case} is listed twice for {release}")
        expected[case] = (kind, why)
    return expected


def expected_on(name, release, library=None, folder=HERE.parent / "expectations"):
    """{case: (kind, why)} of desktop NAME's expectations that hold here, of
    each file it reads; ValueError, naming the file, on a wrong line or a
    case listed in two of them."""
    expected = {}
    for path in (pathlib.Path(folder, file) for file in expectation_files(name)):
        try:
            lines = parse_expectations(path.read_text() if path.exists() else "", duties(name), release, library)
            if expected.keys() & lines.keys():
                raise ValueError(f"{', '.join(expected.keys() & lines.keys())} is listed in another file too")
        except ValueError as error:
            raise ValueError(f"{path}: {error}") from None
        expected |= lines
    return expected


def outcome(outcomes):
    """pass, fail or flaky, of a case's runs; skip where none ran."""
    ran = {o for o in outcomes if o != "skip"}
    if not ran:
        return "skip"
    return ran.pop() if len(ran) == 1 else "flaky"


def differences(observed, expected):
    """What differs between a desktop's runs ({case: [(outcome, reason)]})
    and its expectations, one line each."""
    found = []
    for case, runs in observed.items():
        seen = outcome([o for o, _ in runs])
        passed = sum(o == "pass" for o, _ in runs)
        reasons = sorted({r for o, r in runs if o == "fail"})
        kind = expected.get(case, ("pass", ""))[0]
        if kind == "pass" and seen in ("fail", "flaky"):
            found.append(f"{case}: failed in {len(runs) - passed} of {len(runs)} runs"
                         f" ({'; '.join(reasons)}), expected to pass")
        elif kind == "fail" and seen in ("pass", "flaky"):
            found.append(f"{case}: passed in {passed} of {len(runs)} runs, expected to fail"
                         f" ({expected[case][1]})")
    for case in expected:
        if case not in observed:
            found.append(f"{case}: listed, but not run on this desktop")
    return found


KINDS = ["xorg", "wayland", "wine"]


def library_order(library):
    return LIBRARY_RELEASES.index(library) if library in LIBRARY_RELEASES else -1


def label(run):
    """A run's row: its desktop, and under Wine the library's release."""
    return run["desktop"] + (f" {run['library']}" if run.get("library") else "")


def row_order(run):
    """The pages' order: the X11, the Wayland, then the Wine desktops, each
    by name and by the library's release."""
    return KINDS.index(run["desktop"].split("-")[0]), run["desktop"], library_order(run.get("library"))


def read_runs(runs_dir):
    """Every run's record in RUNS, by row, case and run."""
    return sorted((json.loads(path.read_text()) for path in pathlib.Path(runs_dir).glob("*.json")),
                  key=lambda run: (row_order(run), CASES.index(run["case"]), run["run"]))


def cell(runs):
    if not runs:
        return "–"
    seen = outcome([r["outcome"] for r in runs])
    passed = sum(r["outcome"] == "pass" for r in runs)
    return f"flaky {passed}/{len(runs)}" if seen == "flaky" else f"{seen} {len(runs)}"


def fact(runs, name):
    """A fact the runs measured: their one value, or each value with its count."""
    values = collections.Counter(r["facts"].get(name, "–") for r in runs)
    if len(values) == 1:
        return next(iter(values))
    return ", ".join(f"{value} {count}/{len(runs)}" for value, count in values.most_common())


def changes(cells):
    """Where runs along an axis ([(name, runs)] in its order) come out
    otherwise: each span of alike runs, its outcome and its first reason of
    failing or being skipped; None where all came out alike. Runs with the same outcome
    differ still where a recovery saw otherwise (lost and never found, or
    found)."""
    spans = []
    for name, runs in cells:
        key = outcome([r["outcome"] for r in runs]), fact(runs, "lost"), fact(runs, "found")
        if spans and spans[-1][0] == key:
            spans[-1][2:] = [name, spans[-1][3] + runs]
        else:
            spans.append([key, name, name, runs])
    parts = []
    for (seen, _, _), first, last, runs in spans:
        reasons = sorted({r["reason"] for r in runs if r["reason"]})
        parts.append(f"{cell(runs)} on {first}{'' if first == last else f' to {last}'}"
                     + (f" ({reasons[0]})" if seen != "pass" and reasons else ""))
    return "; ".join(parts) if len(spans) > 1 else None


def row(name, cells):
    return f"| {name} | " + " | ".join(cells) + " |"


def fill(template, parts):
    text = template.read_text()
    for key, lines, none in parts:
        text = text.replace(key, "\n".join(lines) or none)
    return text


class Pages:
    """The pages from results files: the desktops' from one whatever it
    holds, from several the complete; the releases' from the runs under
    Wine against the library's releases. Each run knows its Debian
    release and its row."""

    def __init__(self, result_files, kind):
        results = [json.loads(pathlib.Path(f).read_text()) for f in result_files]
        if kind == "releases":
            for result in results:
                result["runs"] = [r for r in result["runs"] if r.get("library")]
            results = [r for r in results if r["runs"]]
        else:
            results = [r for r in results if r["complete"] or len(results) == 1]
        order = lambda release: RELEASES.index(release) if release in RELEASES else len(RELEASES)
        self.results = sorted(results, key=lambda result: order(result["versions"]["release"]))
        self.releases = [result["versions"]["release"] for result in self.results]
        self.ran = collections.defaultdict(list)
        for result in self.results:
            for run in result["runs"]:
                run.update(release=result["versions"]["release"], row=label(run))
                self.ran[run["release"], run["row"], run["case"]].append(run)
        firsts = {r["row"]: r for result in self.results for r in result["runs"]}
        self.rows = [r["row"] for r in sorted(firsts.values(), key=row_order)]
        self.expectations, self.found = {}, {}

    def runs(self, release, name, case):
        return self.ran.get((release, name, case), [])

    def compare(self, expectations_dir):
        """Each row's runs on each release against the expectations that
        hold there; the differences printed."""
        for release in self.releases:
            for name in self.rows:
                observed = {case: [(r["outcome"], r["reason"]) for r in self.runs(release, name, case)]
                            for case in CASES if self.runs(release, name, case)}
                if not observed:
                    continue
                desktop, _, library = name.partition(" ")
                expected = expected_on(desktop, release, library or None, expectations_dir)
                if library and set(observed) <= set(RECOVERY_CASES):
                    # A release between the oldest and the newest ran the
                    # recovery rows alone.
                    expected = {case: line for case, line in expected.items() if case in observed}
                self.expectations[release, name] = expected
                lines = differences(observed, expected)
                if lines:
                    self.found[release, name] = lines
                    print(f"{name} on {release} differs from its expectations:")
                    print("\n".join(f"  {line}" for line in lines))

    def table(self):
        cases = [case for case in CASES if any(key[2] == case for key in self.ran)]
        return [row("Desktop", ["Release"] + cases), "|" + "---|" * (len(cases) + 2)] + [
            row(name, [release] + [cell(self.runs(release, name, case)) for case in cases])
            for name in self.rows for release in self.releases if (release, name) in self.expectations]

    def differing(self):
        return [f"- **{name}** on {release}, {line}" for (release, name), lines in self.found.items() for line in lines]

    def desktops(self):
        bases = list(dict.fromkeys(name.split(" ")[0] for name in self.rows))
        versions = [row("", self.releases), "|" + "---|" * (len(self.releases) + 1)]
        versions += [row(NAMES[key], [result["versions"].get(key) or "–" for result in self.results])
                     for key in NAMES if any(key in result["versions"] for result in self.results)]
        versions += [row(d, [next((r["desktop_version"] for r in result["runs"] if r["desktop"] == d), "–")
                             for result in self.results]) for d in bases]
        held = collections.defaultdict(list)
        for (release, name), expected in self.expectations.items():
            for case, (kind, why) in expected.items():
                held[name, case, kind, why].append(f"{release} {cell(self.runs(release, name, case))}")
        findings = [f"- **{name}**, {case} ({'expected to fail' if kind == 'fail' else 'a flake'};"
                    f" {', '.join(cells)}): {why}" for (name, case, kind, why), cells in
                    sorted(held.items(), key=lambda h: (self.rows.index(h[0][0]), CASES.index(h[0][1])))]
        changed = [f"- **{name}**, {case}: {line}" for name in self.rows for case in CASES if (line := changes(
            [(release, self.runs(release, name, case)) for release in self.releases
             if self.runs(release, name, case)]))]
        recoveries = [f"- **{r['row']}** on {r['release']}, run {r['run']}: " + (", ".join(r["lines"]) or "nothing")
                      for result in self.results for r in result["runs"] if r["case"] == RECOVERY_CASES[1]]
        return fill(TEMPLATE, [("@VERSIONS@", versions, ""), ("@TABLE@", self.table(), ""),
                               ("@FINDINGS@", findings, "None."),
                               ("@CHANGES@", changed, "None: every case did the same on every release."),
                               ("@RECOVERIES@", recoveries, "Not run."),
                               ("@DIFFERENCES@", self.differing(), "None: every desktop did as expected.")])

    def library_rows(self, pictures):
        """For each Debian release, desktop and library release, what the
        program's recovery row and the helper's measured, and the program's
        screen after the switch back where the folder of pictures holds it
        (RELEASE-DESKTOP-LIBRARY.png)."""
        head = ["Debian", "Desktop", "Release", "lost", "found", "drawing back", "square", "the library's trace",
                "helper: lost", "found", "drawing back", "square", "the screen after"]
        lines = [f"| {' | '.join(head)} |", "|" + "---|" * len(head)]
        for release in self.releases:
            for name in self.rows:
                own, helper = (self.runs(release, name, case) for case in RECOVERY_CASES)
                if not own and not helper:
                    continue
                desktop, library = name.split(" ")
                trace = (f"device lost {fact(own, 'device-lost')}; reset refused: {fact(own, 'reset-refused')}"
                         if own and "device-lost" in own[0]["facts"] else "–")
                facts = ("lost", "found", "drawing", "square")
                cells = [fact(own, f) if own else "–" for f in facts] + [trace]
                cells += [fact(helper, f) if helper else "–" for f in facts]
                picture = pathlib.Path(pictures, f"{release}-{desktop}-{library}.png")
                cells.append(f"![{library}]({picture.parent.name}/{picture.name})" if picture.exists() else "–")
                lines.append(f"| {release} | {desktop} | {library} | {' | '.join(cells)} |")
        return lines if len(lines) > 2 else []

    def libraries(self, pictures):
        head = ["Debian", "Wine", "The library's releases"]
        versions = [row(head[0], head[1:]), "|" + "---|" * len(head)]
        versions += [row(f"{result['versions']['release']} ({result['versions']['surveyed']})",
                         [next(r["desktop_version"] for r in result["runs"]),
                          result["versions"].get("allegro-windows", "–")]) for result in self.results]
        desktops = list(dict.fromkeys(name.split(" ")[0] for name in self.rows))
        changed = [f"- **{desktop}**, {case} ({release}): {line}" for release in self.releases for desktop in desktops
                   for case in CASES if (line := changes(
                       [(library, self.runs(release, f"{desktop} {library}", case)) for library in LIBRARY_RELEASES
                        if self.runs(release, f"{desktop} {library}", case)]))]
        return fill(TEMPLATE.with_name("releases.md.in"), [
            ("@VERSIONS@", versions, ""), ("@LIBRARIES@", self.library_rows(pictures), "Not run."),
            ("@LIBRARY_CHANGES@", changed, "None: every case did the same on every release."),
            ("@TABLE@", self.table(), ""), ("@DIFFERENCES@", self.differing(), "None: every release did as expected.")])


def progress(runs, desktop):
    runs = [r for r in runs if r["desktop"] == desktop]
    failed = collections.Counter(r["case"] for r in runs if r["outcome"] == "fail")
    passed = sum(r["outcome"] == "pass" for r in runs)
    detail = ", ".join(f"{case} {count}" for case, count in failed.items())
    print(f"{desktop} {runs[0]['desktop_version'] if runs else ''}: {len(runs)} runs,"
          f" {passed} passed, {sum(failed.values())} failed{f' ({detail})' if detail else ''}", flush=True)


def package_version(pattern):
    """The installed version of a Debian package, or of the installed one of
    those a pattern names (the library's took a t64 suffix in Debian 13)."""
    text = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}\n", pattern],
                          capture_output=True, text=True).stdout
    return next((f[1] for f in map(str.split, text.splitlines()) if f[0] == "installed"), "unknown")


def survey(root, options):
    """Runs the desktops' cases, each desktop's in pytest sessions of their
    own, and writes the results and the pages; 1 where a desktop differed
    from its expectations."""
    chosen = [registered(name) for name in options.desktops] or DESKTOPS
    windows = os.environ.get("ALLEGRO_WINDOWS")
    if not windows and any(d.kind == "wine" for d in chosen):
        if options.desktops:
            sys.exit("the Wine desktops need ALLEGRO_WINDOWS (see the README)")
        print("The Wine desktops are left out: ALLEGRO_WINDOWS does not name the library's Windows release.",
              file=sys.stderr)
        chosen = [d for d in chosen if d.kind != "wine"]
    subprocess.run([root / "scripts/setup", "--survey"], check=True)
    for build in (["--preset", "default"], ["--build", "--preset", "default"]):
        subprocess.run(["cmake", *build], cwd=root, check=True, stdout=subprocess.DEVNULL)
    out, release = root / "build/survey", debian_release()
    for folder in ("runs", "kept"):
        shutil.rmtree(out / folder, ignore_errors=True)
        (out / folder).mkdir(parents=True)
    (out / release).mkdir(exist_ok=True)
    versions = {"release": release, "surveyed": time.strftime("%Y-%m-%d", time.gmtime()),
                "debian": pathlib.Path("/etc/debian_version").read_text().strip(),
                "allegro": package_version("liballegro5.2*"), "mesa": package_version("libgl1-mesa-dri"),
                "xorg": package_version("xserver-xorg-core"), "xwayland": package_version("xwayland")}
    if options.library:
        os.environ["LD_LIBRARY_PATH"] = ":".join(filter(None, [options.library, os.environ.get("LD_LIBRARY_PATH")]))
        versions["allegro"] = f"built in {options.library}"
    releases = []
    if any(d.kind == "wine" for d in chosen):
        releases = libraries(windows)
        if not releases:
            sys.exit(f"no release of the library in {windows}")
        versions["allegro-windows"] = " ".join(name for name, _ in releases)
        subprocess.run([root / "scripts/setup", "--windows"], check=True)
        if not os.access(wine_command("wine64"), os.X_OK):
            print("The Wine desktops are left out: this release has no Wine.", file=sys.stderr)
            chosen, releases = [d for d in chosen if d.kind != "wine"], []

    def run_cases(entry, cases, *more):
        # A desktop that hangs is stopped after an hour. In the survey's
        # process group, so that Ctrl+C or a signal to the group stops the
        # session and its desktop too.
        with open(out / f"runs/{entry.name}.log", "a") as log:
            subprocess.run(["timeout", "--foreground", "-k", "10", "3600", "pytest-3", "-p", "no:cacheprovider", "-q",
                            "-rxXs", HERE / "test_desktop.py", "--desktop", entry.name, "--cases", ",".join(cases),
                            "--runs", str(options.runs), "--build", root / "build/default", "--records",
                            out / "runs", "--kept", out / "kept", *more], stdout=log, stderr=subprocess.STDOUT)

    for entry in chosen:
        if entry.kind != "wine":
            run_cases(entry, entry.cases)
            if entry.two_monitor_cases:
                run_cases(entry, entry.two_monitor_cases, "--two-monitors")
        for number, (name, folder) in enumerate(releases if entry.kind == "wine" else []):
            cases = entry.cases if number in (0, len(releases) - 1) else entry.every_release
            if cases:
                package = subprocess.run([root / "scripts/package", "--windows"], check=True, text=True,
                                         stdout=subprocess.PIPE, env=os.environ | {"ALLEGRO_WINDOWS": str(folder)})
                run_cases(entry, cases, "--package", package.stdout.strip(),
                          "--flip-probe", root / "build/windows/tests/flip-probe.exe")
        progress(read_runs(out / "runs"), entry.name)

    results = out / release / "results.json"
    complete = not options.desktops and bool(windows)
    results.write_text(json.dumps({"versions": versions, "complete": complete, "runs": read_runs(out / "runs")},
                                  indent=1) + "\n")
    status = page(root / "tests/expectations", out / "desktops.md", [results])
    with contextlib.redirect_stdout(io.StringIO()):
        if complete:
            page(root / "tests/expectations", root / "docs/desktops.md", sorted(out.glob("*/results.json")))
        # Against a folder of the library's releases, the page of the
        # releases too, from this Debian release's and the others'
        # (scripts/check-fresh), with the program's screen 2 s after its
        # switch back, small, for each desktop and release.
        if len(releases) > 1:
            shutil.copy(results, out / release / "libraries.json")
            (root / "docs/releases").mkdir(exist_ok=True)
            for shot in (out / "runs").glob("*@*.recovery.1.png"):
                name = shot.name.removesuffix(".recovery.1.png").replace("@", "-")
                subprocess.run(["convert", shot, "-resize", "160x120", root / f"docs/releases/{release}-{name}.png"])
            page(root / "tests/expectations", root / "docs/releases.md", sorted(out.glob("*/libraries.json")),
                 "releases")
    return status


def page(expectations_dir, document, result_files, kind="desktops"):
    """The desktops' or the releases' page written from the results files;
    1 where a row differs from its expectations."""
    pages = Pages(result_files, kind)
    try:
        pages.compare(expectations_dir)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 1
    pathlib.Path(document).write_text(pages.libraries(pathlib.Path(document).with_name("releases"))
                                      if kind == "releases" else pages.desktops())
    return 1 if pages.found else 0


def arguments():
    names = [d.name for d in DESKTOPS]

    def check(test, why, then=str):
        def checked(text):
            if not test(text):
                raise argparse.ArgumentTypeError(why.format(text))
            return then(text)
        return checked

    parser = argparse.ArgumentParser(prog="scripts/survey")
    parser.add_argument("--runs", type=check(lambda t: t.isdigit() and int(t) > 0, "not a count of runs: {}", int),
                        default=3, help="runs of each case (3)")
    parser.add_argument("--library", type=check(os.path.isdir, "no such folder: {}", os.path.abspath),
                        help="the Allegro library built in this folder")
    parser.add_argument("desktops", nargs="*", type=check(names.__contains__, "no such desktop: {} (desktops: "
                                                            + " ".join(names) + ")"),
                        metavar="DESKTOP", help="(every desktop by default)")
    return parser.parse_args()


if __name__ == "__main__":
    sys.exit(survey(HERE.parent.parent, arguments()))
