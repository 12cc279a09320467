#!/usr/bin/env python3
"""Runs the README's examples the way a reader would: in the order they
appear, in one shell, from the top of a checkout whose build/ is the
tree under test.

    run_readme.py README SOURCE_DIR BUILD_DIR

The examples are the fenced blocks whose info string carries a mark after
the language (GitHub shows only the language):

    ```sh readme-run          commands for bash, run as they stand
    ```tcl readme-file=NAME   the text of a file the reader saves as NAME
    ```text readme-output     what the block before it prints (standard
                              output and error), compared exactly
    ```text readme-session    a terminal session: "$ COMMAND", then the
                              shell's "% " prompts with what is typed and
                              what it answers; run on a pseudo-terminal

The checkout is a fresh directory of links to SOURCE_DIR's entries (less
its build trees and its run/), with build linked to BUILD_DIR, so that
nothing is written into the source; into BUILD_DIR only what make writes
when it finds the programs up to date. HOME and TMPDIR point into the
test's own temporary directory, and the display, make's settings and the
variables that steer the shell and the client library are removed: the
examples run as on a fresh machine without a display. Background jobs
the examples start, and the server that make serve starts in a session
of its own, must be stopped by the examples themselves; whatever is left
is stopped by its process id (the server's from its pid file) and counts
as a failure.
"""
import difflib
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^```(\S*)(.*)$")
# Settings of the shell and the client library that the examples set
# themselves where they need them.
CLEARED = ["MODROOT", "INTROOT", "ZELKROOT", "QUORV_LIBRARY", "QUORV_SLAVE", "MSQL_UNIX_PORT",
           "MSQL_TCP_PORT", "MSQL_READ_TIMEOUT", "ZOZIROD_DEBUG",
           # No display, and no outer make's jobs or settings.
           "DISPLAY", "XAUTHORITY", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "JOBS",
           "QW_BUILD_DIR", "QW_RUN_DIR"]
# Where make serve writes its server's pid, in the checkout.
SERVE_PIDFILE = os.path.join("run", "msqlgate.pid")
ALL_SECONDS = 200
STEP_SECONDS = 60
SESSION_SECONDS = 60


class Step:
    def __init__(self, kind, line, text, name=None):
        self.kind, self.line, self.text, self.name = kind, line, text, name
        self.expected = None


def parse(readme):
    """The marked blocks of the README as steps, in order."""
    steps = []
    block = None
    last_fenced = None
    with open(readme) as f:
        lines = f.read().split("\n")
    for no, line in enumerate(lines, 1):
        if block is None:
            m = FENCE.match(line)
            if m:
                block = {"line": no, "marks": m.group(2).split(), "body": []}
            continue
        if line.rstrip() != "```":
            block["body"].append(line)
            continue
        text = "\n".join(block["body"]) + "\n"
        marks = [w for w in block["marks"] if w.startswith("readme-")]
        if len(marks) > 1:
            sys.exit(f"README:{block['line']}: more than one mark: {marks}")
        mark = marks[0] if marks else None
        if mark == "readme-run":
            steps.append(Step("run", block["line"], text))
        elif mark == "readme-session":
            steps.append(Step("session", block["line"], text))
        elif mark and mark.startswith("readme-file="):
            name = mark.split("=", 1)[1]
            if not name or name.startswith("/") or ".." in name.split("/"):
                sys.exit(f"README:{block['line']}: a file name inside the checkout, not {name!r}")
            steps.append(Step("file", block["line"], text, name))
        elif mark == "readme-output":
            if last_fenced is None or last_fenced.kind != "run" or last_fenced.expected is not None:
                sys.exit(f"README:{block['line']}: readme-output must follow a readme-run block")
            last_fenced.expected = text
        elif mark is not None:
            sys.exit(f"README:{block['line']}: unknown mark {mark}")
        last_fenced = steps[-1] if mark and mark != "readme-output" and steps else None
        block = None
    if block is not None:
        sys.exit(f"README:{block['line']}: the block is never closed")
    return steps


