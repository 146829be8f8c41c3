#!/usr/bin/env python3
"""End-to-end checks of the Windows build under Wine.

Runs build/windows/live_tests.exe (and the stand-in kivo.exe, and the
misbehaving fake_kivo.exe) through Wine and checks what a user of the Windows
build would see: the fourteen cases pass from the build folder with no
settings and with KIVO_BINARY set; the JSON and JUnit reports of a passing and
a failing run are those of the Linux build once times and paths are masked;
misbehaving tools (exit codes, a crash, a tool that never exits, one whose
child holds its pipes, a process tree) neither hang the suite nor outlive it;
a tool in a folder whose name is not ASCII runs however KIVO_BINARY names
it; the notes of a failure speak Windows' words (a status named, the
system's own error texts, a command for cmd, a job object, one separator in
paths, no backtrace hint); text that is not ASCII reaches the console as
text; an interrupt ends the run as an interrupted Windows program ends, with
its tools ended and no sandbox left; SIGTERM, which Wine turns into no event
at all, still leaves no tool running; KIVO_TEST_UPDATE_GOLDEN rewrites the
one golden file that differs, byte for byte, and is refused in CI and under
a build engine; a tool that fails its first run passes on its second try
with retries on, and is reported as flaky; KIVO_TEST_JUNIT naming a folder
gives a file named after the one case run.

Usage: e2e/windows/check.py [--windows-build DIR] [--linux-build DIR]
Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import difflib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
ROOT = Path(__file__).resolve().parents[2]
# STATUS_CONTROL_C_EXIT, as Wine passes it on: its low eight bits.
CONTROL_C_EXIT_STATUS = 0xC000013A & 0xFF
# STATUS_ACCESS_VIOLATION as a signed 32-bit exit code.
ACCESS_VIOLATION = -1073741819
# The note that points to backtraces, which the Windows build cannot give.
BACKTRACE_HINT = "note: run with `KIVO_TEST_BACKTRACE=1` environment variable to display a backtrace"

failures = []


def check(condition, what, detail=""):
    if condition:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}")
        if detail:
            print("     " + detail.replace("\n", "\n     "))
        failures.append(what)


def windows_path(path):
    """How a program under Wine names this machine's `path` (drive Z: is /)."""
    return "Z:" + str(path).replace("/", "\\")


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIVO_") and k not in ("TERM", "MSYSCON")}
    env["WINEDEBUG"] = "-all"
    return env


def run(args, env=None, cwd=None, timeout=120):
    started = time.monotonic()
    done = subprocess.run(args, env=env or base_env(), cwd=cwd, capture_output=True, timeout=timeout)
    return done, time.monotonic() - started


def text(raw):
    return raw.decode("utf-8", "replace")


def fake_kivo_processes():
    listing = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True).stdout
    return [line for line in listing.splitlines() if "fake_kivo.exe" in line and "ps -eo" not in line]


def wait_until(predicate, limit):
    # The only waiting by looking: for processes of another system to appear
    # or go, which nothing here can be told of.
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def wine_temp_dirs():
    prefix = Path(os.environ.get("WINEPREFIX", Path.home() / ".wine"))
    return list(prefix.glob("drive_c/users/*/Temp"))


def temp_entries():
    return {entry for temp in wine_temp_dirs() for entry in temp.iterdir()}


def mask(report, paths):
    """Times, paths and the things of one machine masked, line ends as Linux's."""
    for path, name in paths:
        report = report.replace(path, name)
    report = re.sub(r'("exec_time": )[0-9.]+', r"\1T", report)
    report = re.sub(r'( time=")[0-9.]+', r"\1T", report)
    report = re.sub(r'( timestamp=")[^"]*', r"\1S", report)
    report = re.sub(r'( hostname=")[^"]*', r"\1H", report)
    report = re.sub(r"finished in [0-9.]+s", "finished in Ts", report)
    # Only where backtraces can be had does a failure point to them.
    report = re.sub(re.escape(BACKTRACE_HINT) + r"(\\n|\n|&#10;)", "", report)
    return report


