#!/usr/bin/env python3
"""End-to-end driver of the terminal a newcomer meets: a default sandbox laid by
scripts/sim-terminal (started by newcomer.sh), every request of examples/ sent with
scripts/pos-client and answered without error, the FN's documents delivered to the loopback OFD
stand-in, and the service menu walked without a missing dialog file.

  newcomer_driver.py --root DIR --port N --src DIR [--limit SECONDS]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import os
import re
import subprocess
import sys
import time

import session_driver as sd  # beside this file (the script's folder leads sys.path)

check, text, Sim = sd.check, sd.text, sd.Sim

MISSING = "НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ"

# The examples in the order a shop's day runs them, with what a person does on the terminal
# meanwhile (keys, a scanned code, a swiped card).
EXAMPLES = [
    ("get_param", None), ("shift_open", None), ("sale", None), ("return", None),
    ("check_km_local", None), ("check_km_oism", None), ("check_km_save", None),
    ("clean_km_fn", None), ("sale_marked", None), ("el_report", None),
    ("form", ("keys", "ВВЕДИТЕ ТЕЛЕФОН", ["13"])), ("menu", ("keys", "ВЫБЕРИТЕ ОПЛАТУ", ["13"])),
    ("form_barcode", ("scanner", "СКАНИРУЙТЕ КОД", "4601234567893")),
    ("form_msr", ("msr", "ПРОВЕДИТЕ КАРТУ", ";4000001234567899=2512?||")),
    ("form_mifare", None), ("paycard", None), ("paymodule_pay", None), ("paymodule_resplast", None),
    ("shift_close", None),
]


class Run:
    def __init__(self, args):
        self.args = args
        self.sim = Sim(args.root)
        self.seen = []   # every screen seen while walking the menu

    def act(self, what):
        kind, title, value = what
        check(self.sim.wait_screen(title, 30), "form %s on the screen" % title, self.sim.screen())
        if kind == "keys":
            self.sim.keys(*value)
        else:
            fd = os.open(os.path.join(self.args.root, "sim", kind), os.O_WRONLY)
            os.write(fd, (value + "\n").encode())
            os.close(fd)

    def examples(self):
        for name, action in EXAMPLES:
            proc = subprocess.Popen([sys.executable, os.path.join(self.args.src, "scripts", "pos-client"),
                                     "--port", str(self.args.port), "--wait", "60",
                                     os.path.join(self.args.src, "examples", name + ".xml")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if action:
                self.act(action)
            out, err = proc.communicate(timeout=120)
            docs = [d for d in out.split(b"\n") if d.strip()]
            answers = [d for d in docs if b"<RESPONSE>" in d]
            if name == "get_param":
                ok = len(docs) >= 2 and b"<HELLO>" in docs[-1]
            else:
                ok = len(answers) == 1 and text(answers[0], "ERROR") == "0"
            check(ok, "example %s answered without error" % name, out + err)

    def wait_sent(self):
        """The waiting count falls to 0: every document the day made reached the OFD stand-in."""
        log = os.path.join(self.args.root, "sim", "fn-standin.log")
        limit = time.monotonic() + 60
        acked = 0
        while time.monotonic() < limit:
            try:
                with open(log, encoding="utf-8") as f:
                    acked = len(re.findall(r"ofd: document \d+ .* acknowledged", f.read()))
            except OSError:
                pass
            status = self.sim.screen().split("\n", 1)[0]
            m = re.search(r"\bwait=(\S*)", status)
            if acked >= 5 and m and m.group(1) in ("", "0"):
                break
            time.sleep(0.5)
        # shift open, the sale, the return, the marked sale and the shift close
        check(acked >= 5, "the day's documents acknowledged by the OFD stand-in (%d)" % acked)
        check(re.search(r"\bwait=(0)?( |$)", self.sim.screen().split("\n", 1)[0]) is not None,
              "nothing waits for the OFD", self.sim.screen())

    def see(self, needle, timeout=15.0):
        limit = time.monotonic() + timeout
        while time.monotonic() < limit:
            s = self.sim.screen()
            self.seen.append(s)
            if needle in s:
                return True
            time.sleep(0.1)
        return False

    def walk_menu(self):
        """The service menu from the back-menu keys, every item that opens a dialog of its own."""
        self.sim.keys("state 0x222", "state 0x0")
        check(self.see("MENU СЕРВИСНОЕ МЕНЮ"), "service menu shown", self.sim.screen())
        # ИНФОРМАЦИЯ: the information screen, left with Esc
        self.sim.keys("13")
        check(self.see("FORM ИНФОРМАЦИЯ", 30), "information screen", self.sim.screen())
        self.sim.keys("27")
        check(self.see("MENU СЕРВИСНОЕ МЕНЮ"), "back in the service menu", self.sim.screen())
        # СЕРВИС: the login of the sandbox's service user, then the date and time dialog
        self.sim.keys("2", "2", "13")
        check(self.see("FORM АУТЕНТИФИКАЦИЯ"), "login asked for", self.sim.screen())
        self.sim.keys("text service", "2", "text 1234", "13")
        check(self.see("MENU СЕРВИС"), "service submenu after the login", self.sim.screen())
        self.sim.keys("13")
        check(self.see("FORM ДАТА И ВРЕМЯ", 30), "date and time dialog", self.sim.screen())
        self.sim.keys("27")
        check(self.see("MENU СЕРВИС"), "back in the service submenu", self.sim.screen())
        self.sim.keys("27")
        self.see("MENU СЕРВИСНОЕ МЕНЮ", 5)
        self.sim.keys("27")
        check(not any(MISSING in s for s in self.seen), "no dialog file missing on the way",
              next((s for s in self.seen if MISSING in s), ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--limit", type=float, default=250)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    run = Run(args)
    sd.Terminal("127.0.0.1", args.port, connect_timeout=120).close()
    run.examples()
    run.wait_sent()
    run.walk_menu()
    print("newcomer: %d failure(s)" % len(sd.FAILURES))
    return 1 if sd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