def normalized(text):
    """Output as a reader compares it: no carriage returns, no trailing
    blanks, no blank lines at the end."""
    lines = [l.rstrip() for l in text.replace("\r", "").split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def session(transcript):
    """Runs the "$ COMMAND" of a transcript on a pseudo-terminal and types
    each "% " line after the shell's prompt; prints what the terminal
    showed and exits with the command's status."""
    with open(transcript) as f:
        lines = normalized(f.read())
    if not lines or not lines[0].startswith("$ "):
        sys.exit("a session begins with the line '$ COMMAND'")
    typed = [l[2:] for l in lines[1:] if l.startswith("% ")]
    master, slave = pty.openpty()
    child = subprocess.Popen(["bash", "-c", lines[0][2:]], stdin=slave, stdout=slave, stderr=slave,
                             start_new_session=True)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + SESSION_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
        if typed and shown.endswith(b"% "):
            os.write(master, (typed.pop(0) + "\n").encode())
    else:
        os.killpg(child.pid, signal.SIGKILL)
        sys.stdout.write(shown.decode(errors="replace"))
        sys.exit(f"\nthe session did not end within {SESSION_SECONDS} s")
    os.close(master)
    status = child.wait()
    sys.stdout.write(shown.decode(errors="replace"))
    sys.exit(status)


def script(steps, work, checkout):
    """The bash script that runs the steps, each block's output in a file
    of its own."""
    out = [
        "set -euo pipefail",
        # Every variable an example sets reaches the sessions' shells.
        "set -a",
        "cd " + sh_quote(checkout),
        "trap 'left=$(jobs -p); [ -z \"$left\" ] || kill $left 2>/dev/null || true' EXIT",
    ]
    for i, st in enumerate(steps):
        body = os.path.join(work, "steps", str(i))
        with open(body, "w") as f:
            f.write(st.text)
        res = sh_quote(os.path.join(work, "out", str(i)))
        out.append(f"echo {i} >{sh_quote(os.path.join(work, 'progress'))}")
        if st.kind == "run":
            out += ["{ :", st.text.rstrip("\n"), f"}} >{res} 2>&1 </dev/null"]
        elif st.kind == "file":
            out.append(f"cp {sh_quote(body)} {sh_quote(st.name)}")
        else:
            out.append(f"{sh_quote(sys.executable)} {sh_quote(os.path.abspath(__file__))} "
                       f"--session {sh_quote(body)} >{res} 2>&1 </dev/null")
    # The examples stop what they start.
    out += [
        f"echo {len(steps)} >{sh_quote(os.path.join(work, 'progress'))}",
        "for _ in $(seq 100); do [ -z \"$(jobs -pr)\" ] && break; sleep 0.1; done",
        "if [ -n \"$(jobs -pr)\" ]; then echo \"still running after the last example: $(jobs -pr)\" >&2;"
        " exit 3; fi",
    ]
    return "\n".join(out) + "\n"


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--session":
        session(sys.argv[2])
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    readme, source, build = (os.path.abspath(a) for a in sys.argv[1:])
    steps = parse(readme)
    for kind in ("run", "file", "session"):
        if not any(s.kind == kind for s in steps):
            sys.exit(f"README: no block marked for '{kind}': the marks were lost")
    if not any(s.expected is not None for s in steps):
        sys.exit("README: no readme-output block")

    work = tempfile.mkdtemp(prefix="qw-readme-")
    try:
        checkout = os.path.join(work, "repo")
        for d in ("steps", "out", "home", "tmp", "repo"):
            os.mkdir(os.path.join(work, d))
        for entry in os.listdir(source):
            if not entry.startswith(".") and not entry.startswith("build") and entry != "run":
                os.symlink(os.path.join(source, entry), os.path.join(checkout, entry))
        os.symlink(build, os.path.join(checkout, "build"))
        env = {k: v for k, v in os.environ.items() if k not in CLEARED}
        env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"))
        with open(os.path.join(work, "run.sh"), "w") as f:
            f.write(script(steps, work, checkout))
        status = run(steps, work, env)
        if stop_served(checkout):
            status = 1
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


def stop_served(checkout):
    """Stops the server that make serve left running, by the pid in its
    pid file; returns True when there was one (the examples should have
    run make stop)."""
    try:
        with open(os.path.join(checkout, SERVE_PIDFILE)) as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return False
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            ours = checkout.encode() in f.read()
    except FileNotFoundError:
        return False
    if not ours:
        return False
    os.kill(pid, signal.SIGTERM)
    for _ in range(100):
        if not os.path.exists(f"/proc/{pid}"):
            break
        time.sleep(0.1)
    else:
        os.kill(pid, signal.SIGKILL)
    print(f"FAIL: the server of make serve (pid {pid}) was still running after the examples")
    return True


def reached_step(progress):
    """The number of the step the script has begun last, or -1."""
    try:
        with open(progress) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return -1


def run(steps, work, env):
    """Runs the script; returns 0 when every step ran and printed what
    the README says it prints."""
    proc = subprocess.Popen(["bash", os.path.join(work, "run.sh")], env=env, start_new_session=True)
    progress = os.path.join(work, "progress")
    start = time.monotonic()
    step_start, step_seen = start, -1
    status = None
    # An example that does not end by itself (a shell left in its event
    # loop, say) is stopped after STEP_SECONDS, the whole after ALL_SECONDS.
    while status is None:
        try:
            status = proc.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        seen = reached_step(progress)
        if seen != step_seen:
            step_start, step_seen = now, seen
        if status is None and (now - step_start > STEP_SECONDS or now - start > ALL_SECONDS):
            # Everything the examples started is in the script's process group.
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            break

    def output(i):
        try:
            # newline="": a terminal's carriage returns are no line ends.
            with open(os.path.join(work, "out", str(i)), errors="replace", newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    reached = reached_step(progress)
    if status != 0 and 0 <= reached < len(steps):
        st = steps[reached]
        why = "did not end by itself" if status is None else f"failed (status {status})"
        print(f"FAIL: the block at README:{st.line} {why}:\n{st.text}--- its output:\n{output(reached)}")
        return 1
    if status != 0:
        print(f"FAIL: the examples left background jobs running (status {status})")
        return 1
    failed = 0
    for i, st in enumerate(steps):
        # A session's transcript, less its command line, is what it shows.
        want = "\n".join(normalized(st.text)[1:]) if st.kind == "session" else st.expected
        if want is None:
            continue
        got = normalized(output(i))
        if got != normalized(want):
            failed += 1
            diff = "\n".join(difflib.unified_diff(normalized(want), got, "README", "printed", lineterm=""))
            print(f"FAIL: the block at README:{st.line} printed something else:\n{diff}")
    ran = sum(1 for s in steps if s.kind != "file")
    print(f"README: {ran} examples run, {ran - failed} as written")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
