#!/usr/bin/env python3
"""End-to-end driver of the OFD road: plays the point-of-sale server against a headless simulated
terminal (started by ofd.sh) and an OFD server that reads what the FN sends with its own decoder
of the public FN-OFD exchange format and fiscal data format, and answers with the operator's
acknowledgement.

  ofd_driver.py --root DIR --port N --ofd-port N --work DIR [--limit SECONDS]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import session_driver as sd  # beside this file (the script's folder leads sys.path)

check, text, has, request = sd.check, sd.text, sd.has, sd.request

CASHIER = '<cmdfields kassir="Иванов И.И." innkassir="123456789012"/>'

# ---- the public format, as an OFD reads it ------------------------------------------------------

STLV, BYTE, U32, VLN, FVLN, STRING, BYTES = "stlv", "byte", "u32", "vln", "fvln", "string", "bytes"
TYPES = {
    1: STLV, 2: STLV, 3: STLV, 5: STLV, 7: STLV, 1059: STLV, 1068: STLV,
    1012: U32, 1038: U32, 1040: U32, 1042: U32, 1097: U32, 1098: U32, 1111: U32, 1116: U32,
    1118: U32, 1290: U32,
    1020: VLN, 1031: VLN, 1043: VLN, 1079: VLN, 1081: VLN, 1102: VLN, 1103: VLN, 1104: VLN,
    1105: VLN, 1106: VLN, 1107: VLN, 1200: VLN, 1215: VLN, 1216: VLN, 1217: VLN,
    1023: FVLN,
    1001: BYTE, 1002: BYTE, 1022: BYTE, 1050: BYTE, 1051: BYTE, 1052: BYTE, 1053: BYTE,
    1054: BYTE, 1055: BYTE, 1056: BYTE, 1062: BYTE, 1108: BYTE, 1109: BYTE, 1110: BYTE,
    1126: BYTE, 1189: BYTE, 1190: BYTE, 1193: BYTE, 1199: BYTE, 1207: BYTE, 1209: BYTE,
    1212: BYTE, 1214: BYTE, 1221: BYTE, 2108: BYTE,
    1008: STRING, 1009: STRING, 1013: STRING, 1017: STRING, 1018: STRING, 1021: STRING,
    1030: STRING, 1037: STRING, 1041: STRING, 1046: STRING, 1048: STRING, 1060: STRING,
    1117: STRING, 1187: STRING, 1188: STRING, 1203: STRING,
    1077: BYTES, 1078: BYTES,
}


def crc16_ccitt_false(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def decode_tlv(data):
    """A list of (tag, value): value decoded by the tag's type; ValueError on a bad item."""
    out, o = [], 0
    while o < len(data):
        if o + 4 > len(data):
            raise ValueError("cut TLV at %d" % o)
        tag, n = struct.unpack_from("<HH", data, o)
        raw = data[o + 4:o + 4 + n]
        if len(raw) != n:
            raise ValueError("tag %d runs past its parent" % tag)
        kind = TYPES.get(tag)
        if kind is None:
            raise ValueError("unknown tag %d" % tag)
        if kind == STLV:
            value = decode_tlv(raw)
        elif kind == BYTE:
            if n != 1:
                raise ValueError("tag %d: byte of %d" % (tag, n))
            value = raw[0]
        elif kind == U32:
            if n != 4:
                raise ValueError("tag %d: u32 of %d" % (tag, n))
            value = struct.unpack("<I", raw)[0]
        elif kind == VLN:
            if not 1 <= n <= 8:
                raise ValueError("tag %d: vln of %d" % (tag, n))
            value = int.from_bytes(raw, "little")
        elif kind == FVLN:
            if not 2 <= n <= 8:
                raise ValueError("tag %d: fvln of %d" % (tag, n))
            point, whole = raw[0], int.from_bytes(raw[1:], "little")
            digits = str(whole).rjust(point + 1, "0")
            value = digits[:len(digits) - point] + ("." + digits[len(digits) - point:] if point else "")
        elif kind == STRING:
            value = raw.decode("cp866")
        else:
            value = raw
        out.append((tag, value))
        o += 4 + n
    return out


def first(items, tag):
    for t, v in items:
        if t == tag:
            return v
    return None


def decode_container(c):
    """Header fields and the document; ValueError when the container is not one."""
    if len(c) < 36:
        raise ValueError("short container")
    length, crc, kind, doc_type, version = struct.unpack_from("<HHBBB", c, 0)
    if length != len(c):
        raise ValueError("length %d of %d bytes" % (length, len(c)))
    if crc != crc16_ccitt_false(c[:2] + c[4:]):
        raise ValueError("bad CRC")
    if kind != 0xA5 or version != 1:
        raise ValueError("kind %02X version %d" % (kind, version))
    serial = "".join("%02X" % b for b in c[9:17])
    number = int.from_bytes(c[17:20], "big")
    docs = decode_tlv(c[32:])
    if len(docs) != 1 or docs[0][0] != doc_type:
        raise ValueError("not one document of the header's type")
    return {"type": doc_type, "fn": serial, "number": number, "doc": docs[0][1]}