def check_live_suite(win):
    live = win / "live_tests.exe"
    kivo = win / "kivo.exe"

    done, _ = run([WINE, str(live)], cwd=win)
    out = text(done.stdout)
    check(done.returncode == 0 and "test result: ok. 14 passed; 0 failed" in out,
          "live_tests.exe passes 14/14 from its build folder with no settings", out + text(done.stderr))

    env = base_env()
    env["KIVO_BINARY"] = windows_path(kivo)
    done, _ = run([WINE, str(live)], env=env, cwd=ROOT)
    out = text(done.stdout)
    check(done.returncode == 0 and "test result: ok. 14 passed; 0 failed" in out,
          "live_tests.exe passes 14/14 with KIVO_BINARY set", out + text(done.stderr))


def check_reports_match_linux(win, linux, scratch):
    live = win / "live_tests.exe"
    if not (linux / "live_tests").exists():
        check(False, "the Linux build to compare the reports with", f"{linux}/live_tests not built")
        return
    # The same failing tool on both systems: it says what it is and exits 3.
    script = scratch / "exits_3"
    script.write_text("#!/bin/sh\necho 'fake kivo: exit:3' >&2\nexit 3\n")
    script.chmod(0o755)
    fake = win / "fake_kivo.exe"
    kinds = {
        "JSON": ["-Z", "unstable-options", "--format", "json"],
        "JUnit": ["-Z", "unstable-options", "--format", "junit"],
    }
    for kind, format_args in kinds.items():
        for outcome in ("passing", "failing"):
            args = format_args + ["--test-threads", "1"]
            linux_env = base_env()
            win_env = base_env()
            if outcome == "failing":
                linux_env["KIVO_BINARY"] = str(script)
                win_env["KIVO_BINARY"] = windows_path(fake)
                win_env["FAKE_KIVO_MODE"] = "exit:3"
            linux_run, _ = run([str(linux / "live_tests")] + args, env=linux_env, cwd=linux)
            win_run, _ = run([WINE, str(live)] + args, env=win_env, cwd=win)
            paths = [
                (windows_path(fake), "<TOOL>"), (str(script), "<TOOL>"),
                (windows_path(win / "kivo.exe"), "<TOOL>"), (str(linux / "kivo"), "<TOOL>"),
            ]
            linux_report = mask(text(linux_run.stdout), paths)
            win_report = mask(text(win_run.stdout), paths)
            same = linux_report == win_report and linux_run.returncode == win_run.returncode
            detail = ""
            if not same:
                detail = "".join(difflib.unified_diff(linux_report.splitlines(True), win_report.splitlines(True),
                                                      "linux", "windows", n=1))[:4000]
                detail += f"\nstatus linux {linux_run.returncode}, windows {win_run.returncode}"
            check(same, f"the {kind} report of a {outcome} run is the Linux one, masked", detail)


def check_faults(win):
    live = win / "live_tests.exe"
    fake = windows_path(win / "fake_kivo.exe")
    one_case = ["--exact", "fork_no_context_exits_1", "--test-threads", "1"]
    rows = [
        # mode, extra environment, what the report must hold, time limit of the whole run
        ("exit:3", {}, "left: 3\n", 60),
        ("exit:-5", {}, "left: -5\n", 60),
        ("crash", {}, f"left: {ACCESS_VIOLATION}\n", 60),
        ("hang", {"KIVO_TEST_TOOL_TIMEOUT": "1"}, "was still running after 1 s", 30),
        ("tree", {"KIVO_TEST_TOOL_TIMEOUT": "1"}, "was still running after 1 s", 30),
        # Exits 0 at once, its child keeping the pipes: the run ends after
        # the grace the pipes get, with what the tool wrote.
        ("holder", {"KIVO_TEST_EXPLAIN": "1"}, "fake kivo: holder", 30),
    ]
    for mode, extra, expected, limit in rows:
        env = base_env()
        env.update({"KIVO_BINARY": fake, "FAKE_KIVO_MODE": mode, **extra})
        try:
            done, took = run([WINE, str(live)] + one_case, env=env, cwd=win, timeout=limit)
        except subprocess.TimeoutExpired:
            check(False, f"a tool that does {mode}: the suite ends", f"still running after {limit} s")
            continue
        out = text(done.stdout) + text(done.stderr)
        check(done.returncode == 101 and expected in out,
              f"a tool that does {mode}: the case fails naming '{expected}' ({took:.1f} s)", out[-3000:])
        check(wait_until(lambda: not fake_kivo_processes(), 5),
              f"a tool that does {mode}: nothing it started outlives the suite", "\n".join(fake_kivo_processes()))


