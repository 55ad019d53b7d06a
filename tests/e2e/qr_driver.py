#!/usr/bin/env python3
"""End-to-end driver of the online QR payments: starts the tests' fake bank services
(tests/payments/fake_bank.py) and a headless simulated terminal whose settings name them, plays
the point-of-sale server with "PAYMODULE" requests, reads the QR shown on the screen
(sim/image-qr.png, decoded with zbarimg) and compares it with the link the bank issued, types
into the terminal through sim/keys and sim/scanner, and kills the program with SIGKILL while a QR
is shown to check that the next start reverses the order at the bank. "PAYMODULE" with proto
"card" goes to the simulated SBER card program the sandbox installs.

  qr_driver.py --build DIR --src DIR --work DIR --certs DIR [--limit SECONDS]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("session_driver", os.path.join(HERE, "session_driver.py"))
_spec = importlib.util.spec_from_loader("session_driver", _loader)
sd = importlib.util.module_from_spec(_spec)
_loader.exec_module(sd)

check, text, request = sd.check, sd.text, sd.request
CODE = "98765432109876543210987654"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def attrs_of(doc, element):
    """The attributes of the first element `element` of a document, as a dict."""
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else (doc or "")
    m = re.search(r"<%s((?:\s+[\w]+=\"[^\"]*\")*)\s*/?>" % element, s)
    if not m:
        return {}
    return dict(re.findall(r"(\w+)=\"([^\"]*)\"", m.group(1)))


class Fake:
    def __init__(self, provider, work, certs, src, pubkey=None):
        self.dir = os.path.join(work, "fake-" + provider)
        os.makedirs(self.dir, exist_ok=True)
        args = ["timeout", "280", "python3", os.path.join(src, "tests", "payments", "fake_bank.py"), "--provider", provider,
                "--dir", self.dir, "--cert", os.path.join(certs, "server.pem"),
                "--key", os.path.join(certs, "server.key"), "--ca", os.path.join(certs, "ca.pem"),
                "--signkey", os.path.join(certs, "sendy_service.pem")]
        if pubkey:
            args += ["--pubkey", pubkey]
        self.proc = subprocess.Popen(args)
        limit = time.monotonic() + 15
        while not os.path.exists(os.path.join(self.dir, "port")):
            if time.monotonic() > limit or self.proc.poll() is not None:
                raise RuntimeError("fake %s did not start" % provider)
            time.sleep(0.05)
        self.port = int(open(os.path.join(self.dir, "port")).read())
        self.url = "https://127.0.0.1:%d" % self.port

    def control(self, obj):
        with open(os.path.join(self.dir, "control.json"), "w") as f:
            json.dump(obj, f)

    def journal(self):
        try:
            with open(os.path.join(self.dir, "journal.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def received(self):
        try:
            return open(os.path.join(self.dir, "received")).read()
        except OSError:
            return ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Terminal:
    """The simulated terminal (scripts/sim-terminal) in its own process group."""

    def __init__(self, args, root, port):
        self.args, self.root, self.port = args, root, port
        self.proc = None

    def start(self, settings=None):
        env = dict(os.environ, VODUVIR_BUILD=self.args.build)
        if settings:
            env["VODUVIR_SETTINGS"] = settings
        self.log = open(os.path.join(self.args.work, "terminal.log"), "a")
        self.proc = subprocess.Popen([os.path.join(self.args.src, "scripts", "sim-terminal"), "--root", self.root,
                                      "--headless", "--port", str(self.port)], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def program_pid(self):
        """The pid of the voduvir program below the run script, or None."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                stat = open("/proc/%s/stat" % pid).read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == self.proc.pid and name == "voduvir":
                return int(pid)
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def decode_qr(root, since, timeout=20.0):
    """The text of the QR image the screen shows, written after `since`; None when none."""
    path = os.path.join(root, "sim", "image-qr.png")
    limit = time.monotonic() + timeout
    while time.monotonic() < limit:
        try:
            if os.stat(path).st_mtime >= since:
                out = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
                if out.returncode == 0 and out.stdout.strip():
                    return out.stdout.strip()
        except OSError:
            pass
        time.sleep(0.1)
    return None


