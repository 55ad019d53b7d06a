#!/usr/bin/env python3
"""Crash consistency of receipts: a sale killed at each fiscal command in turn.

  crash_driver.py --build DIR --src DIR --work DIR --settings FILE --port N [--limit SECONDS]

A reference sale first records the fiscal commands a sale sends (the emulator's log,
data/qf/qfserver.log, has one "cmd XX" line each). Then, for each of them, a sale of its own
(its own ID and a price of its own) is sent, the program is killed with SIGKILL as soon as the
emulator logged that command, the terminal is started again on the same sandbox, and the server
sends the same request again. Checked each time: the retry is answered with ERROR 0 and the
receipt's fd and fp; the FN's archive (data/qf/archive.N, as data/qf/state commits it) holds exactly one receipt of that sum; no
document is left open; the tape shows every fiscal document of the archive made in this run, once.

Bounded: every wait has a limit, the whole run gives up after --limit seconds, and the terminal
it started is stopped on the way out.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("session_driver", os.path.join(HERE, "session_driver.py"))
_spec = importlib.util.spec_from_loader("session_driver", _loader)
sd = importlib.util.module_from_spec(_spec)
_loader.exec_module(sd)

check, text, has, request, Sim = sd.check, sd.text, sd.has, sd.request, sd.Sim

CASHIER = '<cmdfields kassir="Иванов И.И." innkassir="123456789012"/>'


def attr(doc, element, name):
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    m = re.search(r"<%s\b[^>]*\s%s=\"([^\"]*)\"" % (element, name), s)
    return m.group(1) if m else None


def sale(price):
    return ('<order operator_name="Петров П.П."><goods>'
            '<item id="1" name="Товар %s" price="%s" quantity="1" tax="1"/></goods>'
            '<payments><item type="0" amount="%s" name="Наличные"/></payments></order>' % (price, price, price))


class Terminal:
    """The simulated terminal (sim-terminal) on one sandbox, started and stopped by us."""

    def __init__(self, args):
        self.args = args
        self.root = os.path.join(args.work, "root")
        self.sim = Sim(self.root)
        self.proc = None
        self.conn = None
        self.starts = 0

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def log_lines(self):
        try:
            with open(self.path("data", "qf", "qfserver.log"), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def commands(self):
        return [l for l in self.log_lines() if re.search(r"\bcmd [0-9A-F]{2} id", l)]

    def start(self):
        env = dict(os.environ, VODUVIR_BUILD=self.args.build, VODUVIR_SETTINGS=self.args.settings)
        self.starts += 1
        out = open(os.path.join(self.args.work, "terminal-%d.log" % self.starts), "wb")
        self.proc = subprocess.Popen([os.path.join(self.args.src, "scripts", "sim-terminal"), "--root", self.root,
                                      "--headless", "--port", str(self.args.port)],
                                     stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        # the start-up may ask about an unprinted receipt: yes, print it
        limit = min(time.monotonic() + 60, sd.DEADLINE[0])
        while time.monotonic() < limit:
            screen = self.sim.screen()
            if "НЕРАСПЕЧАТАННЫЙ" in screen:
                self.sim.keys("13")
                time.sleep(0.3)
            if "ОЖИДАНИЕ ЗАПРОСА" in screen or "ОЖИДАНИЕ" in screen:
                break
            time.sleep(0.05)
        self.conn = sd.Terminal("127.0.0.1", self.args.port, connect_timeout=60)
        hello = self.conn.read(30)
        return hello is not None and has(hello, "HELLO")

    def program_pid(self):
        """The program: the child of sim-terminal that is not the emulator."""
        if not self.proc:
            return None
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = [int(p) for p in f.read().split()]
        except OSError:
            return None
        for k in kids:
            try:
                with open("/proc/%d/cmdline" % k, "rb") as f:
                    if f.read().split(b"\0")[0].endswith(b"/voduvir"):
                        return k
            except OSError:
                pass
        return None

    def kill_program(self):
        pid = self.program_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        self.wait_stopped()

    def stop(self):
        if self.conn:
            self.conn.close()
            self.conn = None
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.wait_stopped()

    def wait_stopped(self):
        if not self.proc:
            return
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        if self.conn:
            self.conn.close()
            self.conn = None

    def ask(self, rid, kind, values, wait=30.0):
        self.conn.send(request(rid, "<%s><TEXT>ЗАПРОС</TEXT></%s>" % (kind, kind), "<VALUES>%s</VALUES>" % values))
        docs = []
        doc = self.conn.read(wait)
        while doc is not None:
            docs.append(doc)
            if text(doc, "STATE") is not None:
                break
            doc = self.conn.read(3.0)
        return docs

    def archive(self):
        """(documents as (number, sum) pairs, the open document's state) of the FN: the state file
        names the archive file and how many of its bytes are committed."""
        docs, state, archive = [], None, None
        try:
            with open(self.path("data", "qf", "state"), encoding="utf-8", errors="replace") as f:
                for line in f:
                    w = line.split()
                    if w and w[0] == "doc_state":
                        state = int(w[1])
                    elif w and w[0] == "archive" and len(w) >= 3:
                        archive = (w[1], int(w[2]))
            if archive:
                with open(self.path("data", "qf", "archive." + archive[0]), "rb") as f:
                    for line in f.read(archive[1]).decode("utf-8", "replace").splitlines():
                        w = line.split()
                        if w and w[0] == "doc" and len(w) >= 6:
                            docs.append((int(w[1]), int(w[5])))
        except OSError:
            pass
        return docs, state

    def tape_numbers(self):
        try:
            with open(self.path("sim", "tape.txt"), encoding="utf-8", errors="replace") as f:
                return [int(n) for n in re.findall(r"ФД\s+(\d+)", f.read())]
        except OSError:
            return []


def main():
    ap = argparse.ArgumentParser()
    for a in ("--build", "--src", "--work", "--settings"):
        ap.add_argument(a, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--limit", type=float, default=250.0)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    term = Terminal(args)
    try:
        if not check(term.start(), "HELLO on the first start"):
            return 1
        # documents the FN held before this run (its registration) were never on this tape
        base = max([n for n, _ in term.archive()[0]] or [0])
        docs = term.ask(100, "FORM_SHIFT_OPEN", CASHIER)
        check(docs and text(docs[-1], "ERROR") == "0", "shift open answered", docs)

        # the reference sale: which fiscal commands a sale sends
        before = len(term.commands())
        docs = term.ask(101, "FORM_ORDER", sale("10.00"))
        if not check(docs and text(docs[-1], "ERROR") == "0", "reference sale answered", docs):
            return 1
        codes = [re.search(r"cmd ([0-9A-F]{2})", l).group(1) for l in term.commands()[before:]]
        check(len(codes) >= 5, "reference sale: its fiscal commands are in the log", codes)

        for k, code in enumerate(codes):
            rid = 200 + k
            price = "%d.%02d" % (11 + k, k)
            label = "kill at command %d (%s)" % (k + 1, code)
            before = len(term.commands())
            term.conn.send(request(rid, "<FORM_ORDER><TEXT>ЗАПРОС</TEXT></FORM_ORDER>",
                                   "<VALUES>%s</VALUES>" % sale(price)))
            limit = min(time.monotonic() + 30, sd.DEADLINE[0])
            while len(term.commands()) < before + k + 1 and time.monotonic() < limit:
                time.sleep(0.002)
            term.kill_program()
            term.stop()
            if not check(term.start(), label + ": HELLO after the restart"):
                return 1
            docs = term.ask(rid, "FORM_ORDER", sale(price))
            answer = docs[-1] if docs else b""
            ok = check(text(answer, "ERROR") == "0" and attr(answer, "cheque", "fd") and attr(answer, "cheque", "fp")
                       and attr(answer, "cheque", "fp") != "0", label + ": the retry is answered with the receipt", docs)
            archive, state = term.archive()
            kop = int(price.replace(".", ""))
            mine = [n for n, s in archive if s == kop]
            check(len(mine) == 1, label + ": one receipt in the FN archive", (mine, archive[-4:]))
            if ok and mine:
                check(attr(answer, "cheque", "fd") == str(mine[0]), label + ": the answer is that receipt",
                      (attr(answer, "cheque", "fd"), mine))
            check(state == 0, label + ": no document left open", state)
            tape = term.tape_numbers()
            ours = sorted(n for n, _ in archive if n > base)
            check(sorted(set(tape)) == ours and len(tape) == len(set(tape)),
                  label + ": the tape shows each document of the archive once", (tape, ours))
        print("crash: %d failure(s)" % len(sd.FAILURES) if sd.FAILURES else "crash: all passed")
        return 1 if sd.FAILURES else 0
    finally:
        term.stop()


if __name__ == "__main__":
    sys.exit(main())