def check_non_ascii_paths(win):
    """The stand-in in a folder whose name is not ASCII, named every way KIVO_BINARY can name it."""
    live = win / "live_tests.exe"
    place = win / "scratch-paths"
    shutil.rmtree(place, ignore_errors=True)
    folder = place / "T\u00ebst"
    folder.mkdir(parents=True)
    shutil.copy2(win / "kivo.exe", folder / "kivo.exe")
    rows = [
        ("a relative path", "T\u00ebst\\kivo.exe", place),
        ("a relative path with a slash", "./T\u00ebst/kivo.exe", place),
        ("an absolute path", windows_path(folder / "kivo.exe"), win),
        ("an absolute path without .exe", windows_path(folder / "kivo"), win),
    ]
    try:
        for what, value, cwd in rows:
            env = base_env()
            env["KIVO_BINARY"] = value
            done, _ = run([WINE, str(live)], env=env, cwd=cwd)
            out, err = text(done.stdout), text(done.stderr)
            check(done.returncode == 0 and "test result: ok. 14 passed; 0 failed" in out and "warning" not in err,
                  f"KIVO_BINARY as {what} in a folder named T\u00ebst: 14/14 and no warning", (out + err)[-3000:])
    finally:
        shutil.rmtree(place, ignore_errors=True)


def check_junit_directory(win, scratch):
    """KIVO_TEST_JUNIT ending in a backslash: a file per run, named after the one case, without .exe."""
    reports = scratch / "junit reports"
    env = base_env()
    env.update({"KIVO_BINARY": windows_path(win / "fake_kivo.exe"), "FAKE_KIVO_MODE": "crash",
                "KIVO_TEST_JUNIT": windows_path(reports) + "\\"})
    done, _ = run([WINE, str(win / "live_tests.exe"), "--exact", "fork_no_context_exits_1"], env=env, cwd=win,
                  timeout=60)
    names = sorted(entry.name for entry in reports.iterdir()) if reports.is_dir() else []
    document = (reports / "live_tests.fork_no_context_exits_1.xml").read_text() if names else ""
    check(done.returncode == 101 and names == ["live_tests.fork_no_context_exits_1.xml"]
          and 'failure message="the tool exited with status -1073741819' in document,
          "KIVO_TEST_JUNIT=<dir>\\: one file named after the case, its message how the tool ended",
          f"{done.returncode} {names}\n{document[-2000:]}{text(done.stderr)}")


def failing_run(win, mode, case="fork_no_context_exits_1", extra=None, binary=None):
    """One case against the fake kivo in `mode`, with the notes on: status and everything printed."""
    env = base_env()
    env.update({"KIVO_BINARY": binary or windows_path(win / "fake_kivo.exe"), "FAKE_KIVO_MODE": mode,
                "KIVO_TEST_EXPLAIN": "1", **(extra or {})})
    done, _ = run([WINE, str(win / "live_tests.exe"), "--exact", case, "--test-threads", "1"], env=env, cwd=win,
                  timeout=60)
    return done.returncode, text(done.stdout) + text(done.stderr)