def tlv(tag, value):
    return struct.pack("<HH", tag, len(value)) + value


def acknowledgement(fn_serial, number, code=0):
    body = (tlv(1017, b"7704211201  ") + tlv(1041, fn_serial.encode()) + tlv(1040, struct.pack("<I", number))
            + tlv(1012, struct.pack("<I", int(time.time()))) + tlv(1068, tlv(1022, bytes([code])))
            + tlv(1078, bytes(8)))
    doc = tlv(7, body)
    bcd = bytes(int(fn_serial[i:i + 2], 16) for i in range(0, 16, 2))
    head = bytearray(struct.pack("<HHBBB", 32 + len(doc), 0, 0xA5, 7, 1) + bytes(2) + bcd
                     + number.to_bytes(3, "big") + bytes(12))
    whole = bytes(head) + doc
    crc = crc16_ccitt_false(whole[:2] + whole[4:])
    return whole[:2] + struct.pack("<H", crc) + whole[4:]


class Ofd:
    """The OFD server: one container and one acknowledgement per connection."""

    def __init__(self, port):
        self.received = []        # (session header, decoded container or error text)
        self.wrong_once = set()   # document types answered once with another document's ack
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.stop = False
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.serve(c)

    def serve(self, c):
        try:
            c.settimeout(5)
            h, body = sd.read_fn_message(c)
            try:
                got = decode_container(body)
            except ValueError as e:
                with self.lock:
                    self.received.append((h, str(e)))
                return
            with self.lock:
                self.received.append((h, got))
                wrong = got["type"] in self.wrong_once
                self.wrong_once.discard(got["type"])
            answer = acknowledgement(got["fn"], got["number"] + (1 if wrong else 0))
            c.sendall(h[:24] + struct.pack("<H", len(answer)) + h[26:] + answer)
        except (OSError, EOFError):
            pass
        finally:
            c.close()

    def documents(self, doc_type):
        with self.lock:
            return [r for h, r in self.received if isinstance(r, dict) and r["type"] == doc_type]

    def wait(self, doc_type, count, timeout=40.0):
        limit = min(time.monotonic() + timeout, sd.DEADLINE[0])
        while time.monotonic() < limit:
            if len(self.documents(doc_type)) >= count:
                return True
            time.sleep(0.1)
        return False


# ---- the tape's QR code -------------------------------------------------------------------------

def last_picture(tape):
    at = tape.rfind("[ИЗОБРАЖЕНИЕ ")
    if at < 0:
        return []
    m = re.match(r"\[ИЗОБРАЖЕНИЕ (\d+)x(\d+)\]\n", tape[at:])
    if not m:
        return []
    w, h = int(m.group(1)), int(m.group(2))
    lines = tape[at + m.end():].split("\n")[:(h + 1) // 2]
    return [l.ljust(w) for l in lines]


def decode_qr(rows, work):
    if not rows:
        return ""
    scale, margin = 6, 4
    n = len(rows[0])
    size_x, size_y = (n + 2 * margin) * scale, (len(rows) + 2 * margin) * scale
    pixels = bytearray()
    for y in range(len(rows) + 2 * margin):
        line = bytearray()
        for x in range(n + 2 * margin):
            my, mx = y - margin, x - margin
            black = 0 <= my < len(rows) and 0 <= mx < n and rows[my][mx] == "#"
            line += bytes([0 if black else 255]) * scale
        pixels += bytes(line) * scale
    path = os.path.join(work, "qr.pgm")
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (size_x, size_y) + bytes(pixels))
    r = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, timeout=30)
    return r.stdout.decode("utf-8", "replace").strip()


def attr(doc, element, name):
    s = doc.decode("utf-8", "replace") if isinstance(doc, bytes) else doc
    m = re.search(r"<%s\b[^>]*\s%s=\"([^\"]*)\"" % (element, name), s)
    return m.group(1) if m else None


