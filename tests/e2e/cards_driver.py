#!/usr/bin/env python3
"""End-to-end driver of card payments: plays the point-of-sale server against a headless simulated
terminal with a simulated bank card program (started by cards_lib.bash) and checks the answers
against the card program's journal, the paper tape and the order file.

  cards_driver.py --root DIR --port N --card sber|unipos --phase main|recover [--limit SECONDS]

Phase main ends by killing the program (SIGKILL) while the card program holds an approved
payment whose answer was not read; phase recover runs after the next start.
Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import os
import re
import signal
import stat
import sys
import time

import session_driver as sd  # beside this file (the script's folder leads sys.path)

check, text, has, request, Sim = sd.check, sd.text, sd.has, sd.request, sd.Sim

CASHIER = '<cmdfields kassir="Иванов И.И." innkassir="123456789012"/>'
CARD = "2202201234567890"
MASKED = "220220******7890"


class Run:
    def __init__(self, args):
        self.root = args.root
        self.card = args.card
        self.sim = Sim(args.root)
        self.term = sd.Terminal("127.0.0.1", args.port, connect_timeout=120)
        self.rid = 1000 if args.phase == "main" else 5000
        self.ref_tag = "12" if args.card == "sber" else "70"
        self.slip = "[ИЗОБРАЖЕНИЕ 200x24]" if args.card == "sber" else "[ИЗОБРАЖЕНИЕ 192x24]"

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, *parts):
        try:
            with open(self.path(*parts), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def tape(self):
        return self.read("sim", "tape.txt")

    def journal(self):
        return [l for l in self.read("sim", self.card + ".journal").splitlines() if l]

    def order_file(self):
        return self.read("data", "app", "VODUVIR", "data", "cheque_log.xml")

    def script(self, lines):
        with open(self.path("sim", self.card), "wb") as f:
            f.write(lines.encode("cp1251"))

    def send(self, kind, values, title="ЗАПРОС", body=None):
        self.rid += 1
        self.term.send(request(self.rid, body or "<%s><TEXT>%s</TEXT></%s>" % (kind, title, kind),
                               "<VALUES>%s</VALUES>" % values))

    def collect(self, first_wait=60.0):
        docs = []
        doc = self.term.read(first_wait)
        while doc is not None:
            docs.append(doc)
            if text(doc, "STATE") is not None:
                break
            doc = self.term.read(3.0)
        return docs

    def ask(self, kind, values, wait=60.0, title="ЗАПРОС", body=None):
        self.send(kind, values, title, body)
        return self.collect(wait)

    def paycard(self, type_, fields="", values=""):
        body = "<PAYCARD><TYPE>%s</TYPE><PACKET>%s</PACKET></PAYCARD>" % (type_, fields)
        return self.ask("PAYCARD", values, body=body)

    def last_fiscal(self):
        fd = re.findall(r"ФД\s+(\d+)", self.tape())
        return fd[-1] if fd else None

    def choose(self, downs):
        """Picks the entry of the payment dialog's list `downs` places below the first."""
        check(self.sim.wait_screen("РАСЧЁТ", 30), "the payment dialog is shown", self.sim.screen())
        time.sleep(0.3)
        self.sim.keys(*(["2"] * downs + ["13"]))


def fields(doc):
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    return dict(re.findall(r'<FIELD code="(\d+)">([^<]*)</FIELD>', s))