def check_windows_words(win, scratch):
    not_a_program = scratch / "not-a-program.exe"
    not_a_program.write_text("plain text, not a program\n")
    golden = windows_path(ROOT / "tests/golden/live/list_empty.stdout")
    rows = [
        # what, mode, case, extra settings, KIVO_BINARY, what the output must hold, what it must not
        ("a crash", "crash", "fork_no_context_exits_1", {}, None,
         [f"left: {ACCESS_VIOLATION}\n",
          f"note: the tool exited with status {ACCESS_VIOLATION} (0xC0000005, STATUS_ACCESS_VIOLATION)\n",
          "note: the same in cmd: cd /d \""],
         ["KIVO_TEST_BACKTRACE"]),
        ("a tool over its time limit", "hang", "fork_no_context_exits_1", {"KIVO_TEST_TOOL_TIMEOUT": "1"}, None,
         ["the limit set by KIVO_TEST_TOOL_TIMEOUT; its job object was ended",
          "ran out, and was ended with its job object\n"],
         ["process group", "signal"]),
        ("standard output that differs from the golden file", "print", "golden_list_empty", {}, None,
         [f"note: standard output differs from the golden file {golden}:\n"], []),
        ("a text file as KIVO_BINARY", "exit:0", "golden_list_empty", {}, windows_path(not_a_program),
         ["(os error 193)"], ["Unknown error"]),
    ]
    for what, mode, case, extra, binary, present, absent in rows:
        status, out = failing_run(win, mode, case, extra, binary)
        missing = [piece for piece in present if piece not in out]
        found = [piece for piece in absent if piece in out]
        check(status == 101 and not missing and not found, f"the notes of {what} speak Windows' words",
              f"status {status}; missing {missing!r}; present though they should not be {found!r}\n" + out[-3000:])


def check_golden_update(win):
    """KIVO_TEST_UPDATE_GOLDEN through the suite built to read golden files from its build folder."""
    probe = win / "live_tests_golden_probe.exe"
    golden = win / "golden_probe/tests/golden/live"
    shutil.rmtree(golden, ignore_errors=True)
    shutil.copytree(ROOT / "tests/golden/live", golden)
    before = {path.name: path.read_bytes() for path in golden.iterdir()}
    env = base_env()
    env.pop("CI", None)
    env.update({"KIVO_BINARY": windows_path(win / "fake_kivo.exe"), "FAKE_KIVO_MODE": "print",
                "KIVO_TEST_UPDATE_GOLDEN": "1", "KIVO_TEST_EXPLAIN": "1"})
    for threads in ("1", "2"):
        shutil.rmtree(golden, ignore_errors=True)
        shutil.copytree(ROOT / "tests/golden/live", golden)
        times = {path.name: path.stat().st_mtime_ns for path in golden.iterdir()}
        done, _ = run([WINE, str(probe), "--exact", "golden_list_empty", "golden_clear_psyche_none",
                       "--test-threads", threads], env=env, cwd=win, timeout=60)
        out, err = text(done.stdout), text(done.stderr)
        # The tool prints a line and exits 0: the output file takes its bytes
        # as they are; the inline check of standard error still fails.
        written = (golden / "list_empty.stdout").read_bytes()
        line = f"updated tests/golden/live/list_empty.stdout: 0 -> {len(written)} bytes, +1 -0 lines\n"
        others_kept = all((golden / name).read_bytes() == content and (golden / name).stat().st_mtime_ns == times[name]
                          for name, content in before.items() if name != "list_empty.stdout")
        check(done.returncode == 101 and written in (b"fake kivo: print\r\n", b"fake kivo: print\n")
              and line in err and "updated 1 golden file; `git diff tests/golden` shows the changes\n" in err
              and "test golden_clear_psyche_none ... ok" in out and others_kept
              and "note: KIVO_TEST_UPDATE_GOLDEN rewrites golden files only; the expectation that failed is written "
                  "at tests/live_tests.cpp:" in out,
              f"an update with {threads} worker(s) rewrites the one golden file that differs, byte for byte",
              f"status {done.returncode}; file {written!r}\n" + (out + err)[-3000:])
    for what, extra, message in [
        ("CI=true", {"CI": "true"}, "error: KIVO_TEST_UPDATE_GOLDEN is set, and so is CI (`true`)"),
        ("a build engine", {"TEST_SRCDIR": "Z:\\nowhere"},
         "error: KIVO_TEST_UPDATE_GOLDEN is set under a build engine, whose golden files are copies"),
    ]:
        shutil.rmtree(golden, ignore_errors=True)
        shutil.copytree(ROOT / "tests/golden/live", golden)
        refused_env = dict(env, **extra)
        done, _ = run([WINE, str(probe)], env=refused_env, cwd=win, timeout=60)
        out, err = text(done.stdout), text(done.stderr)
        unchanged = {path.name: path.read_bytes() for path in golden.iterdir()} == before
        check(done.returncode == 101 and out == "" and err.startswith(message) and unchanged,
              f"an update under {what} is refused before any case", f"status {done.returncode}\n" + (out + err)[-3000:])
    shutil.rmtree(win / "golden_probe", ignore_errors=True)


