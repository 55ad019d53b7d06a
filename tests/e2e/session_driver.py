#!/usr/bin/env python3
"""End-to-end driver of the thin-client session: plays the point-of-sale server against a
headless simulated terminal (started by session.sh), types into its forms through sim/keys,
watches sim/screen.txt and checks every answer.

  session_driver.py --root DIR --port N --mode plain|http|tls|client [--ca FILE]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import re
import socket
import ssl
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
_loader = importlib.machinery.SourceFileLoader("pos_client", os.path.join(SRC, "scripts", "pos-client"))
_spec = importlib.util.spec_from_loader("pos_client", _loader)
pos_client = importlib.util.module_from_spec(_spec)
_loader.exec_module(pos_client)
Terminal = pos_client.Terminal

FAILURES = []
DEADLINE = [0.0]


def check(cond, what, detail=""):
    if cond:
        print("ok   %s" % what)
    else:
        print("FAIL %s %s" % (what, detail))
        FAILURES.append(what)
    return cond


def text(doc, name):
    """The text of the first element `name` of a document (bytes -> str), or None."""
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    m = re.search(r"<%s(?:\s[^>]*)?>(.*?)</%s>" % (name, name), s, re.S)
    return m.group(1) if m else None


def has(doc, name):
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    return re.search(r"<%s[\s/>]" % name, s) is not None


def request(rid, body, values="<VALUES/>", td="1200 191226"):
    return ('<?xml version="1.0" encoding="UTF-8"?><REQUEST><ID>%s</ID><TD>%s</TD>%s%s</REQUEST>'
            % (rid, td, body, values))


class Sim:
    """The sandbox surfaces of the terminal: screen and keys."""

    def __init__(self, root):
        self.root = root

    def screen(self):
        try:
            with open(os.path.join(self.root, "sim", "screen.txt"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_screen(self, needle, timeout=20.0):
        limit = min(time.monotonic() + timeout, DEADLINE[0])
        while time.monotonic() < limit:
            if needle in self.screen():
                return True
            time.sleep(0.05)
        return False

    def keys(self, *lines):
        path = os.path.join(self.root, "sim", "keys")
        limit = time.monotonic() + 10.0
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if time.monotonic() > limit:
                    raise
                time.sleep(0.05)
        try:
            for line in lines:
                os.write(fd, (line + "\n").encode("utf-8"))
        finally:
            os.close(fd)


def connect(args, timeout=60.0):
    return Terminal("127.0.0.1", args.port, http=(args.mode == "http"),
                    tls=(args.mode == "tls"), ca=args.ca, connect_timeout=timeout)


def read_fn_message(c):
    """One FN-server message from a connection: the 30-byte session header and the body whose
    length (low byte first) stands in its bytes 24-25; EOFError when the peer closes first."""
    def exactly(n):
        b = b""
        while len(b) < n:
            part = c.recv(n - len(b))
            if not part:
                raise EOFError
            b += part
        return b
    header = exactly(30)
    return header, exactly(header[24] | header[25] << 8)


def read_answer(term, timeout=15.0):
    """The next "RESPONSE" (skipping nothing else: any other document fails the caller)."""
    return term.read(min(timeout, max(0.1, DEADLINE[0] - time.monotonic())))


def scenario_bad_requests(term, label):
    # A good request first, so that a later unparsable one could wrongly carry its id.
    docs = term.exchange(request(7, "<FORM_GET_PARAM/>"), wait=15)
    check(len(docs) == 1 and has(docs[0], "HELLO"), label + ": FORM_GET_PARAM answers HELLO", docs)
    cases = [
        ("not XML", b"this is <not xml", "ЗАПРОС НЕ РАСПОЗНАН КАК XML ДОКУМЕНТ", "0"),
        ("no REQUEST", b'<?xml version="1.0"?><ANSWER><ID>5</ID></ANSWER>',
         "НЕ НАЙДЕН В ЗАПРОСЕ ТЭГ 'REQUEST'", "0"),
        ("ID 0", request(0, "<FORM/>").encode(), "НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ", "0"),
        ("no ID", request("", "<FORM/>").encode(), "НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ", "0"),
        ("empty TD", request(11, "<FORM/>", td="").encode(), "НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ",
         "11"),
        ("no kind", request(12, "").encode(), "НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ", "12"),
        ("no VALUES", request(13, "<FORM/>", values="").encode(),
         "НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ", "13"),
    ]
    for name, req, msg, rid in cases:
        docs = term.exchange(req, wait=15)
        ok = len(docs) == 1 and text(docs[0], "ERROR") == "2" and text(docs[0], "MSG") == msg \
            and text(docs[0], "ID") == rid
        check(ok, "%s: %s -> ERROR 2 with ID %s" % (label, name, rid), docs)
    # Readers that this terminal does not have: their error codes, at once.
    for kind, code, msg in [
            ("FORM_BARCODE", "6", "НЕ ПОДДЕРЖИВАЕТСЯ СКАНЕР ШТРИХКОДА"),
            ("FORM_MIFARE", "7", "ОШИБКА ИНИЦИАЛИЗАЦИИ БЕЗКОНТАКТНОГО СЧИТЫВАТЕЛЯ"),
            ("FORM_MSR", "8", "ОШИБКА ИНИЦИАЛИЗАЦИИ CЧИТЫВАТЕЛЯ МАГН.КАРТ")]:
        docs = term.exchange(request(20, "<%s><TEXT>X</TEXT></%s>" % (kind, kind)), wait=15)
        ok = len(docs) == 1 and text(docs[0], "ERROR") == code and text(docs[0], "MSG") == msg
        check(ok, "%s: %s -> ERROR %s" % (label, kind, code), docs)


FORM = ('<FORM><TEXT>ВВЕДИТЕ ИМЯ</TEXT><INPUT name="name" frame="0,60,240,30" length="30"/>'
        '</FORM>')


def scenario_forms(term, sim, label):
    # A form with Cyrillic: shown converted, typed into, read back as UTF-8 byte-exact.
    term.send(request(30, FORM, "<VALUES><name><TEXT>Ёж</TEXT></name></VALUES>"))
    if check(sim.wait_screen("ВВЕДИТЕ ИМЯ"), label + ": form title on the screen", sim.screen()):
        sim.keys("text  и Щука", "13")
    doc = read_answer(term)
    ok = doc is not None and text(doc, "ERROR") == "0" and text(doc, "ID") == "30"
    check(ok, label + ": form answered with ERROR 0", doc)
    if doc is not None:
        check(text(doc, "STATE") == "1", label + ": STATE 1 after Enter", doc)
        check("Ёж и Щука" in (doc.decode("utf-8", "replace")), label + ": typed Cyrillic read back",
              doc)
        check(re.fullmatch(r"\d{4} \d{6}", text(doc, "TD") or "") is not None,
              label + ": TD is hhmm DDMMYY", doc)
        check(text(doc, "BT") is not None, label + ": BT present", doc)

    # Esc cancels the form: STATE -1.
    term.send(request(31, FORM))
    if sim.wait_screen("ВВЕДИТЕ ИМЯ"):
        sim.keys("27")
    doc = read_answer(term)
    check(doc is not None and text(doc, "STATE") == "-1", label + ": Esc gives STATE -1", doc)

    # A menu: the second item chosen.
    menu = ('<MENU><TEXT>ОПЛАТА</TEXT><ITEM value="11"><TEXT>НАЛИЧНЫЕ</TEXT></ITEM>'
            '<ITEM value="22"><TEXT>КАРТА</TEXT></ITEM></MENU>')
    term.send(request(32, menu))
    if check(sim.wait_screen("КАРТА"), label + ": menu on the screen", sim.screen()):
        sim.keys("2", "13")
    doc = read_answer(term)
    ok = doc is not None and text(doc, "ERROR") == "0" and text(doc, "VALUE") == "22" \
        and text(doc, "SELECTED") == "1"
    check(ok, label + ": menu answers the chosen item", doc)

    # A new request while a form is up: the form's request gets ERROR 1, the new one is handled.
    term.send(request(33, FORM))
    sim.wait_screen("ВВЕДИТЕ ИМЯ")
    term.send(request(34, "<FORM_GET_PARAM/>"))
    first = read_answer(term)
    second = read_answer(term)
    check(first is not None and text(first, "ID") == "33" and text(first, "ERROR") == "1"
          and text(first, "MSG") == "ПОЛУЧЕН НОВЫЙ ЗАПРОС", label + ": old request gets ERROR 1",
          first)
    check(second is not None and has(second, "HELLO"), label + ": new request handled", second)


def scenario_back_menu(term, sim, label):
    term.send(request(40, FORM))
    sim.wait_screen("ВВЕДИТЕ ИМЯ")
    sim.keys("state 0x222", "state 0x0")
    doc = read_answer(term)
    check(doc is not None and text(doc, "ERROR") == "5"
          and text(doc, "MSG") == "РАБОТАЕТ ФОНОВОЕ МЕНЮ НАСТРОЕК", label + ": back-menu keys -> ERROR 5",
          doc)
    # The service menu opens in place of the session; leaving it restarts the services.
    check(sim.wait_screen("СЕРВИСНОЕ МЕНЮ"), label + ": service menu shown", sim.screen())
    sim.keys("27")
    check(sim.wait_screen("ПЕРЕЗАПУСКАЮТСЯ СЕРВИСЫ"), label + ": services restarted", sim.screen())


def scenario_clients(args, sim, label):
    """A second client replacing the first during a form, and a client that goes mid-request."""
    first = connect(args)
    if args.mode != "http":
        first.read(10)
    first.send(request(50, FORM))
    sim.wait_screen("ВВЕДИТЕ ИМЯ")
    second = connect(args)
    if args.mode != "http":
        hello = second.read(10)
        check(hello is not None and has(hello, "HELLO"), label + ": second client greeted", hello)
    try:
        leftover = first.read(3)
        gone = leftover is None
    except EOFError:
        gone = True
    check(gone, label + ": first client gets no answer")
    docs = second.exchange(request(51, "<FORM_GET_PARAM/>"), wait=15)
    check(len(docs) == 1 and has(docs[0], "HELLO"), label + ": second client served", docs)
    first.close()

    # A client that disconnects halfway through a request: the terminal serves the next one.
    second.send_raw(request(52, FORM).encode()[:40])
    second.close()
    time.sleep(0.5)
    third = connect(args)
    if args.mode != "http":
        third.read(10)
    docs = third.exchange(request(53, "<FORM_GET_PARAM/>"), wait=15)
    check(len(docs) == 1 and has(docs[0], "HELLO"), label + ": next client served after a cut", docs)
    return third


def scenario_overlong(term, label):
    if term.http:
        return
    junk = b"<" + b"A" * 9000 + request(60, "<FORM_GET_PARAM/>").encode()
    docs = term.exchange(junk, wait=15)
    check(len(docs) == 1 and text(docs[0], "ERROR") == "2" and text(docs[0], "ID") == "0",
          label + ": over-long request refused whole", docs)


def service_log_has(root, text):
    """True when the terminal's service log holds the text (True too when there is no log)."""
    path = os.path.join(root, "data", "qf", "qfserver.log")
    try:
        with open(path, "rb") as f:
            return text.encode("ascii") in f.read()
    except OSError:
        return True


