#!/usr/bin/env python3
"""End-to-end driver of a Bluetooth PAN link (started by bluetooth.sh): writes the radio script
sim/bt, picks the phone in the terminal's device menu through sim/keys, plays the point-of-sale
server over the address the phone's network handed out (HELLO, the mobile card requests), then
takes the phone out of range, sees the link lost, brings the phone back and is served again.

  bluetooth_driver.py --root DIR --port N [--limit S]

Bounded: every wait has a limit, and the whole run gives up after --limit seconds.
"""
import argparse
import os
import socket
import sys
import time

import session_driver as sd  # beside this file (the script's folder leads sys.path)

check, text, has, request = sd.check, sd.text, sd.has, sd.request

PAN_IP = "127.0.0.9"
HOTSPOT = "device=00:11:22:33:44:01;Hotspot;0x020300;;0;;\n"
PHONE = "device=00:11:22:33:44:55;Phone;0x5a020c;7391;0;%s;\n" % PAN_IP


def write_radio(root, text_):
    path = os.path.join(root, "sim", "bt")
    with open(path + ".tmp", "w") as f:
        f.write(text_)
    os.replace(path + ".tmp", path)


def read(root, name):
    try:
        with open(os.path.join(root, "sim", name), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def choose_phone(sim, label):
    if not check(sim.wait_screen("ВЫБОР BLUETOOTH", 90), label + ": the device menu is shown", sim.screen()):
        return False
    screen = sim.screen()
    check("1 Hotspot" in screen and "2 Phone" in screen, label + ": both devices in range are listed", screen)
    sim.keys("2", "13")
    return check(sim.wait_screen("ОЖИДАНИЕ СОЕДИНЕНИЯ", 30), label + ": the session waits for the server",
                 sim.screen())


def serve(args, label, rid):
    term = sd.Terminal(PAN_IP, args.port, connect_timeout=30)
    try:
        hello = term.read(15)
        check(hello is not None and has(hello, "HELLO"), label + ": HELLO over the PAN address", hello)
        cases = [
            ("<FORM_SAVE_MOBILECARD><TEXT>КАРТА</TEXT></FORM_SAVE_MOBILECARD>",
             '<VALUES><btpair btmac="00:11:22:33:44:77" btTimeScan="10" btTimeWaitPair="20"/></VALUES>', "0"),
            ("<FORM_PAIR_MOBILECARD><TEXT>КАРТА</TEXT></FORM_PAIR_MOBILECARD>", "<VALUES/>", "35"),
            ("<FORM_SCAN_MOBILECARD><TEXT>КАРТА</TEXT></FORM_SCAN_MOBILECARD>", "<VALUES/>", "34"),
        ]
        for body, values, error in cases:
            rid += 1
            docs = term.exchange(request(rid, body, values), wait=15)
            ok = len(docs) == 1 and text(docs[0], "ERROR") == error and text(docs[0], "ID") == str(rid)
            check(ok, "%s: %s answers ERROR %s" % (label, body.split(">")[0][1:], error), docs)
    finally:
        term.close()
    return rid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--limit", type=float, default=200.0)
    args = ap.parse_args()
    sd.DEADLINE[0] = time.monotonic() + args.limit
    sim = sd.Sim(args.root)
    write_radio(args.root, "scan_ms=400\n" + HOTSPOT + PHONE)
    try:
        if choose_phone(sim, "first link"):
            check(read(args.root, "route").strip() == "9", "first link: the default route is on link 9")
            check(read(args.root, "bt.pan").strip() == "ip=" + PAN_IP, "first link: the phone's lease")
            rid = serve(args, "first link", 10)

            # The phone goes out of range: the link is lost, torn down, and sought again.
            write_radio(args.root, "scan_ms=400\n" + HOTSPOT)
            check(sim.wait_screen("ПОТЕРЯНО СОЕДИНЕНИЕ С СЕТЬЮ", 20), "the lost link is shown", sim.screen())
            limit = time.monotonic() + 20
            while "pan-disconnect" not in read(args.root, "bt.log") and time.monotonic() < limit:
                time.sleep(0.1)
            check("pan-disconnect" in read(args.root, "bt.log"), "the lost link is torn down")
            write_radio(args.root, "scan_ms=400\n" + HOTSPOT + PHONE)
            if choose_phone(sim, "second link"):
                serve(args, "second link", rid)
        log = read(args.root, "bt.log")
        check("7391" not in log, "the radio's log carries no PIN")
        try:
            with open(os.path.join(args.root, "data", "qf", "qfserver.log"), encoding="utf-8",
                      errors="replace") as f:
                service_log = f.read()
        except OSError:
            service_log = ""
        check("Bt_loadLibrary: Bluetooth library loaded" in service_log,
              "start-up loaded the Bluetooth library")
        check("7391" not in service_log, "the service log carries no PIN")
    except (OSError, EOFError, ValueError) as e:
        check(False, "run ended early: %r" % (e,))
    print("bluetooth: %d failure(s)" % len(sd.FAILURES))
    return 1 if sd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