def check_retries(win, scratch):
    """A tool that fails its first run and works after: with retries the case passes on its second try and
    says it was flaky, in the console and as a flakyFailure in the JUnit file; where flaky passes fail the run,
    the run fails."""
    rows = [
        # what, extra settings, exit status, the list's heading
        ("retries", {}, 0, "flaky tests (passed on a later try):"),
        ("retries where flaky passes fail the run", {"KIVO_TEST_FLAKY_FAILS": "1"}, 101,
         "flaky tests (they fail the run: KIVO_TEST_FLAKY_FAILS is set):"),
    ]
    for number, (what, extra, status, heading) in enumerate(rows):
        report = scratch / f"flaky-{number}.xml"
        env = base_env()
        env.update({"KIVO_BINARY": windows_path(win / "fake_kivo.exe"), "FAKE_KIVO_MODE": "flaky",
                    "FAKE_KIVO_MARK": windows_path(scratch / f"flaky-mark-{number}"), "KIVO_TEST_RETRIES": "2",
                    "KIVO_TEST_JUNIT": windows_path(report), **extra})
        done, _ = run([WINE, str(win / "live_tests.exe"), "--exact", "golden_clear_psyche_none", "--test-threads", "1"],
                      env=env, cwd=win, timeout=60)
        out = text(done.stdout) + text(done.stderr)
        document = report.read_text(encoding="utf-8") if report.exists() else ""
        check(done.returncode == status
              and "test golden_clear_psyche_none ... ok (flaky: passed on try 2 of 3)\n" in out
              and heading in out
              and document.count("<flakyFailure ") == 1 and "fake kivo: flaky" in document,
              f"{what}: a tool that fails its first run passes on its second try, shown as flaky",
              out[-3000:] + "\n" + document[-3000:])


def check_console_text(win):
    """Text that is not ASCII on Wine's console (a pseudo-terminal) and into a pipe."""
    live = win / "live_tests.exe"
    place = win / "scratch-console"
    shutil.rmtree(place, ignore_errors=True)
    folder = place / "Jos\u00e9 Garc\u00eda"
    folder.mkdir(parents=True)
    shutil.copy2(win / "fake_kivo.exe", folder / "fake_kivo.exe")
    env = base_env()
    env.update({"KIVO_BINARY": windows_path(folder / "fake_kivo.exe"), "FAKE_KIVO_MODE": "exit:3",
                "KIVO_TEST_EXPLAIN": "1"})
    args = [WINE, str(live), "--exact", "golden_list_empty", "--test-threads", "1"]
    try:
        command = shlex.join(["timeout", "120"] + args)
        on_console = subprocess.run(["script", "-qc", command, "/dev/null"], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=150)
        # Wine's drawing undone: cursor hiding and showing, spaces as an erase
        # and a step right, lines ended and wrapped.
        shown = re.sub(rb"\x1b\[\?25[lh]", b"", on_console.stdout)
        shown = re.sub(rb"\x1b\[K\x1b\[1C", b" ", shown).replace(b"\r", b"").replace(b"\n", b"")
        shown_text = text(shown)
        check("Jos\u00e9 Garc\u00eda" in shown_text and "\u251c" not in shown_text,
              "text that is not ASCII shows as itself on the console", shown_text[-3000:])
        into_pipe, _ = run(args, env=env)
        check("Jos\u00e9 Garc\u00eda".encode() in into_pipe.stdout,
              "text that is not ASCII goes into a pipe as its UTF-8 bytes", text(into_pipe.stdout)[-3000:])
    finally:
        shutil.rmtree(place, ignore_errors=True)