def program_pids(root, exe_suffix):
    """Processes of this sandbox (by their VODUVIR_ROOT) whose program ends with exe_suffix."""
    pids = []
    want = ("VODUVIR_ROOT=" + root).encode()
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % p)
            with open("/proc/%s/environ" % p, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if exe.endswith(exe_suffix) and want in env:
            pids.append(int(p))
    return pids


def wait_for(cond, timeout):
    limit = min(time.monotonic() + timeout, sd.DEADLINE[0])
    while time.monotonic() < limit:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def phase_main(run):
    hello = run.term.read(60)
    check(hello is not None and has(hello, "HELLO"), "HELLO on connect", hello)
    docs = run.ask("FORM_SHIFT_OPEN", CASHIER, title="ОТКРЫТИЕ СМЕНЫ")
    check(docs and text(docs[-1], "ERROR") == "0", "shift open answered", docs)
    run.script("card %s\nslip bitmap\n" % CARD)

    # a sale not covered by its tenders: cash typed in the dialog, then the rest by card
    run.send("FORM_ORDER", '<order><goods><item name="Кофе" price="250" quantity="1" tax="1"/></goods>'
                           '<payments><item type="0" amount="100"/></payments></order>', title="ПРОДАЖА")
    run.choose(0)
    if check(run.sim.wait_screen("ПОЛУЧЕНО", 20), "cash: the amount is asked", run.sim.screen()):
        run.sim.keys(*(["8"] * 8), "text 50", "13")
    check(run.sim.wait_screen("100.00", 20), "cash: the rest is 100.00", run.sim.screen())
    run.choose(1)
    docs = run.collect(90)
    ok = check(docs and text(docs[-1], "ERROR") == "0", "card sale answered", docs)
    if ok:
        t = run.tape()
        receipt = t.rfind("БЕЗНАЛИЧНЫМИ")
        slip = t.rfind(run.slip, 0, receipt if receipt >= 0 else None)
        check(receipt > 0 and slip >= 0 and t.rfind("ФД", 0, receipt) < slip,
              "card sale: the slip is on the tape before the receipt's tender", t[-1500:])
        f = run.order_file()
        item = re.search(r'<item[^>]*mode="2"[^>]*>', f)
        check(item is not None and 'carddata="%s"' % MASKED in item.group(0) and 'rrn="' in item.group(0)
              and 'cardauth="' in item.group(0) and 'amount="100.00"' in item.group(0),
              "card sale: the card data in the order file's payments item", f[-1200:])
        check(CARD not in f and CARD not in (docs[-1].decode("utf-8", "replace")),
              "card sale: no full card number in the order file or the answer")
        check(re.search(r'<item[^>]*amount="50.00"', f) is not None, "card sale: the cash typed in", f[-1200:])
        j = run.journal()
        check(j and re.match(r"sale 10000 ", j[-1]) and "status=approved" in j[-1], "card sale: journal", j[-3:])
        check(all(CARD not in l for l in j), "the journal never holds the full card number")
        log = run.read("data", "app", "VODUVIR", "data", "card.log")
        check(CARD not in log and "12/29" not in log, "the payment log holds no card number or expiry date")

    # a declined card: the receipt is cancelled and the answer says why
    run.script("result decline 51 НЕДОСТАТОЧНО СРЕДСТВ\n")
    before = run.last_fiscal()
    run.send("FORM_ORDER", '<order><goods><item name="Чай" price="120" quantity="1" tax="1"/></goods></order>',
             title="ПРОДАЖА")
    run.choose(1)
    if check(run.sim.wait_screen("ОТКЛОНЕНО", 30), "declined: the refusal is shown", run.sim.screen()):
        time.sleep(0.3)
        run.sim.keys("13")
    docs = run.collect(60)
    msgs = " ".join(text(d, "MSG") or "" for d in docs)
    check(docs and text(docs[-1], "ERROR") != "0" and "51" in msgs and "КАРТОЙ" in msgs,
          "declined: the receipt failed with the card's code", docs)
    check(run.last_fiscal() == before and "ЧЕК АННУЛИРОВАН" in run.tape()[-400:],
          "declined: no fiscal document, the receipt cancelled", run.tape()[-400:])
    j = run.journal()
    check(j and "status=declined code=51" in j[-1], "declined: the journal shows the refusal", j[-2:])
    run.script("card %s\n" % CARD)

    # an approved card payment whose receipt the fiscal module refuses to close is reversed
    with open(run.path("sim", "qfcore.faults"), "w") as f:
        f.write("error 0x14 0x02 0 once\n")
    before = run.last_fiscal()
    run.send("FORM_ORDER", '<order><goods><item name="Печенье" price="75" quantity="1" tax="1"/></goods></order>',
             title="ПРОДАЖА")
    run.choose(1)
    docs = run.collect(90)
    check(docs and text(docs[-1], "ERROR") != "0", "close refused: the order failed", docs)
    j = run.journal()
    sale = next((l for l in reversed(j) if l.startswith("sale 7500 ")), "")
    m = re.search(r"ref=(\S+)", sale)
    check(m is not None and "status=approved" in sale and j[-1].startswith("cancel 7500 ")
          and "orig=" + m.group(1) in j[-1] and "status=approved" in j[-1],
          "close refused: the approved card payment was reversed", j[-2:])
    check(run.last_fiscal() == before, "close refused: no fiscal document")

    # "PAYCARD" OPERATION: a payment described field by field (one value named from VALUES); the
    # printer is out of paper, so its slip waits for PRINTLAST
    with open(run.path("sim", "qfcore.faults"), "w") as f:
        f.write("paper out\n")
    docs = run.paycard("OPERATION", '<FIELD code="25">1</FIELD><FIELD code="0" name="sum">1</FIELD>'
                       '<FIELD code="4">643</FIELD>', "<sum>1500</sum>")
    f = fields(docs[-1]) if docs else {}
    ok = check(docs and text(docs[-1], "ERROR") == "0" and text(docs[-1], "STATE") == "0" and f.get("39") == "1",
               "PAYCARD OPERATION: approved", docs)
    ref = f.get(run.ref_tag, "")
    if ok:
        check(f.get("10") == MASKED and f.get("0") == "1500" and ref, "PAYCARD OPERATION: masked card, amount, reference", f)
        st = os.stat(run.path("data", "tmp", "tc_resp_card.dat"))
        check(stat.S_IMODE(st.st_mode) == 0o600, "the last card answer is owner-only", oct(st.st_mode))
        j = run.journal()
        check(j and j[-1].startswith("sale 1500 ") and "status=approved" in j[-1], "PAYCARD OPERATION: journal", j[-1:])
    os.unlink(run.path("sim", "qfcore.faults"))
    docs = run.paycard("PRINTLAST")
    check(docs and text(docs[-1], "STATE") == "0" and run.tape().rstrip().endswith("#")
          and run.tape().rfind(run.slip) > run.tape().rfind("ФД"), "PRINTLAST prints the slip", docs)
    docs = run.paycard("PRINTLAST")
    check(docs and text(docs[-1], "STATE") == "-1", "PRINTLAST again: nothing to print", docs)
    docs = run.paycard("RESPLAST")
    check(docs and text(docs[-1], "STATE") == "0" and fields(docs[-1]).get(run.ref_tag) == ref,
          "RESPLAST sends the last answer again", docs)
    docs = run.paycard("STATUS")
    check(docs and text(docs[-1], "ERROR") == "4" and "НЕПРАВИЛЬНЫЙ ТИП ЗАПРОСА" in (text(docs[-1], "MSG") or ""),
          "PAYCARD of an unknown type: ERROR 4", docs)

    # a refund by reference and a reconciliation
    docs = run.paycard("OPERATION", '<FIELD code="25">29</FIELD><FIELD code="0">500</FIELD>'
                       '<FIELD code="%s">%s</FIELD>' % (run.ref_tag, ref))
    check(docs and text(docs[-1], "ERROR") == "0" and fields(docs[-1]).get("39") == "1", "refund by reference", docs)
    j = run.journal()
    check(j and j[-1].startswith("refund 500 ") and "status=approved" in j[-1], "refund: journal", j[-1:])
    docs = run.paycard("OPERATION", '<FIELD code="25">59</FIELD>')
    check(docs and text(docs[-1], "ERROR") == "0", "reconciliation answered", docs)
    j = run.journal()
    check(j and j[-1].startswith("reconcile ") and "status=approved" in j[-1], "reconciliation: journal", j[-1:])

    # power loss: the program dies while the card program holds an approved payment
    if run.card == "sber":
        run.script("card %s\ndelay 8000\n" % CARD)
        with open(run.path("sim", "fd_before"), "w") as f:
            f.write(run.last_fiscal() or "")
        run.send("FORM_ORDER", '<order><goods><item name="Сок" price="99" quantity="1" tax="1"/></goods></order>',
                 title="ПРОДАЖА")
        run.choose(1)
        n = len(run.journal())
        approved = wait_for(lambda: len(run.journal()) > n and "status=approved" in run.journal()[-1], 30)
        check(approved and run.journal()[-1].startswith("sale 9900 id="), "power loss: the bank approved", run.journal()[-1:])
        check(os.path.exists(run.path("data", "tmp", "reqid")), "power loss: the request id is kept")
    for pid in program_pids(run.root, "/session/voduvir"):
        os.kill(pid, signal.SIGKILL)
    # the card program finishes on its own; the next start must not meet it
    gone = wait_for(lambda: not program_pids(run.root, "/cardsim-" + run.card), 20)
    for pid in program_pids(run.root, "/cardsim-" + run.card):
        os.kill(pid, signal.SIGKILL)
    check(gone, "the card program ended by itself")


def phase_recover(run):
    hello = run.term.read(90)
    check(hello is not None and has(hello, "HELLO"), "HELLO after the restart", hello)
    if run.card != "sber":
        return
    j = run.journal()
    sale = next((l for l in reversed(j) if l.startswith("sale 9900 ")), "")
    ref = re.search(r"ref=(\S+)", sale)
    check(any(l.startswith("recover ") and "status=found" in l for l in j), "recovery: the program was asked", j[-4:])
    check(ref is not None and any(l.startswith("cancel 9900 ") and "orig=" + ref.group(1) in l
                                  and "status=approved" in l for l in j),
          "recovery: the interrupted payment was reversed", j[-4:])
    check(not os.path.exists(run.path("data", "tmp", "reqid")), "recovery: the request id file is gone")
    before = run.read("sim", "fd_before")
    check(run.last_fiscal() == (before or None), "recovery: the receipt was never closed")
    check("ЧЕК АННУЛИРОВАН" in run.tape()[-600:], "recovery: the open receipt was cancelled", run.tape()[-600:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--card", required=True)
    ap.add_argument("--phase", required=True)
    ap.add_argument("--limit", type=float, default=150.0)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    try:
        run = Run(args)
        (phase_main if args.phase == "main" else phase_recover)(run)
        run.term.close()
    except (OSError, EOFError, ValueError) as e:
        check(False, "run ended early: %r" % (e,))
    print("cards %s %s: %d failure(s)" % (args.card, args.phase, len(sd.FAILURES)))
    return 1 if sd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