def count_in_log(root, text):
    path = os.path.join(root, "data", "qf", "qfserver.log")
    try:
        with open(path, "rb") as f:
            return f.read().count(text.encode("ascii"))
    except OSError:
        return 0


def scenario_link_loss(args, sim, label):
    """The cable is pulled for longer than the session time-out: the session ends, the link is
    taken down and brought up again, and the terminal serves the next client."""
    carrier = os.path.join(args.root, "sys", "class", "net", "eth1", "carrier")
    resets = count_in_log(args.root, "Conn_reset")
    with open(carrier, "w") as f:
        f.write("0\n")
    check(sim.wait_screen("ПОТЕРЯНО СОЕДИНЕНИЕ С СЕТЬЮ"), label + ": link loss shown", sim.screen())
    limit = time.monotonic() + 20
    while count_in_log(args.root, "Conn_reset") == resets and time.monotonic() < limit:
        time.sleep(0.2)
    check(count_in_log(args.root, "Conn_reset") > resets or not service_log_has(args.root, "Conn_"),
          label + ": session ended and the link was taken down")
    with open(carrier, "w") as f:
        f.write("1\n")
    term = connect(args, timeout=30)
    if args.mode != "http":
        hello = term.read(15)
        check(hello is not None and has(hello, "HELLO"), label + ": greeted after the link came back",
              hello)
    docs = term.exchange(request(70, "<FORM_GET_PARAM/>"), wait=15)
    check(len(docs) == 1 and has(docs[0], "HELLO"), label + ": served after the link came back", docs)
    term.close()


