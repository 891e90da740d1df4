#!/usr/bin/env python3
"""Runs every transcript of the README and checks that the program prints what
the README shows.

A transcript is a code block whose first line is a command (`$ ...`); the
lines up to the next command are its output, as a screen shows it. In the
output, `...` alone on a line stands for any lines (none included) and `...`
inside a line for any text within it; a transcript may show an excerpt (what
comes before its first line and after its last is not compared).

Two kinds of commands:
- `build/host/sim/wirrow-sim [options]` or `make sim [ARGS="..."]` alone: a
  session typed at a prompt. The lines that begin with the prompt the board
  shows (`HiZ: `, a setup question `... [8]: `) carry what was typed after it;
  a `...` that stands for setup questions answers them with Enter. A block
  that starts at such a prompt line, without a command, is a session of
  `build/host/sim/wirrow-sim` with no options. The
  session runs in script mode, stepped with the monitor's `run` so that each
  line is typed once the board waits at its prompt.
- anything else (`printf '...' | build/host/sim/wirrow-sim ...`): run by the
  shell as it stands, standard output and standard error together.

A code block whose first line is `# NAME.py` is that file: the commands run
in a directory that holds it, and `build/host/sim/wirrow-sim` there (the
program under test). With --image the board image runs instead of the host
build (`--image ELF` added to each wirrow-sim). Commands that take a fixed TCP port are not run
(they would collide with other programs on the machine); each is named in
the output.
"""

import argparse
import os
import re
import selectors
import shlex
import subprocess
import sys
import tempfile

SIM_IN_README = "build/host/sim/wirrow-sim"
MONITOR_KEY = "\x1d"
# The first line of a block that shows a session without its command: the
# board's prompt and what was typed after it ("HiZ: version").
PROMPT_LINE = re.compile(r"[A-Za-z0-9/-]+: \S")
STEP_MS = 50            # simulated time per step while waiting for a prompt
QUIET_STEPS = 2         # steps without output before the board counts as waiting
GIVE_UP_QUIET_STEPS = 40  # 2 s of simulated time at a prompt the README does not show
MAX_STEPS = 2000        # 100 s of simulated time for one transcript
MAX_DEFAULT_ANSWERS = 40


class Line:
    def __init__(self, number, text):
        self.number = number  # in the README, from 1
        self.text = text


class Transcript:
    def __init__(self, block_start, command, command_line, output, command_shown=True):
        self.block_start = block_start
        self.command_shown = command_shown
        self.command = command
        self.command_line = command_line
        self.output = output  # [Line]


def code_blocks(lines):
    """Fenced and indented code blocks: [(first line number, [Line])]."""
    blocks = []
    i = 0
    while i < len(lines):
        text = lines[i]
        if text.lstrip().startswith("```"):
            indent = len(text) - len(text.lstrip())
            body = []
            i += 1
            while i < len(lines) and not lines[i].lstrip().startswith("```"):
                body.append(Line(i + 1, lines[i][indent:]))
                i += 1
            blocks.append(body)
            i += 1
            continue
        # An indented block: four spaces more than the text around it, after a blank line.
        if text.startswith("    ") and text.strip() and i > 0 and not lines[i - 1].strip():
            indent = len(text) - len(text.lstrip())
            body = []
            while i < len(lines) and (not lines[i].strip() or lines[i].startswith(" " * indent)):
                body.append(Line(i + 1, lines[i][indent:]))
                i += 1
            while body and not body[-1].text.strip():
                body.pop()
            blocks.append(body)
            continue
        i += 1
    return blocks


FILE_BLOCK = re.compile(r"# ([A-Za-z0-9_.-]+\.py)\b")


def files(readme_text):
    """The blocks that are files: {name: text}."""
    named = {}
    for block in code_blocks(readme_text.split("\n")):
        m = FILE_BLOCK.match(block[0].text) if block else None
        if m:
            named[m.group(1)] = "".join(line.text + "\n" for line in block)
    return named


