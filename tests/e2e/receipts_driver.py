#!/usr/bin/env python3
"""End-to-end driver of receipts: plays the point-of-sale server against a headless simulated
terminal with its fiscal-core emulator (started by receipts.sh) and checks every answer against
the emulator's paper tape and the saved order file.

  receipts_driver.py --root DIR --port N [--limit SECONDS]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import os
import re
import sys
import time

import session_driver as sd  # beside this file (the script's folder leads sys.path)

check, text, has, request, Sim = sd.check, sd.text, sd.has, sd.request, sd.Sim

CASHIER = '<cmdfields kassir="Иванов И.И." innkassir="123456789012"/>'


def attr(doc, element, name):
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    m = re.search(r"<%s\b[^>]*\s%s=\"([^\"]*)\"" % (element, name), s)
    return m.group(1) if m else None


class Run:
    def __init__(self, args):
        self.root = args.root
        self.sim = Sim(args.root)
        self.term = sd.Terminal("127.0.0.1", args.port, connect_timeout=120)
        self.rid = 100

    def tape(self):
        try:
            with open(os.path.join(self.root, "sim", "tape.txt"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def order_file(self):
        try:
            with open(os.path.join(self.root, "data", "app", "VODUVIR", "data", "cheque_log.xml"),
                      encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def ask(self, kind, values, wait=30.0, title="ЗАПРОС"):
        """Sends one request; returns every document that came back for it."""
        self.rid += 1
        self.term.send(request(self.rid, "<%s><TEXT>%s</TEXT></%s>" % (kind, title, kind),
                               "<VALUES>%s</VALUES>" % values))
        docs = []
        doc = self.term.read(wait)
        while doc is not None:
            docs.append(doc)
            if text(doc, "ERROR") is not None and text(doc, "ERROR") != "0" and text(doc, "STATE") is None:
                # a notice or an error answer: a failed order sends a second one
                doc = self.term.read(3.0)
                continue
            if text(doc, "STATE") is not None:
                break
            doc = self.term.read(3.0)
        return docs

    def last_fiscal(self):
        t = self.tape()
        fd = re.findall(r"ФД\s+(\d+)", t)
        fp = re.findall(r"ФП\s+(\d+)", t)
        return (fd[-1] if fd else None, fp[-1] if fp else None)


def sale_values():
    return ('<order operator_name="Петров П.П." operator_inn="500100732259" phone="+79990001122">'
            '<goods comment="СПАСИБО ЗА ПОКУПКУ">'
            '<item id="1" name="Хлеб ржаной" price="45.50" quantity="2" tax="1" unit="шт."/>'
            '<item id="2" name="Сыр" price="612.30" quantity="0.350" tax="2" unit="кг" comment="весовой товар"/>'
            '<item id="3" name="Вода" price="39.90" quantity="3" tax="1"/>'
            '</goods>'
            '<payments><item type="-1" amount="10.00" name="Бонусы"/>'
            '<item type="0" amount="1000" name="Наличные"/></payments>'
            '</order>')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--limit", type=float, default=200.0)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    try:
        run = Run(args)
        hello = run.term.read(30)
        check(hello is not None and has(hello, "HELLO"), "HELLO on connect", hello)

        # an order before the shift is open
        docs = run.ask("FORM_ORDER", sale_values())
        check(docs and text(docs[-1], "ERROR") == "13", "order without an open shift: ERROR 13", docs)

        docs = run.ask("FORM_SHIFT_OPEN", CASHIER, title="ОТКРЫТИЕ СМЕНЫ")
        check(len(docs) == 1 and text(docs[0], "ERROR") == "0" and text(docs[0], "result") == "СМЕНА ОТКРЫТА",
              "shift open answered", docs)

        # a sale: quantities, units, taxes, comments, a bonus spread over the items, cash
        docs = run.ask("FORM_ORDER", sale_values(), title="ПРОДАЖА")
        ok = check(len(docs) == 1 and text(docs[0], "ERROR") == "0" and (text(docs[0], "result") or "").startswith("ЧЕК СОЗДАН<cheque "),
                   "sale answered", docs)
        if ok:
            a = docs[0]
            fd, fp = run.last_fiscal()
            check(attr(a, "cheque", "fd") == fd and fd is not None, "sale: fd is the FN's document", (fd, a))
            check(attr(a, "cheque", "fp") == fp and fp is not None, "sale: fp is the FN's fiscal sign", (fp, a))
            check(attr(a, "cheque", "total") == "425.01", "sale: cheque total", a)
            check(attr(a, "cheque", "type") == "sale" and attr(a, "cheque", "shift") == "1",
                  "sale: type and shift", a)
            check(attr(a, "cheque", "operator_name") == "Петров П.П." and attr(a, "cheque", "fn"),
                  "sale: operator and FN serial", a)
            t = run.tape()
            check("Хлеб ржаной" in t and "весовой товар" in t and "СПАСИБО ЗА ПОКУПКУ" in t,
                  "sale: items and comments on the tape")
            check("=415.01" in t, "sale: the FN's total is the goods less the bonus", t[-1500:])
            check("Бонусы" in t and "10.00" in t, "sale: the bonus line is printed")
            f = run.order_file()
            check('state="paid"' in f and 'amount="1000.00"' in f and 'summa="415.01"' in f,
                  "sale: the order file holds the cash tender and what it paid", f[-800:])
            check(re.search(r'name="Бонусы"[^>]*summa="10.00"', f) is not None, "sale: bonus payment item", f)

        # a sale whose tenders do not cover it: the payment dialog, left with Esc, cancels it
        before = run.last_fiscal()
        rid = run.rid + 1
        run.rid = rid
        run.term.send(request(rid, "<FORM_ORDER><TEXT>ПРОДАЖА</TEXT></FORM_ORDER>",
                              '<VALUES><order><goods><item name="Кофе" price="250" quantity="1"/></goods>'
                              '<payments><item type="0" amount="100"/></payments></order></VALUES>'))
        shown = run.sim.wait_screen("РАСЧЁТ", 30)
        check(shown, "uncovered sale: the payment dialog is shown", run.sim.screen())
        if shown:
            check("ОСТАТОК" in run.sim.screen() and "150.00" in run.sim.screen(),
                  "uncovered sale: the dialog shows the rest", run.sim.screen())
            run.sim.keys("27")
        docs = []
        doc = run.term.read(30)
        while doc is not None:
            docs.append(doc)
            doc = run.term.read(2.0)
        check(docs and text(docs[-1], "ERROR") == "15", "uncovered sale left: ERROR 15", docs)
        check(run.last_fiscal() == before, "uncovered sale: no fiscal document")
        check("ЧЕК АННУЛИРОВАН" in run.tape(), "uncovered sale: cancelled on the tape")

        # a return of part of the sale
        docs = run.ask("FORM_ORDER", '<order type="reverse"><goods><item name="Вода" price="39.90" quantity="1"/>'
                                     '</goods><payments><item type="0" amount="39.90" summa="39.90"/></payments>'
                                     '</order>', title="ВОЗВРАТ")
        ok = check(len(docs) == 1 and text(docs[0], "ERROR") == "0", "return answered", docs)
        if ok:
            fd, fp = run.last_fiscal()
            check(attr(docs[0], "cheque", "type") == "reverse" and attr(docs[0], "cheque", "fd") == fd,
                  "return: type and fd", docs[0])
            check('state="reversed"' in run.order_file(), "return: the order file is reversed")

        # a price that does not fit the item command: refused before the receipt opens, the
        # notice naming the item, then the answer
        docs = run.ask("FORM_ORDER", '<order><goods><item name="Дорого" price="12345678.90" quantity="1"/></goods>'
                                     '<payments><item type="0" amount="99999999"/></payments></order>')
        check(len(docs) >= 2 and text(docs[0], "ERROR") == "15" and "Дорого" in (text(docs[0], "MSG") or "")
              and text(docs[-1], "ERROR") == "15", "refused item: notice naming it, then the answer", docs)

        # the money report and the shift close
        docs = run.ask("FORM_EL_REPORT", "", title="ОТЧЕТ")
        ok = check(len(docs) == 1 and text(docs[0], "ERROR") == "0", "cash report answered", docs)
        if ok:
            check(attr(docs[0], "result", "CashComming") == "415.01", "cash report: cash of sales", docs[0])
            check(attr(docs[0], "result", "CashRefundReceipt") == "39.90", "cash report: cash of returns", docs[0])
        docs = run.ask("FORM_SHIFT_CLOSE", CASHIER.replace("/>", ' isprint="1"/>'), title="ЗАКРЫТИЕ СМЕНЫ")
        ok = check(len(docs) == 1 and text(docs[0], "ERROR") == "0" and text(docs[0], "result") == "СМЕНА ЗАКРЫТА",
                   "shift close answered", docs)
        if ok:
            check(attr(docs[0], "result", "CntChecksShift") == "2", "shift close: receipts of the shift", docs[0])
            # the uncovered sale; the refused item never opened a receipt
            check(attr(docs[0], "result", "CntCancelChecksShift") == "1", "shift close: cancelled receipts", docs[0])
        docs = run.ask("FORM_ORDER", sale_values())
        check(docs and text(docs[-1], "ERROR") == "13", "order after the close: ERROR 13", docs)
        run.term.close()
    except (OSError, EOFError, ValueError) as e:
        check(False, "run ended early: %r" % (e,))
    print("receipts: %d failure(s)" % len(sd.FAILURES))
    return 1 if sd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