def issued_link(fake, provider):
    for e in reversed(fake.journal()):
        a = e.get("answer") or {}
        if provider == "sberqr" and "creation" in e["path"]:
            return (a.get("status") or {}).get("order_form_url")
        if provider == "tinkoffqr" and e["path"] == "/GetQr":
            return a.get("Data")
        if provider == "raiffeisenqr" and e["path"] == "/sbp/v1/qr/register":
            return a.get("payload")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--certs", required=True)
    ap.add_argument("--limit", type=float, default=250)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit

    root = os.path.join(args.work, "root")
    data = os.path.join(root, "data", "app", "VODUVIR", "data")
    os.makedirs(data, exist_ok=True)
    os.makedirs(os.path.join(root, "sim"), exist_ok=True)
    for name, dest in (("ca.pem", "fakebank_ca.pem"), ("client.p12", "sber_client.p12")):
        shutil.copy(os.path.join(args.certs, name), os.path.join(data, dest))
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                    os.path.join(data, "sendy_private.pem")], check=True)
    subprocess.run(["openssl", "ec", "-in", os.path.join(data, "sendy_private.pem"), "-pubout", "-out",
                    os.path.join(args.work, "sendy_public.pem")], check=True, capture_output=True)
    with open(os.path.join(root, "sim", "properties"), "w") as f:
        f.write("ro.fac.sn=00001234\nro.fac.pn=SIM-TERM-01\nro.fac.barcode=1\n")
    os.mkfifo(os.path.join(root, "sim", "scanner"))

    fakes = {}
    term = None
    try:
        for p in ("sberqr", "tinkoffqr", "raiffeisenqr"):
            fakes[p] = Fake(p, args.work, args.certs, args.src)
        fakes["sendy"] = Fake("sendy", args.work, args.certs, args.src,
                              pubkey=os.path.join(args.work, "sendy_public.pem"))
        port = free_port()
        settings = os.path.join(args.work, "settings.xml")
        with open(settings, "w") as f:
            f.write("""<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e qr">
<connections>
<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"/>
</connections>
<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>
<sberqr url="%s" id="cid" sec="csec" cc="sber_client.p12" pass="cc-pass" ca="fakebank_ca.pem" period="1" timeout="5"/>
<tinkoffqr url="%s" id="TK" sec="pw" ca="fakebank_ca.pem" period="1" timeout="5"/>
<raiffeisenqr url="%s" id="MA0000000001" sec="rk" ca="fakebank_ca.pem" period="1" timeout="5"/>
<sendy server="%s/pos" uid="1234567890123456" ca="fakebank_ca.pem" timeout="5"/>
</zentrova>
""" % (fakes["sberqr"].url, fakes["tinkoffqr"].url, fakes["raiffeisenqr"].url, fakes["sendy"].url))
        term = Terminal(args, root, port)
        term.start(settings)
        sim = sd.Sim(root)
        conn = sd.Terminal("127.0.0.1", port, connect_timeout=60)
        hello = conn.read(30)
        check(hello is not None and b"HELLO" in hello, "HELLO from the terminal")
        rid = [100]

        def paymodule(attrs, wait=60):
            rid[0] += 1
            conn.send(request(rid[0], "<PAYMODULE %s/>" % attrs))
            return conn.read(wait)

        # A sale per QR provider, paid after a few polls, and its reversal.
        for p in ("sberqr", "tinkoffqr", "raiffeisenqr"):
            fakes[p].control({"paid_after": 2})
            since = time.time()
            rid[0] += 1
            conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="%s" ordernum="E2E-%s" orderinfo="Чай" total="1.40"/>'
                              % (p, rid[0])))
            shown = decode_qr(root, since)
            doc = conn.read(60)
            check(text(doc, "ERROR") == "0", "%s: PAY paid" % p, doc)
            v = attrs_of(doc, "VALUES")
            check(v.get("summ") == "1.40" and v.get("cardnum") == p and v.get("paydata"),
                  "%s: the answer carries amount, provider and payment data" % p, v)
            link = issued_link(fakes[p], p)
            check(shown is not None and shown == link, "%s: the QR on the screen is the bank's link" % p,
                  "%r vs %r" % (shown, link))
            if p == "sberqr":
                check(v.get("rrn") == "123456789012" and v.get("payauth") == "A1B2C3", "sberqr: RRN and code", v)
            doc = paymodule('type="REVERSE" proto="%s" total="1.40" paydata="%s" rrn="%s"'
                            % (p, v.get("paydata", ""), v.get("rrn", "")))
            check(text(doc, "ERROR") == "0", "%s: REVERSE done" % p, doc)
            paths = [e["path"] for e in fakes[p].journal()]
            settled = {"sberqr": "/order/v1/cancel", "tinkoffqr": "/Cancel", "raiffeisenqr": "/sbp/v1/refund"}[p]
            check(settled in paths, "%s: the bank got the refund" % p, paths[-4:])

        doc = paymodule('type="RESPLAST"')
        check(text(doc, "STATE") == "0" and b"raiffeisenqr" in (doc or b""), "RESPLAST gives the last answer", doc)

        titles = {"sberqr": "ПлатиQR", "tinkoffqr": "Tinkoff EACQ", "raiffeisenqr": "Raiffeisen QR"}

        def confirm(needle, what):
            """Waits for a box holding needle, answers it with Enter and waits for it to go."""
            shown = check(sim.wait_screen(needle, 30), what, sim.screen())
            if shown:
                time.sleep(0.2)
                sim.keys("13")
                limit = time.monotonic() + 20
                while needle in sim.screen() and time.monotonic() < limit:
                    time.sleep(0.05)
            return shown

        for p in ("sberqr", "tinkoffqr", "raiffeisenqr"):
            # Refused by the bank: the box is confirmed, the server hears of it.
            fakes[p].control({"paid_after": 1, "outcome": "refused"})
            rid[0] += 1
            conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="%s" total="2.00"/>' % p))
            confirm("ОПЛАТА %s НЕ ПРИНЯТА" % titles[p], "%s: refused is shown" % p)
            doc = conn.read(30)
            check(text(doc, "ERROR") == "9", "%s: refused sale answered as not paid" % p, doc)

            # Abandoned by the user: Esc, confirmed; the order is reversed at the bank.
            fakes[p].control({"paid_after": 100000})
            since = time.time()
            rid[0] += 1
            conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="%s" total="3.00"/>' % p))
            check(decode_qr(root, since) is not None, "%s: QR shown for the abandoned sale" % p)
            sim.keys("27")
            confirm("ПОДТВЕРДИТЕ ОТМЕНУ ОПЛАТЫ ЧЕРЕЗ %s?" % titles[p], "%s: cancel asked" % p)
            doc = conn.read(30)
            check(text(doc, "ERROR") == "9", "%s: abandoned sale answered as cancelled" % p, doc)
            last = fakes[p].journal()[-1]
            undone = {"sberqr": "revocation", "tinkoffqr": "/Cancel", "raiffeisenqr": "/sbp/v2/qrs/"}[p]
            check(undone in last["path"] and (p != "raiffeisenqr" or last["method"] == "DELETE"),
                  "%s: the abandoned order is undone at the bank" % p, last["path"])

            # The bank unreachable: the network error is shown and the sale fails.
            fakes[p].control({"http_error": 503})
            rid[0] += 1
            conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="%s" total="1.00"/>' % p))
            confirm("ОШИБКА СЕТИ", "%s: network error shown" % p)
            doc = conn.read(30)
            check(text(doc, "ERROR") == "9", "%s: unreachable bank fails the sale" % p, doc)
            fakes[p].control({})

        # Sendy refuses a payment: the invoice is asked for and found cancelled.
        fakes["sendy"].control({"outcome": "refused"})
        rid[0] += 1
        conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="sendy" total="9.00"/>'))
        if check(sim.wait_screen("ОПЛАТА SENDY", 30), "sendy: scan dialog shown for the refused sale"):
            fd = os.open(os.path.join(root, "sim", "scanner"), os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, (CODE + "\n").encode())
            os.close(fd)
        confirm("ОПЛАТА НЕ УДАЛАСЬ", "sendy: refused is shown")
        doc = conn.read(30)
        check(text(doc, "ERROR") == "9", "sendy: refused sale answered as not paid", doc)
        fakes["sendy"].control({})

        # Sendy: the customer's code is scanned.
        rid[0] += 1
        conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="sendy" total="150.00"/>'))
        check(sim.wait_screen("ОПЛАТА SENDY", 30), "sendy: scan dialog shown")
        fd = os.open(os.path.join(root, "sim", "scanner"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, (CODE + "\n").encode())
        os.close(fd)
        doc = conn.read(60)
        check(text(doc, "ERROR") == "0", "sendy: PAY paid", doc)
        v = attrs_of(doc, "VALUES")
        check(v.get("paydata", "").startswith("SENDY_" + CODE + "_"), "sendy: payment data", v)
        offline = [e for e in fakes["sendy"].journal() if (e.get("body") or {}).get("Request") == "pos/payment/offline"]
        check(offline and offline[-1]["body"]["Amount"] == 15000 and offline[-1]["checks"]["signature"],
              "sendy: the signed payment of 15000 kopecks")

        # "PAYMODULE" with proto "card": the simulated SBER card program of the sandbox pays,
        # refunds, reconciles and declines.
        def card_journal():
            try:
                return [l for l in open(os.path.join(root, "sim", "sber.journal"), encoding="utf-8",
                                        errors="replace").read().splitlines() if l]
            except OSError:
                return []

        def card_script(lines):
            with open(os.path.join(root, "sim", "sber"), "wb") as f:
                f.write(lines.encode("cp1251"))

        card_script("card 2202201234567890\nslip bitmap\n")
        doc = paymodule('type="PAY" proto="card" ordernum="C-1" total="15.00" cardnum="1"', 90)
        check(text(doc, "ERROR") == "0", "card: PAY approved", doc)
        v = attrs_of(doc, "VALUES")
        j = card_journal()
        check(v.get("proto") == "card" and v.get("paydata") and v.get("cardnum") == "1",
              "card: the answer carries the module's reference and the request's card number", v)
        check(j and j[-1].startswith("sale 1500 ") and "status=approved" in j[-1], "card: the program's journal", j[-1:])
        doc = paymodule('type="RESPLAST"')
        check(text(doc, "STATE") == "0" and v.get("paydata", "?") in (doc or b"").decode("utf-8", "replace"),
              "card: RESPLAST gives the card answer", doc)
        doc = paymodule('type="REVERSE" proto="card" total="15.00" paydata="%s" rrn="%s"'
                        % (v.get("paydata", ""), v.get("rrn", "")), 90)
        check(text(doc, "ERROR") == "0", "card: REVERSE approved", doc)
        j = card_journal()
        check(j and j[-1].startswith("refund 1500 ") and "status=approved" in j[-1], "card: refund journal", j[-1:])
        doc = paymodule('type="TOTAL" proto="card"', 90)
        check(text(doc, "ERROR") == "0" and attrs_of(doc, "VALUES") == {"proto": "card"},
              "card: TOTAL reconciles and answers only the proto", doc)
        card_script("result decline 51 НЕДОСТАТОЧНО СРЕДСТВ\n")
        rid[0] += 1
        conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="card" total="2.00"/>'))
        if check(sim.wait_screen("ОТКЛОНЕНО", 30), "card: the refusal is shown", sim.screen()):
            time.sleep(0.3)
            sim.keys("13")
        doc = conn.read(60)
        check(text(doc, "ERROR") == "4", "card: a declined payment is answered ERROR 4", doc)
        card_script("card 2202201234567890\n")

        # Power loss while the QR is shown: the order-id file makes the next start revoke the
        # order, and the file goes only after the bank confirmed.
        order_file = os.path.join(data, "sberqr_order_id")
        fakes["sberqr"].control({"paid_after": 100000})
        since = time.time()
        rid[0] += 1
        conn.send(request(rid[0], '<PAYMODULE type="PAY" proto="sberqr" total="4.00"/>'))
        check(decode_qr(root, since) is not None, "power loss: QR shown")
        record = open(order_file, "rb").read() if os.path.exists(order_file) else b""
        created = [e for e in fakes["sberqr"].journal() if "creation" in e["path"]][-1]
        order_id = created["answer"]["status"]["order_id"]
        check(record.rstrip(b"\0").decode() == order_id and len(record) == 37,
              "power loss: the order-id file holds the order", record)
        check(os.stat(order_file).st_mode & 0o777 == 0o600, "power loss: the file is owner-only")
        pid = term.program_pid()
        check(pid is not None, "power loss: program found")
        if pid:
            os.kill(pid, signal.SIGKILL)
        term.proc.wait(20)
        conn.close()
        fakes["sberqr"].control({"paid_after": 100000, "stall": 3, "fail_paths": ["revocation"]})
        before = len([line for line in fakes["sberqr"].received().splitlines() if "revocation" in line])
        term.start()
        limit = time.monotonic() + 60
        seen_during = None
        while time.monotonic() < limit:
            rev = [line for line in fakes["sberqr"].received().splitlines() if "revocation" in line]
            if len(rev) > before:
                seen_during = os.path.exists(order_file)
                break
            time.sleep(0.05)
        check(seen_during is True, "power loss: the file is still there while the bank works on it")
        limit = time.monotonic() + 30
        revoked = None
        while time.monotonic() < limit and revoked is None:
            for e in fakes["sberqr"].journal():
                if "revocation" in e["path"] and (e.get("body") or {}).get("order_id") == order_id:
                    revoked = e
            time.sleep(0.1)
        check(revoked is not None and revoked["answer"]["status"]["order_state"] == "REVOKED",
              "power loss: the order was revoked at the next start")
        limit = time.monotonic() + 20
        while time.monotonic() < limit and os.path.exists(order_file):
            time.sleep(0.1)
        check(not os.path.exists(order_file), "power loss: the file is removed after the bank confirmed")
        conn = sd.Terminal("127.0.0.1", port, connect_timeout=60)
        hello = conn.read(30)
        check(hello is not None and b"HELLO" in hello, "the restarted terminal serves again")
        conn.close()
    finally:
        if term:
            term.stop()
        for f in fakes.values():
            f.stop()
    if sd.FAILURES:
        print("FAILED: %s" % ", ".join(sd.FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