def transcripts(readme_text):
    found = []
    for block in code_blocks(readme_text.split("\n")):
        first = next((line for line in block if line.text.strip()), None)
        if first is None:
            continue
        if PROMPT_LINE.match(first.text) and not any(line.text.startswith("$ ") for line in block):
            # A session on the board as `make sim` starts it.
            found.append(Transcript(first.number, SIM_IN_README, first.number, block, command_shown=False))
            continue
        if not first.text.startswith("$ "):
            continue
        i = 0
        while i < len(block):
            line = block[i]
            if not line.text.startswith("$ "):
                i += 1
                continue
            command = line.text[2:]
            start = line
            while command.endswith("\\") and i + 1 < len(block):
                i += 1
                command = command[:-1].rstrip() + " " + block[i].text.strip()
            i += 1
            output = []
            while i < len(block) and not block[i].text.startswith("$ "):
                output.append(block[i])
                i += 1
            found.append(Transcript(block[0].number, command, start.number, output))
    return found


# --- what a terminal shows ------------------------------------------------

def screen(data):
    """The text a terminal shows for `data`: CR returns, ESC [ K clears to the
    end of the line, other escape sequences change no text."""
    lines = [[]]
    column = 0
    i = 0
    while i < len(data):
        c = data[i]
        if c == "\x1b":
            m = re.match(r"\x1b\[([0-9;?]*)([A-Za-z@~])|\x1b\][^\x07]*\x07|\x1b.", data[i:])
            if m is None:
                break
            seq = m.group(0)
            if seq.endswith("K") and seq.startswith("\x1b["):
                del lines[-1][column:]
            elif seq.startswith("\x1b[") and seq[-1] in "CD":
                n = int(m.group(1) or "1")
                column = column + n if seq[-1] == "C" else max(0, column - n)
            i += len(seq)
            continue
        if c == "\r":
            column = 0
        elif c == "\n":
            lines.append([])
            column = 0
        elif c == "\b":
            column = max(0, column - 1)
        elif c >= " " or c == "\t":
            line = lines[-1]
            while len(line) < column:
                line.append(" ")
            if column < len(line):
                line[column] = c
            else:
                line.append(c)
            column += 1
        i += 1
    return ["".join(line) for line in lines]


# --- matching ---------------------------------------------------------------

ANY_LINES = "..."


def line_pattern(text):
    return re.compile(".*".join(re.escape(part) for part in text.rstrip().split("...")) + r"\Z")


class Expected:
    """The transcript's output lines with an implicit `...` before and after."""

    def __init__(self, output):
        self.lines = [None] + list(output) + [None]  # None: the implicit `...`
        self.patterns = [None if l is None or l.text.strip() == ANY_LINES else line_pattern(l.text)
                         for l in self.lines]

    def wildcard(self, k):
        return self.patterns[k] is None

    def closure(self, states):
        out = set(states)
        for k in sorted(states):
            while k < len(self.lines) and self.wildcard(k):
                k += 1
                out.add(k)
        return out

    def step(self, states, text):
        nxt = set()
        for k in states:
            if k >= len(self.lines):
                continue
            if self.wildcard(k):
                nxt.add(k)
            elif self.patterns[k].match(text.rstrip()):
                nxt.add(k + 1)
        return self.closure(nxt)

    def run(self, texts):
        """The states after `texts`, and the furthest line reached on the way
        with the screen line that was being compared there."""
        states = self.closure({0})
        furthest = (0, None)
        for n, text in enumerate(texts):
            states = self.step(states, text)
            reached = max(states)
            if reached > furthest[0]:
                furthest = (reached, n)
        return states, furthest


# --- running a transcript ---------------------------------------------------

class Failure(Exception):
    pass


def sim_command(simulator, image):
    return shlex.quote(simulator) + (" --image " + shlex.quote(image) if image else "")


def describe(t, build):
    if t.command_shown:
        return "README.md:%d: the transcript `$ %s` (block at README.md:%d), %s build" % (
            t.command_line, t.command, t.block_start, build)
    return "README.md:%d: the session typed into `%s` (block at README.md:%d), %s build" % (
        t.command_line, t.command, t.block_start, build)


