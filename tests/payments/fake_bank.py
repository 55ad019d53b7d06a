#!/usr/bin/env python3
"""Fake online payment services for the terminal's tests: the Sber QR order service, the
Tinkoff e-acquiring API, the Raiffeisen SBP QR API and the Sendy payment service, one per run
(--provider), over HTTPS on loopback with the tests' own CA.

The state folder (--dir) holds:
  port           the listening port, written once the server listens
  control.json   read on every request: how the service answers (see Control below)
  journal.jsonl  one JSON line per request: method, path, body, checks and the answer
  received       the path of every request as it arrives (before a stall)

Control keys (all optional):
  outcome        "paid" (default), "refused", "expired": what a pending order becomes
  paid_after     number of state polls before the outcome is reached (default 2)
  http_error     an HTTP status to answer every request with (e.g. 500)
  stall          seconds to wait before answering (past the terminal's time-out)
  malformed      true: answer text that is not JSON
  preset         orders the service holds already: {id: {fields}}
  fail_paths     list of path fragments that get the http_error / stall / malformed treatment
                 (default: every path)
  ...            provider-specific keys, described at each handler.

Only the Python standard library is used; ECDSA signatures (Sendy) are checked and made with
the openssl command.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

LOCK = threading.Lock()
ORDERS = {}        # id -> dict
TOKENS = {}        # Sber access token -> scope
SENDY_KEYS = []    # PEM public keys registered with the Sendy service
COUNTER = [0]


def control(state_dir):
    try:
        with open(os.path.join(state_dir, "control.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def journal(state_dir, entry):
    with LOCK:
        with open(os.path.join(state_dir, "journal.jsonl"), "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def next_id(prefix=""):
    with LOCK:
        COUNTER[0] += 1
        return "%s%d" % (prefix, COUNTER[0])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeBank/1"

    def log_message(self, fmt, *args):
        pass

    # --- plumbing ---------------------------------------------------------------------------

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, payload, extra_headers=None):
        if isinstance(payload, (dict, list)):
            data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = payload
        # The journal line is written before the answer goes out, so a test that has the
        # answer always finds the line.
        self.entry["status"] = status
        if isinstance(payload, (dict, list)):
            self.entry["answer"] = payload
        else:
            try:
                self.entry["answer"] = json.loads(data)
            except ValueError:
                self.entry["answer"] = data.decode("utf-8", "replace")
        journal(self.server.state_dir, self.entry)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        ctl = control(self.server.state_dir)
        raw = self.read_body()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        self.entry = {"method": method, "path": self.path, "body": body,
                      "raw": raw.decode("utf-8", "replace"), "checks": {}, "time": time.time()}
        # control "preset": orders the service already holds (id -> fields), e.g. one created
        # before the terminal lost power
        for oid, fields in (ctl.get("preset") or {}).items():
            with LOCK:
                if oid not in ORDERS:
                    o = {"state": "CREATED", "polls": 0, "ops": [], "number": "", "sum": 100,
                         "amount": 100, "order": oid + "_o", "refund": None, "refunded": 0}
                    o.update(fields)
                    ORDERS[oid] = o
        # "received": the path of the request being served, written before any stall
        with open(os.path.join(self.server.state_dir, "received"), "a") as f:
            f.write(self.path + "\n")
        fail_paths = ctl.get("fail_paths")
        hit = fail_paths is None or any(p in self.path for p in fail_paths)
        if hit and ctl.get("stall"):
            time.sleep(float(ctl["stall"]))
        if hit and ctl.get("http_error"):
            return self.answer(int(ctl["http_error"]), {"error": "injected"})
        if hit and ctl.get("malformed"):
            return self.answer(200, "{not json")
        getattr(self, "serve_" + self.server.provider)(method, body, raw, ctl)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def outcome_state(self, order, ctl, paid, refused, expired, pending):
        """Counts one state poll of a pending order and gives its state text."""
        if order["state"] != pending:
            return order["state"]
        order["polls"] += 1
        if order["polls"] >= int(ctl.get("paid_after", 2)):
            outcome = ctl.get("outcome", "paid")
            order["state"] = {"paid": paid, "refused": refused, "expired": expired}.get(outcome, pending)
        return order["state"]

    # --- Sber QR ----------------------------------------------------------------------------
    # control: client_id / client_secret (default "cid" / "csec"), client_cn (default
    # "terminal"): the credentials and client certificate subject the bank accepts.

    def serve_sberqr(self, method, body, raw, ctl):
        cert = self.connection.getpeercert() or {}
        cn = ""
        for rdn in cert.get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    cn = v
        self.entry["checks"]["client_cn"] = cn
        if cn != ctl.get("client_cn", "terminal"):
            return self.answer(403, {"error": "client certificate not accepted"})
        cid, csec = ctl.get("client_id", "cid"), ctl.get("client_secret", "csec")
        path = self.path
        if path == "/tokens/v3/oauth":
            expect = "Basic " + base64.b64encode(("%s:%s" % (cid, csec)).encode()).decode()
            ok = (self.headers.get("authorization") == expect and
                  self.headers.get("x-ibm-client-id") == cid and
                  (self.headers.get("content-type") or "").startswith("application/x-www-form-urlencoded") and
                  bool(self.headers.get("rquid")))
            self.entry["checks"]["basic"] = ok
            if not ok:
                return self.answer(401, {"error": "invalid_client"})
            form = urllib.parse.parse_qs(raw.decode())
            scope = (form.get("scope") or [""])[0]
            if (form.get("grant_type") or [""])[0] != "client_credentials" or not scope:
                return self.answer(400, {"error": "invalid_request"})
            token = uuid.uuid4().hex + uuid.uuid4().hex
            TOKENS[token] = scope
            self.entry["checks"]["scope"] = scope
            return self.answer(200, {"access_token": token, "token_type": "Bearer",
                                     "expires_in": 60, "scope": scope})
        v3 = path.startswith("/qr/order/")
        op = path.rsplit("/", 1)[-1]
        scope_name = {"creation": "order.create", "revocation": "order.revoke", "status": "order.status",
                      "cancel": "order.cancel", "registry": "order.registry"}.get(op)
        auth = self.headers.get("authorization") or ""
        scope = TOKENS.get(auth[7:]) if auth.startswith("Bearer ") else None
        self.entry["checks"]["scope"] = scope
        rqheader = self.headers.get("RqUID" if v3 else "x-Introspect-RqUID")
        if not scope or not scope_name or not scope.endswith(scope_name) or not rqheader:
            return self.answer(401, {"error": "token scope"})
        if not v3 and self.headers.get("x-ibm-client-id") != cid:
            return self.answer(401, {"error": "client id"})

        def reply(fields):
            return self.answer(200, fields if v3 else {"status": fields})

        body = body if isinstance(body, dict) else {}
        if op == "creation":
            oid = uuid.uuid4().hex
            oid = "%s-%s-%s-%s-%s" % (oid[:8], oid[8:12], oid[12:16], oid[16:20], oid[20:])
            url = "https://qr.sber.test/pay/" + oid
            ORDERS[oid] = {"state": "CREATED", "polls": 0, "sum": body.get("order_sum"),
                           "number": body.get("order_number"), "url": url, "ops": []}
            return reply({"rq_uid": body.get("rq_uid"), "error_code": "000000", "order_id": oid,
                          "order_state": "CREATED", "order_form_url": url})
        order = ORDERS.get(body.get("order_id"))
        if op == "registry":
            orders = [{"orderId": k, "orderCreateDate": "2026-12-19T10:00:00Z", "amount": o["sum"],
                       "orderOperationParams": {"orderOperationParam": [
                           {"operationSum": x["operation_sum"], "operationDateTime": "2026-12-19T10:00:05Z",
                            "operationType": x["operation_type"], "responseCode": "00"} for x in o["ops"]]}}
                      for k, o in ORDERS.items()]
            return self.answer(200, {"errorCode": "0", "registryData": {"orderParams": {"orderParam": orders}}})
        if not order:
            return reply({"error_code": "000006", "error_description": "Заказ не найден"})
        if op == "status":
            state = self.outcome_state(order, ctl, "PAID", "REVOKED", "REVOKED", "CREATED")
            if state == "PAID" and not order["ops"]:
                order["ops"].append({"operation_id": next_id("OP"), "operation_type": "PAY",
                                     "auth_code": "A1B2C3", "rrn": "123456789012",
                                     "operation_sum": order["sum"], "operation_currency": "643",
                                     "operation_date_time": "2026-12-19T10:00:05Z"})
            return reply({"error_code": "000000", "order_id": body.get("order_id"), "order_state": state,
                          "id_qr": body.get("id_qr", ""), "order_operation_params": order["ops"]})
        if op == "revocation":
            if order["state"] != "CREATED":
                return reply({"error_code": "000007", "error_description": "Заказ не может быть отменён"})
            order["state"] = "REVOKED"
            return reply({"error_code": "000000", "order_id": body.get("order_id"), "order_state": "REVOKED"})
        if op == "cancel":
            if order["state"] != "PAID":
                return reply({"error_code": "000008", "error_description": "Нет оплаты"})
            amount = body.get("cancel_operation_sum")
            if not isinstance(amount, int) or amount <= 0 or amount > order["sum"]:
                return reply({"error_code": "000009", "error_description": "Неверная сумма"})
            order["state"] = "REFUNDED" if amount == order["sum"] else "PAID"
            op_rec = {"operation_id": next_id("RF"), "operation_type": "REFUND", "auth_code": "R1",
                      "rrn": "210987654321", "operation_sum": amount, "operation_currency": "643"}
            order["ops"].append(op_rec)
            return reply(dict(op_rec, error_code="000000"))
        return self.answer(404, {"error": "unknown operation"})

    # --- Tinkoff ----------------------------------------------------------------------------
    # control: terminal_key / password (default "TK" / "pw").

    def serve_tinkoffqr(self, method, body, raw, ctl):
        body = body if isinstance(body, dict) else {}
        pw = ctl.get("password", "pw")
        pairs = [(k, ("true" if v else "false") if isinstance(v, bool) else v)
                 for k, v in body.items() if k != "Token" and isinstance(v, (str, bool))]
        pairs.append(("Password", pw))
        pairs.sort(key=lambda p: p[0].encode())
        expect = hashlib.sha256("".join(v for _, v in pairs).encode("utf-8")).hexdigest()
        ok = body.get("Token") == expect and body.get("TerminalKey") == ctl.get("terminal_key", "TK")
        self.entry["checks"]["token"] = ok
        self.entry["checks"]["members"] = list(body.keys())
        if not ok:
            return self.answer(200, {"Success": False, "ErrorCode": "204", "Message": "Неверный токен",
                                     "Details": "token"})
        path = self.path
        if path == "/Init":
            pid = next_id("70000")
            ORDERS[pid] = {"state": "NEW", "polls": 0, "amount": body.get("Amount"), "refunded": 0}
            return self.answer(200, {"Success": True, "ErrorCode": "0", "Status": "NEW", "PaymentId": pid,
                                     "PaymentURL": "https://securepay.tinkoff.test/" + pid,
                                     "Amount": body.get("Amount")})
        order = ORDERS.get(body.get("PaymentId"))
        if not order:
            return self.answer(200, {"Success": False, "ErrorCode": "7", "Message": "Платёж не найден",
                                     "Details": ""})
        if path == "/GetQr":
            order["state"] = "FORM_SHOWED"
            return self.answer(200, {"Success": True, "PaymentId": body["PaymentId"],
                                     "Data": "https://qr.nspk.test/TK" + body["PaymentId"]})
        if path == "/GetState":
            state = self.outcome_state(order, ctl, "CONFIRMED", "REJECTED", "DEADLINE_EXPIRED", "FORM_SHOWED")
            # control "interim": a list of non-final states answered before the outcome
            interim = ctl.get("interim")
            if interim and order["state"] == "FORM_SHOWED" and order["polls"] <= len(interim):
                state = interim[order["polls"] - 1]
            return self.answer(200, {"Success": True, "Status": state, "PaymentId": body["PaymentId"],
                                     "Amount": order["amount"]})
        if path == "/Cancel":
            amount = body.get("Amount")
            if order["state"] == "CONFIRMED" or order["state"] == "PARTIAL_REFUNDED":
                left = order["amount"] - order["refunded"]
                if amount is None:
                    amount = left
                if not isinstance(amount, int) or amount <= 0 or amount > left:
                    return self.answer(200, {"Success": False, "ErrorCode": "9", "Message": "Неверная сумма",
                                             "Details": ""})
                order["refunded"] += amount
                order["state"] = "REFUNDED" if order["refunded"] == order["amount"] else "PARTIAL_REFUNDED"
            else:
                order["state"] = "CANCELED"
            return self.answer(200, {"Success": True, "Status": order["state"], "PaymentId": body["PaymentId"],
                                     "OriginalAmount": order["amount"], "NewAmount": order["amount"] - order["refunded"]})
        return self.answer(404, {"Success": False, "ErrorCode": "404", "Message": "not found"})

    # --- Raiffeisen QR ----------------------------------------------------------------------
    # control: api_key / merchant (default "rk" / "MA0000000001"), refund "completed" (default)
    # or "in_progress" (refund status polls before COMPLETED: refund_polls, default 1) or
    # "declined"; paid_on_delete: the QR becomes paid just when it is deleted.

    def serve_raiffeisenqr(self, method, body, raw, ctl):
        ok = self.headers.get("Authorization") == "Bearer " + ctl.get("api_key", "rk")
        self.entry["checks"]["bearer"] = ok
        if not ok:
            return self.answer(401, {"code": "ERROR_UNAUTHORIZED", "message": "bad key"})
        path = urllib.parse.unquote(self.path)
        self.entry["checks"]["decoded_path"] = path
        body = body if isinstance(body, dict) else {}
        if method == "POST" and path == "/sbp/v1/qr/register":
            if body.get("sbpMerchantId") != ctl.get("merchant", "MA0000000001") or body.get("qrType") != "QRDynamic":
                return self.answer(400, {"code": "ERROR_VALIDATION", "message": "bad request"})
            qid = "AD" + uuid.uuid4().hex[:30].upper()
            ORDERS[qid] = {"state": "NEW", "polls": 0, "amount": body.get("amount"), "order": body.get("order"),
                           "refund": None}
            return self.answer(200, {"code": "SUCCESS", "qrId": qid,
                                     "payload": "https://qr.nspk.test/" + qid + "?type=02&sum=%s" % body.get("amount"),
                                     "qrUrl": "https://e-commerce.raiffeisen.test/qr/" + qid})
        if method == "POST" and path == "/sbp/v1/refund":
            for qid, o in ORDERS.items():
                if o["order"] == body.get("order") and o["state"] == "PAID":
                    kind = ctl.get("refund", "completed")
                    status = {"completed": "COMPLETED", "in_progress": "IN_PROGRESS",
                              "declined": "DECLINED"}.get(kind, "COMPLETED")
                    o["refund"] = {"id": body.get("refundId"), "status": status, "polls": 0,
                                   "amount": body.get("amount")}
                    if status == "COMPLETED":
                        o["state"] = "REFUNDED"
                    return self.answer(200, {"code": "SUCCESS", "amount": body.get("amount"), "refundStatus": status})
            return self.answer(400, {"code": "ERROR_REFUND", "message": "no paid QR for order"})
        parts = path.split("/")
        if path.startswith("/sbp/v1/refund/"):
            rid = parts[-1]
            for o in ORDERS.values():
                r = o.get("refund")
                if r and r["id"] == rid:
                    if r["status"] == "IN_PROGRESS":
                        r["polls"] += 1
                        if r["polls"] >= int(ctl.get("refund_polls", 1)):
                            r["status"] = "COMPLETED"
                            o["state"] = "REFUNDED"
                    return self.answer(200, {"code": "SUCCESS", "refundStatus": r["status"], "amount": r["amount"]})
            return self.answer(404, {"code": "ERROR_NOT_FOUND", "message": "refund"})
        qid = parts[4] if len(parts) > 4 else ""
        order = ORDERS.get(qid)
        if not order:
            return self.answer(404, {"code": "ERROR_QR_NOT_FOUND", "message": "QR not found"})
        if method == "GET" and path.startswith("/sbp/v2/qrs/"):
            state = self.outcome_state(order, ctl, "PAID", "CANCELLED", "EXPIRED", "NEW")
            if state == "REFUNDED":
                state = "PAID"
            return self.answer(200, {"qrId": qid, "qrStatus": state})
        if method == "DELETE" and path.startswith("/sbp/v2/qrs/"):
            if ctl.get("paid_on_delete") and order["state"] == "NEW":
                order["state"] = "PAID"
            if order["state"] in ("PAID", "REFUNDED"):
                return self.answer(400, {"code": "ERROR_WRONG_QR_STATUS", "message": "QR status PAID"})
            order["state"] = "CANCELLED"
            return self.answer(200, b"")
        if method == "GET" and path.endswith("/payment-info"):
            if order["state"] not in ("PAID", "REFUNDED"):
                return self.answer(200, {"code": "SUCCESS", "paymentStatus": "NO_INFO", "qrId": qid})
            return self.answer(200, {"code": "SUCCESS", "paymentStatus": "SUCCESS", "qrId": qid,
                                     "order": order["order"], "amount": order["amount"],
                                     "transactionId": 9007199254740993})
        return self.answer(404, {"code": "ERROR_NOT_FOUND", "message": "unknown"})

    # --- Sendy ------------------------------------------------------------------------------
    # control: uid (default "1234567890123456"), secret (activation code, default "12345678"),
    # errno_first (a list of Errno values answered to the first requests, one each; 0 answers
    # normally), processing (number of invoice polls answered "Processing" before the outcome),
    # offline_lost (a payment is taken but answered with HTTP 500).

    def verify_sendy(self, raw):
        sig = self.headers.get("X-Signature") or ""
        try:
            der = base64.b64decode(sig, validate=True)
        except ValueError:
            return False
        keys = list(SENDY_KEYS)
        if self.server.pubkey and os.path.exists(self.server.pubkey):
            keys.insert(0, open(self.server.pubkey).read())
        with tempfile.TemporaryDirectory() as d:
            for i, pem in enumerate(keys):
                kp, sp, bp = os.path.join(d, "k%d.pem" % i), os.path.join(d, "s"), os.path.join(d, "b")
                open(kp, "w").write(pem)
                open(sp, "wb").write(der)
                open(bp, "wb").write(raw)
                r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", kp, "-signature", sp, bp],
                                   capture_output=True)
                if r.returncode == 0:
                    return True
        return False

    def sendy_answer(self, payload):
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            r = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.server.signkey, f.name],
                               capture_output=True)
        self.answer(200, data, {"X-Signature": base64.b64encode(r.stdout).decode()})

    def serve_sendy(self, method, body, raw, ctl):
        sig_ok = self.verify_sendy(raw)
        self.entry["checks"]["signature"] = sig_ok
        body = body if isinstance(body, dict) else {}
        req = body.get("Request")
        self.entry["checks"]["x_timeout"] = self.headers.get("X-Timeout")
        if req == "pos/service/activate":
            if body.get("Secret") != ctl.get("secret", "12345678") or body.get("Subject") != ctl.get("uid", "1234567890123456"):
                return self.sendy_answer({"Errno": 300, "Error": "Неверный код активации"})
            pem = "-----BEGIN PUBLIC KEY-----\n" + body.get("Key", "") + "\n-----END PUBLIC KEY-----\n"
            SENDY_KEYS.append(pem)
            # the activation request itself is signed with the key it carries
            self.entry["checks"]["signature"] = self.verify_sendy(raw)
            return self.sendy_answer({"Errno": 0})
        if not sig_ok:
            return self.sendy_answer({"Errno": 401, "Error": "Подпись не принята"})
        if body.get("Subject") != ctl.get("uid", "1234567890123456"):
            return self.sendy_answer({"Errno": 401, "Error": "Терминал не найден"})
        with LOCK:
            first = ctl.get("errno_first") or []
            n = self.server.sendy_served
            self.server.sendy_served += 1
        if n < len(first) and first[n]:
            return self.sendy_answer({"Errno": int(first[n]), "Error": ""})
        if req == "pos/service/settings":
            return self.sendy_answer({"Errno": 0, "Serial": "SN1", "QR": "https://sendy.test/qr", "Static": False,
                                      "Currency": {"Brief": "RUB"}, "Limits": {"Minimum": 1, "Maximum": 0},
                                      "Invoice": 7, "Session": 3, "Allowed": {"Online": True, "Offline": True,
                                      "Refund": False, "Reversal": False, "Internet": False},
                                      "Description": {"Business": "ООО Ромашка", "Shop": "Лавка",
                                                      "Address": "Москва", "Phone": "+70000000000"}})
        inv = body.get("Invoice")
        if req == "pos/invoice/get":
            o = ORDERS.get(inv)
            if not o:
                return self.sendy_answer({"Errno": 404, "Error": "Счёт не найден"})
            o["polls"] += 1
            outcome = ctl.get("outcome", "paid")
            processing = o["polls"] <= int(ctl.get("processing", 0))
            return self.sendy_answer({"Errno": 0, "Canceled": outcome != "paid" and not processing,
                                      "Processing": processing, "Paid": outcome == "paid" and not processing})
        if req == "pos/payment/offline":
            tok = body.get("Token", "")
            if not (isinstance(tok, str) and len(tok) == 26 and tok.isdigit()) or not isinstance(body.get("Amount"), int):
                return self.sendy_answer({"Errno": 400, "Error": "Синтаксическая ошибка"})
            if inv in ORDERS:
                return self.sendy_answer({"Errno": 601, "Error": "Счёт уже оплачен"})
            ORDERS[inv] = {"polls": 0, "amount": body["Amount"], "token": tok}
            if ctl.get("offline_lost"):
                # the payment is taken, but its answer never reaches the terminal
                return self.answer(500, {"error": "answer lost"})
            if ctl.get("outcome", "paid") == "refused":
                return self.sendy_answer({"Errno": 701, "Error": "Оплата отклонена"})
            return self.sendy_answer({"Errno": 0})
        return self.sendy_answer({"Errno": 400, "Error": "Неизвестный запрос"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--provider", required=True, choices=["sberqr", "tinkoffqr", "raiffeisenqr", "sendy"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca", help="CA of client certificates (required for sberqr)")
    ap.add_argument("--pubkey", help="Sendy: the terminal's public key file, when already activated")
    ap.add_argument("--signkey", help="Sendy: the service's own private key for its answers")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()

    srv = Server(("127.0.0.1", a.port), Handler)
    srv.provider = a.provider
    srv.state_dir = a.dir
    srv.pubkey = a.pubkey
    srv.signkey = a.signkey
    srv.sendy_served = 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    if a.provider == "sberqr":
        ctx.load_verify_locations(a.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    port = srv.socket.getsockname()[1]
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(a.dir, "port"))
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