def check_terminate(win):
    """SIGTERM to the Wine process ends the Windows process with no event: the tools' jobs still end."""
    live = win / "live_tests.exe"
    env = base_env()
    env.update({"KIVO_BINARY": windows_path(win / "fake_kivo.exe"), "FAKE_KIVO_MODE": "tree"})
    suite = subprocess.Popen([WINE, str(live), "--test-threads", "2", "--exact", "fork_no_context_exits_1",
                              "fork_invalid_src_id_rejected"],
                             env=env, cwd=win, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = wait_until(lambda: len(fake_kivo_processes()) >= 4, 30)
    check(started, "terminate: both cases' tools and their children are running", "\n".join(fake_kivo_processes()))
    suite.send_signal(signal.SIGTERM)
    try:
        suite.wait(timeout=30)
    except subprocess.TimeoutExpired:
        suite.kill()
        suite.wait()
        check(False, "terminate: the suite ends")
        return
    check(wait_until(lambda: not fake_kivo_processes(), 10),
          "terminate: every tool and what it started ends with the suite (the jobs' kill on close)",
          "\n".join(fake_kivo_processes()))


def check_interrupt(win):
    live = win / "live_tests.exe"
    env = base_env()
    env.update({"KIVO_BINARY": windows_path(win / "fake_kivo.exe"), "FAKE_KIVO_MODE": "tree"})
    before = temp_entries()
    log = win / "interrupted.log"
    if log.exists():
        log.unlink()
    suite = subprocess.Popen([WINE, str(live), "--test-threads", "1", "--logfile", windows_path(log), "--exact",
                              "fork_no_context_exits_1", "fork_invalid_src_id_rejected"],
                             env=env, cwd=win, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The first case's tool and the child it started.
    started = wait_until(lambda: len(fake_kivo_processes()) >= 2, 30)
    check(started, "interrupt: the slow case's tool is running", "\n".join(fake_kivo_processes()))
    suite.send_signal(signal.SIGINT)
    try:
        out, err = suite.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        suite.kill()
        suite.communicate()
        check(False, "interrupt: the suite ends")
        return
    check(suite.returncode == CONTROL_C_EXIT_STATUS,
          f"interrupt: the suite ends with STATUS_CONTROL_C_EXIT (status {suite.returncode})", text(err)[-2000:])
    # No result of the interrupted case, no further case, no summary.
    expected = "warning: `--logfile` is deprecated\nrunning 2 tests\ntest fork_invalid_src_id_rejected ... "
    check(text(out) == expected, "interrupt: the report stops where the run stopped", repr(text(out)[-2000:]))
    check(log.exists() and log.read_bytes() == b"", "interrupt: the log file holds no result of the case cut short",
          repr(log.read_bytes()[-500:]) if log.exists() else "no log file")
    check(wait_until(lambda: not fake_kivo_processes(), 5), "interrupt: the tools' jobs are ended",
          "\n".join(fake_kivo_processes()))
    left = temp_entries() - before
    check(not left, "interrupt: no sandbox is left", "\n".join(map(str, left)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", default=str(ROOT / "build/windows"))
    parser.add_argument("--linux-build", default=str(ROOT / "build/debug"))
    options = parser.parse_args()
    win = Path(options.windows_build).resolve()
    linux = Path(options.linux_build).resolve()
    with tempfile.TemporaryDirectory() as scratch:
        check_live_suite(win)
        check_reports_match_linux(win, linux, Path(scratch))
        check_faults(win)
        check_non_ascii_paths(win)
        check_windows_words(win, Path(scratch))
        check_junit_directory(win, Path(scratch))
        check_golden_update(win)
        check_retries(win, Path(scratch))
        check_interrupt(win)
        check_terminate(win)
        # Last: a wineserver that a run on a pseudo-terminal started keeps
        # that terminal's session, and an interrupt sent to a later program
        # then no longer reaches its control handler.
        check_console_text(win)
    print(f"{len(failures)} of the checks failed" if failures else "every check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