def check_output(t, build, shown):
    expected = Expected(t.output)
    states, furthest = expected.run(shown)
    if len(expected.lines) - 1 in states:
        return
    concrete = [k for k in range(1, len(expected.lines) - 1) if not expected.wildcard(k)]
    # The first README line that the output did not reach.
    k = furthest[0]
    while k < len(expected.lines) - 1 and expected.wildcard(k):
        k += 1
    k = min(max(k, concrete[0] if concrete else 1), len(expected.lines) - 2)
    line = expected.lines[k]
    actual_at = (furthest[1] + 1) if furthest[1] is not None else None
    near = shown[actual_at] if actual_at is not None and actual_at < len(shown) else None
    message = "%s:\nREADME.md:%d says\n    %s\n" % (describe(t, build), line.number, line.text)
    if expected.wildcard(k - 1) and k - 1 > 0:
        message += "which the program did not print after what README.md:%d's `...` stands for\n" % (
            expected.lines[k - 1].number)
    elif near is not None:
        message += "where the program printed\n    %s\n" % near
    else:
        message += "which the program never printed\n"
    message += "the program's output, as a screen shows it:\n" + "".join("  | %s\n" % s for s in shown)
    raise Failure(message)


def prepare(workdir, simulator, image, named):
    """The README's files, and its path to wirrow-sim leading to the one under test."""
    for name, text in named.items():
        with open(os.path.join(workdir, name), "w", encoding="utf-8") as f:
            f.write(text)
    wrapper = os.path.join(workdir, SIM_IN_README)
    os.makedirs(os.path.dirname(wrapper))
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % sim_command(simulator, image))
    os.chmod(wrapper, 0o755)


def run_shell(t, workdir, build):
    # Debian's programs first: the packages the README names are theirs
    # (python3-serial is Debian's python3's).
    env = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    try:
        result = subprocess.run(["sh", "-c", "(" + t.command + ") 2>&1"], cwd=workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, timeout=300, env=env)
    except subprocess.TimeoutExpired:
        raise Failure("%s: did not end within 300 s" % describe(t, build))
    check_output(t, build, screen(result.stdout.decode("utf-8", "replace")))


def session_arguments(command):
    """The wirrow-sim options of a session command, or None if it is no session."""
    if re.search(r"[|<>;&`$]", command):
        return None
    words = shlex.split(command)
    if words[:1] == [SIM_IN_README]:
        return words[1:]
    if words[:2] == ["make", "sim"]:
        arguments = []
        for word in words[2:]:
            if not word.startswith("ARGS="):
                return None
            arguments += shlex.split(word[len("ARGS="):])
        return arguments
    return None


