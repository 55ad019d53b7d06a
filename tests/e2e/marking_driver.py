#!/usr/bin/env python3
"""End-to-end driver of marked goods: plays the point-of-sale server against a headless simulated
terminal in marking mode (started by marking.sh) and the OISM server the terminal checks codes
with (a thread of this driver, answering "accepted" or "refused" as the scenario needs).

  marking_driver.py --root DIR --port N --oism-port M [--limit SECONDS]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import os
import re
import socket
import sys
import threading
import time

import session_driver as sd  # beside this file (the script's folder leads sys.path)

check, text, has, request = sd.check, sd.text, sd.has, sd.request

CASHIER = '<cmdfields kassir="Иванов И.И." innkassir="123456789012"/>'
# GS1 DataMatrix of shoes: GTIN, serial, then the AI 93 check tail after a group separator
CODE = "0104601234567891215vV4sF\x1d93dGVz"
CODE_XML = "0104601234567891215vV4sF\\u001d93dGVz"


def attr(doc, element, name):
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    m = re.search(r"<%s\b[^>]*\s%s=\"([^\"]*)\"" % (element, name), s)
    return m.group(1) if m else None


class Oism:
    """The OISM server: one request and one answer per connection."""

    def __init__(self, port):
        self.accept = True
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        # Each connection is served on its own thread: the terminal's background OISM worker may
        # hold one open while a marking-code check arrives on another.
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            c.settimeout(5)
            h, body = sd.read_fn_message(c)
            self.requests.append(body)
            answer = bytes([5, 0]) + body[2:6] + bytes([0 if self.accept else 1])
            c.sendall(h[:24] + bytes([len(answer), 0]) + h[26:] + answer)
        except (OSError, EOFError):
            pass
        finally:
            c.close()


class Run:
    def __init__(self, args):
        self.term = sd.Terminal("127.0.0.1", args.port, connect_timeout=120)
        self.oism = Oism(args.oism_port)
        self.rid = 100

    def ask(self, kind, values, wait=40.0, title="ЗАПРОС"):
        """Sends one request; returns every document that came back for it."""
        self.rid += 1
        self.term.send(request(self.rid, "<%s><TEXT>%s</TEXT></%s>" % (kind, title, kind),
                               "<VALUES>%s</VALUES>" % values))
        docs = []
        doc = self.term.read(wait)
        while doc is not None:
            docs.append(doc)
            if text(doc, "STATE") is not None:
                break
            doc = self.term.read(3.0)
        return docs


def order(code_attr, code, name="Ботинки"):
    return ('<order operator_name="Петров П.П." operator_inn="500100732259">'
            '<goods><item id="1" name="%s" price="1990.00" quantity="1" tax="1" unit="шт." %s="%s"/>'
            '<item id="2" name="Шнурки" price="99.00" quantity="1" tax="1"/></goods>'
            '<payments><item type="0" amount="2089.00"/></payments></order>' % (name, code_attr, code))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--oism-port", type=int, required=True)
    ap.add_argument("--limit", type=float, default=200.0)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    try:
        run = Run(args)
        hello = run.term.read(30)
        check(hello is not None and has(hello, "HELLO"), "HELLO on connect", hello)
        docs = run.ask("FORM_SHIFT_OPEN", CASHIER, title="ОТКРЫТИЕ СМЕНЫ")
        check(len(docs) == 1 and text(docs[0], "ERROR") == "0", "shift open answered", docs)

        # the four marking-code requests
        docs = run.ask("FORM_CHECK_KM_LOCAL", '<km markcode="%s"/>' % CODE_XML, title="ПРОВЕРКА КМ")
        ok = check(len(docs) == 1 and text(docs[0], "ERROR") == "0"
                   and (text(docs[0], "result") or "").startswith("ПРОВЕРКА КМ В ФН"), "local check answered", docs)
        if ok:
            check(attr(docs[0], "km", "tagkm") == "1305" and attr(docs[0], "km", "typekm") == "5",
                  "local check: computed tag and tail kind", docs[0])
            check(attr(docs[0], "km", "resultfn") == "15" and attr(docs[0], "km", "reasonfn") == "0",
                  "local check: the FN's result and reason", docs[0])
        docs = run.ask("FORM_CHECK_KM_OISM", '<km markcode="%s" planstatuskm="1" unit="0" quantity="1" '
                                             'lotsize="0"/>' % CODE_XML, title="ПРОВЕРКА КМ")
        ok = check(len(docs) == 1 and text(docs[0], "ERROR") == "0"
                   and (text(docs[0], "result") or "").startswith("ПРОВЕРКА КМ В ОИСМ"), "OISM check answered", docs)
        if ok:
            check(attr(docs[0], "km", "resultoism") == "15", "OISM check: accepted", docs[0])
            check(any(CODE.encode() in r for r in run.oism.requests), "OISM check: the code reached the OISM")
        docs = run.ask("FORM_CHECK_KM_SAVE", "<saveoismfn>1</saveoismfn>", title="СОХРАНЕНИЕ")
        check(len(docs) == 1 and text(docs[0], "ERROR") == "0"
              and text(docs[0], "result") == "СОХРАНЕНИЕ РЕЗУЛЬТАТОВ ПРОВЕРКИ КМ", "save answered", docs)
        docs = run.ask("FORM_CHECK_KM_SAVE", "", title="СОХРАНЕНИЕ")
        check(docs and text(docs[-1], "ERROR") == "25", "save without saveoismfn: ERROR 25", docs)
        docs = run.ask("FORM_CLEAN_KM_FN", "", title="ОЧИСТКА")
        check(len(docs) == 1 and text(docs[0], "ERROR") == "0"
              and text(docs[0], "result") == "ОЧИСТКА РЕЗУЛЬТАТОВ ПРОВЕРКИ КМ", "clean answered", docs)
        docs = run.ask("FORM_CHECK_KM_LOCAL", "", title="ПРОВЕРКА КМ")
        check(docs and text(docs[-1], "ERROR") == "31", "local check without km: ERROR 31", docs)

        # a sale of marked goods accepted by the OISM
        before = len(run.oism.requests)
        docs = run.ask("FORM_ORDER", order("markcode", CODE_XML), title="ПРОДАЖА")
        check(docs and text(docs[-1], "ERROR") == "0"
              and (text(docs[-1], "result") or "").startswith("ЧЕК СОЗДАН"), "marked sale answered", docs)
        check(len(run.oism.requests) > before, "marked sale: the code was checked with the OISM")

        # a code the OISM refuses: ERROR 33, result 207 with the refused item
        run.oism.accept = False
        for code_attr, code in (("markcode", CODE_XML), ("markcodex", CODE.encode().hex().upper())):
            docs = run.ask("FORM_ORDER", order(code_attr, code, "Туфли"), title="ПРОДАЖА")
            ok = check(docs and text(docs[-1], "ERROR") == "33"
                       and (text(docs[-1], "result") or "").startswith("СТАТУС ПРОВЕРКИ КМ В ОИСМ НЕ М+"),
                       "refused code (%s): ERROR 33 with result 207" % code_attr, docs)
            if ok:
                check(attr(docs[-1], "km", "statuskm") == "7" and attr(docs[-1], "km", "tagkm") == "1305"
                      and attr(docs[-1], "km", "name") == "Туфли",
                      "refused code (%s): the item with its status and tag" % code_attr, docs[-1])
        run.term.close()
    except (OSError, EOFError, ValueError) as e:
        check(False, "run ended early: %r" % (e,))
    print("marking: %d failure(s)" % len(sd.FAILURES))
    return 1 if sd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