class Run:
    def __init__(self, args):
        self.root = args.root
        self.term = sd.Terminal("127.0.0.1", args.port, connect_timeout=120)
        self.ofd = Ofd(args.ofd_port)
        self.rid = 100

    def tape(self):
        try:
            with open(os.path.join(self.root, "sim", "tape.txt"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def ask(self, kind, values, wait=40.0, title="ЗАПРОС"):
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


SALE = ('<order operator_name="Петров П.П." operator_inn="500100732259">'
        '<goods><item id="1" name="Молоко 3,2%" price="89.90" quantity="1.5" tax="1" unit="шт."/>'
        '<item id="2" name="Хлеб ржаной" price="45.00" quantity="2" tax="2" unit="шт."/></goods>'
        '<payments><item type="0" amount="300.00"/></payments></order>')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ofd-port", type=int, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--limit", type=float, default=200.0)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    try:
        run = Run(args)
        hello = run.term.read(30)
        check(hello is not None and has(hello, "HELLO"), "HELLO on connect", hello)

        docs = run.ask("FORM_SHIFT_OPEN", CASHIER, title="ОТКРЫТИЕ СМЕНЫ")
        check(len(docs) == 1 and text(docs[0], "ERROR") == "0", "shift open answered", docs)
        check(run.ofd.wait(2, 1), "shift open: the report reached the OFD at once, not after a period")

        # the sale: the first answer acknowledges another document, so the receipt must come again
        run.ofd.wrong_once.add(3)
        docs = run.ask("FORM_ORDER", SALE, title="ПРОДАЖА")
        ok = check(docs and text(docs[-1], "ERROR") == "0"
                   and (text(docs[-1], "result") or "").startswith("ЧЕК СОЗДАН"), "sale answered", docs)
        check(run.ofd.wait(3, 2), "sale: refused acknowledgement, the receipt was sent again",
              run.ofd.received)
        receipts = run.ofd.documents(3)
        if ok and receipts:
            a = docs[-1]
            r = receipts[0]
            d = r["doc"]
            check(len(receipts) >= 2 and receipts[1]["number"] == r["number"],
                  "sale: the same document again", receipts)
            check(str(r["number"]) == attr(a, "cheque", "fd") and first(d, 1040) == r["number"],
                  "sale: FD in the header, the document and the answer", (r["number"], a))
            fs = first(d, 1077)
            check(fs is not None and str(int.from_bytes(fs[2:6], "big")) == attr(a, "cheque", "fp"),
                  "sale: the fiscal sign is the answer's fp", (fs, a))
            check(first(d, 1020) == 22485 and first(d, 1031) == 22485, "sale: total and cash in kopecks", d)
            check(first(d, 1102) == 2248 and first(d, 1103) == 818, "sale: VAT 20% and 10% in kopecks", d)
            check(first(d, 1055) == 1 and first(d, 1054) == 1 and first(d, 1209) == 4,
                  "sale: taxation system, kind and FFD", d)
            items = [v for t, v in d if t == 1059]
            check([first(i, 1030) for i in items] == ["Молоко 3,2%", "Хлеб ржаной"],
                  "sale: item names in CP866 read back", items)
            check([first(i, 1023) for i in items] == ["1.5", "2"] and [first(i, 1043) for i in items] == [13485, 9000],
                  "sale: quantities as FVLN and sums", items)
            check(first(d, 1018) == "7701234567  ", "sale: INN padded to 12", first(d, 1018))
            h = [h for h, x in run.ofd.received if isinstance(x, dict) and x["type"] == 3][0]
            check(h[:8] == bytes([0x2A, 0x08, 0x41, 0x0A, 0x81, 0xA2, 0x01, 0x20]),
                  "sale: session header of FFD 1.2", h[:8])

            # the tape: VAT per rate and the QR code
            t = run.tape()
            m20 = re.search(r"СУММА НДС 20%\s+=(\S+)", t)
            m10 = re.search(r"СУММА НДС 10%\s+=(\S+)", t)
            check(m20 and m20.group(1) == "22.48" and m10 and m10.group(1) == "8.18",
                  "tape: VAT per rate", t[-1500:])
            dt = time.gmtime(first(d, 1012))
            expected = "t=%s&s=224.85&fn=%s&i=%s&fp=%s&n=1" % (
                time.strftime("%Y%m%dT%H%M", dt), first(d, 1041), attr(a, "cheque", "fd"), attr(a, "cheque", "fp"))
            got = decode_qr(last_picture(t), args.work)
            check(got == expected, "tape: the QR code holds date, total, FN, FD and FP", (got, expected))

        # acknowledged: the receipt is not sent a third time
        time.sleep(3)
        check(len(run.ofd.documents(3)) == 2, "sale: acknowledged, nothing left to send", run.ofd.received)
        bad = [r for h, r in run.ofd.received if not isinstance(r, dict)]
        check(not bad, "every container decoded", bad)
        run.term.close()
    except (OSError, EOFError, ValueError) as e:
        check(False, "run ended early: %r" % (e,))
    print("ofd: %d failure(s)" % len(sd.FAILURES))
    return 1 if sd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