class Session:
    """wirrow-sim in script mode, stepped in simulated time by monitor lines."""

    def __init__(self, argv, workdir):
        self.process = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.selector = selectors.DefaultSelector()
        for stream in (self.process.stdout, self.process.stderr):
            os.set_blocking(stream.fileno(), False)
            self.selector.register(stream, selectors.EVENT_READ)
        self.data = ""
        self.err_pending = b""
        self.steps = 0

    def _read(self, timeout):
        """Reads what is there; returns the complete stderr lines read."""
        lines = []
        for key, _ in self.selector.select(timeout):
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                self.selector.unregister(key.fileobj)
                continue
            if key.fileobj is self.process.stdout:
                self.data += chunk.decode("utf-8", "replace")
            else:
                self.err_pending += chunk
                while b"\n" in self.err_pending:
                    line, self.err_pending = self.err_pending.split(b"\n", 1)
                    lines.append(line.decode("utf-8", "replace"))
        return lines

    def _stderr_line(self, line):
        # What the program itself says on standard error is on the screen too.
        self.data += line + "\r\n"

    def send(self, text):
        try:
            self.process.stdin.write(text.encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def step(self):
        """Lets STEP_MS of simulated time pass; False once the program has ended."""
        self.steps += 1
        self.send(MONITOR_KEY + "run %d\n" % STEP_MS)
        while True:
            if not self.selector.get_map():
                return False
            for line in self._read(60):
                if line.startswith("wirrow-sim> run "):
                    continue
                if re.fullmatch(r"now at [0-9.]+ ms", line):
                    # Standard output was written before this line.
                    while self.selector.get_map() and self._drain_stdout():
                        pass
                    return True
                self._stderr_line(line)
            if self.process.poll() is not None and not self.selector.get_map():
                return False

    def _drain_stdout(self):
        try:
            chunk = os.read(self.process.stdout.fileno(), 65536)
        except BlockingIOError:
            return False
        if not chunk:
            return False
        self.data += chunk.decode("utf-8", "replace")
        return True

    def finish(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        while self.selector.get_map():
            for line in self._read(120):
                self._stderr_line(line)
            if self.process.poll() is not None and not self.selector.get_map():
                break
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise


def run_session(t, arguments, simulator, image, workdir, build):
    argv = [simulator] + (["--image", image] if image else []) + arguments
    session = Session(argv, workdir)
    expected = Expected(t.output)
    default_answers = 0
    quiet = 0
    typed_for = 0  # the README line last typed
    try:
        while True:
            before = session.data
            if not session.step():
                break
            quiet = quiet + 1 if session.data == before else 0
            shown = screen(session.data)
            if session.steps > MAX_STEPS:
                raise Failure("%s: no prompt the README shows within %d ms of simulated time; the screen:\n%s" %
                              (describe(t, build), MAX_STEPS * STEP_MS, "".join("  | %s\n" % l for l in shown)))
            if quiet < QUIET_STEPS:
                continue
            if quiet >= GIVE_UP_QUIET_STEPS:
                break  # waiting for what the README does not show: the comparison below tells where
            current = shown[-1]
            if not current.endswith(": "):
                continue
            states, _ = expected.run(shown[:-1])
            last = len(expected.lines) - 1
            if last in states:
                break  # every line shown: the transcript ends here
            # The furthest reading of the screen so far decides.
            m = max(states)
            text = expected.lines[m].text
            if m <= typed_for:
                continue  # the line was typed and the board went elsewhere: it diverged
            if text.startswith(current) or text.rstrip() == current.rstrip():
                typed = text[len(current):]
                if typed == "" and m == last - 1:
                    break  # the transcript ends at this prompt
                typed_for = m
            elif (expected.wildcard(m - 1) and m - 1 > 0 and current.endswith("]: ") and
                  default_answers < MAX_DEFAULT_ANSWERS):
                # Inside a `...` of the README whose next line is not this
                # prompt: a setup question answered with Enter.
                default_answers += 1
                typed = ""
            else:
                continue  # a prompt on the way to the one shown ("WR: " while the board starts)
            session.send(typed + "\r")
            quiet = 0
    finally:
        session.finish()
    check_output(t, build, screen(session.data))


def fixed_port(t):
    """A command that would listen on a fixed TCP port."""
    arguments = session_arguments(t.command) or shlex.split(t.command.replace("|", " "))
    for i, word in enumerate(arguments):
        if word in ("--usbip", "--gdb") and (i + 1 >= len(arguments) or arguments[i + 1].startswith("-")):
            return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--image")
    parser.add_argument("--only", type=int, help="the transcript whose command is on this README line")
    args = parser.parse_args()
    args.simulator = os.path.abspath(args.simulator)
    if args.image:
        args.image = os.path.abspath(args.image)
    build = "board image" if args.image else "host"
    if args.image and not os.path.exists(args.image):
        print("the board image %s is not built (make arm)" % args.image)
        return 1
    with open(args.readme, encoding="utf-8") as f:
        text = f.read()
    found = transcripts(text)
    named = files(text)
    if not found:
        print("no transcript found in %s" % args.readme)
        return 1
    failures = 0
    ran = 0
    for t in found:
        if args.only and t.command_line != args.only:
            continue
        if fixed_port(t):
            print("not run: README.md:%d `$ %s` (listens on a fixed TCP port)" % (t.command_line, t.command))
            continue
        with tempfile.TemporaryDirectory(prefix="readme-transcript-") as workdir:
            prepare(workdir, args.simulator, args.image, named)
            try:
                arguments = session_arguments(t.command)
                if arguments is not None:
                    run_session(t, arguments, args.simulator, args.image, workdir, build)
                else:
                    run_shell(t, workdir, build)
                print("ok: README.md:%d `$ %s`" % (t.command_line, t.command))
            except Failure as failure:
                failures += 1
                print("FAILED: " + str(failure))
        ran += 1
    print("%d passed, %d failed" % (ran - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