def run_server_mode(args):
    sim = Sim(args.root)
    label = args.mode
    term = connect(args, timeout=120)
    if args.mode != "http":
        hello = term.read(30)
        check(hello is not None and has(hello, "HELLO") and text(hello, "PROG") == "ZENTROVA",
              label + ": HELLO on connect", hello)
    scenario_bad_requests(term, label)
    scenario_overlong(term, label)
    scenario_forms(term, sim, label)
    term.close()
    term = scenario_clients(args, sim, label)
    scenario_back_menu(term, sim, label)
    term.close()
    if args.mode == "plain":
        scenario_link_loss(args, sim, label)


def run_client_mode(args):
    """The terminal connects out to us: we listen on the port of its settings."""
    sim = Sim(args.root)
    label = "client"
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(1)
    srv.settimeout(120)
    conn, _ = srv.accept()
    term = Terminal.__new__(Terminal)
    term.http = False
    term.buf = b""
    term.sock = conn
    hello = term.read(30)
    check(hello is not None and has(hello, "HELLO"), label + ": terminal connected and greeted",
          hello)
    scenario_bad_requests(term, label)
    scenario_forms(term, sim, label)
    term.close()
    # The server went: the terminal connects again by itself.
    srv.settimeout(60)
    try:
        conn, _ = srv.accept()
        term.sock = conn
        term.buf = b""
        hello = term.read(30)
        check(hello is not None and has(hello, "HELLO"), label + ": terminal reconnected", hello)
    except socket.timeout:
        check(False, label + ": terminal reconnected")
    term.close()
    srv.close()

    # The server stays away longer than the time-out: the terminal asks; cancel chooses another
    # connection (the session ends, the link is taken down and brought up again).
    resets = count_in_log(args.root, "Conn_reset")
    if check(sim.wait_screen("ПОТЕРЯНО СОЕДИНЕНИЕ С СЕРВЕРОМ", 30), label + ": server loss asked",
             sim.screen()):
        sim.keys("27")
    limit = time.monotonic() + 20
    while count_in_log(args.root, "Conn_reset") == resets and time.monotonic() < limit:
        time.sleep(0.2)
    check(count_in_log(args.root, "Conn_reset") > resets or not service_log_has(args.root, "Conn_"),
          label + ": cancel ended the session and took the link down")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(1)
    srv.settimeout(60)
    try:
        conn, _ = srv.accept()
        term.sock = conn
        term.buf = b""
        hello = term.read(30)
        check(hello is not None and has(hello, "HELLO"), label + ": connected again afterwards",
              hello)
        docs = term.exchange(request(71, "<FORM_GET_PARAM/>"), wait=15)
        check(len(docs) == 1 and has(docs[0], "HELLO"), label + ": served afterwards", docs)
    except socket.timeout:
        check(False, label + ": connected again afterwards")
    term.close()
    srv.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--mode", choices=["plain", "http", "tls", "client"], required=True)
    ap.add_argument("--ca")
    ap.add_argument("--limit", type=float, default=200.0)
    args = ap.parse_args()
    DEADLINE[0] = time.monotonic() + args.limit
    try:
        if args.mode == "client":
            run_client_mode(args)
        else:
            run_server_mode(args)
    except (OSError, EOFError, ssl.SSLError, ValueError) as e:
        check(False, "%s: run ended early: %r" % (args.mode, e))
    print("%s: %d failure(s)" % (args.mode, len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
