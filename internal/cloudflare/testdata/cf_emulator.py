#!/usr/bin/env python3
"""A Cloudflare API v4 stand-in for tests, served over HTTPS.

It keeps DNS records and zones, signs Origin CA certificates with a CA of its own, keeps the ingress
that simulated tunnel connectors report, checks the bearer token, logs every request with its raw
body and answers with scripted faults. TXT changes are passed on to pebble-challtestsrv when one is named,
so that an ACME authority resolving "_acme-challenge" names sees them.

Start: cf_emulator.py --dir D --token T [--challtestsrv http://127.0.0.1:8055]
It writes D/ca.pem (the authority of its listener and of its Origin CA certificates) and prints
"port N" on its first line of output once it listens on 127.0.0.1:N.

Control routes (no token): GET /__control/log, POST /__control/faults (a JSON list of rules),
POST /__control/reset-log, GET /__control/records, POST /__control/records (seed one record),
GET /__control/tunnels, GET /__control/zones, POST /__control/zones (a JSON list that replaces the
zones), POST /__control/seed-zones (back to the seeded zones).
Zones: 60 are seeded, "zone00.test" to "zone59.test" in descending order (so the first page of 50
ends at "zone10.test"), each with the MD5 of its name as its 32-hex-digit ID and the account "Seed
Account". A zone is {"id", "name", "account", "status", "paused", "listed": false (left out of the
zone list, still readable by ID), "dns_read": false (its DNS records refused with code 10000)}.
GET /zones pages by per_page (default 20, at most 50) and page; an unknown zone ID is refused with
code 1049.
A fault rule: {"method": "GET", "path": "/client/v4/zones/z/dns_records" (a prefix), "status": 200,
"body": "<raw text>" | "size": N (a valid envelope of exactly N bytes) | "hang": true,
"times": how many requests it answers (default: all)}.
"""

import argparse
import datetime
import hashlib
import json
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

LOCK = threading.Lock()
RECORDS = {}  # id -> record (dict with zone)
LOG = []
FAULTS = []
TUNNELS = {}  # tunnel id -> reported ingress
SERIAL = [1000]
ZONES = []  # in the order the zone list gives them


def zone(name, account="Seed Account", **extra):
    z = {"id": hashlib.md5(name.encode()).hexdigest(), "name": name, "account": account, "status": "active",
         "paused": False, "listed": True, "dns_read": True}
    z.update(extra)
    return z


def seed_zones():
    ZONES[:] = [zone("zone%02d.test" % i) for i in reversed(range(60))]


def find_zone(zone_id):
    for z in ZONES:
        if z["id"] == zone_id:
            return z
    return None


def make_ca():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "cf-emulator test CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def sign(ca_key, ca_cert, public_key, dns, days):
    now = datetime.datetime.now(datetime.timezone.utc)
    sans = []
    for d in dns:
        try:
            import ipaddress
            sans.append(x509.IPAddress(ipaddress.ip_address(d)))
        except ValueError:
            sans.append(x509.DNSName(d))
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, dns[0].strip())]))
               .issuer_name(ca_cert.subject).public_key(public_key)
               .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=days))
               .add_extension(x509.SubjectAlternativeName(sans), critical=False))
    cert = builder.sign(ca_key, hashes.SHA256())
    return cert


def envelope(result=None, success=True, errors=None):
    return {"success": success, "errors": errors or [], "messages": [], "result": result}


def sized_envelope(size):
    head = '{"success":true,"errors":[],"result":"'
    tail = '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, obj=None, raw=None):
        data = raw if raw is not None else json.dumps(obj).encode()
        if isinstance(data, str):
            data = data.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if raw is None else "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path.startswith("/__control/"):
            return self.control(method, url, body)
        with LOCK:
            LOG.append({"method": method, "path": url.path, "query": url.query,
                        "authorization": self.headers.get("Authorization", ""),
                        "content_type": self.headers.get("Content-Type", ""),
                        "body": body.decode("utf-8", "replace")})
            rule = None
            for r in FAULTS:
                if r.get("method", method) == method and url.path.startswith(r.get("path", "")) and r.get("times", 1) != 0:
                    rule = r
                    if "times" in r:
                        r["times"] -= 1
                    break
        if rule is not None:
            if rule.get("hang"):
                time.sleep(rule.get("hang_seconds", 30))
                self.close_connection = True
                return
            if "size" in rule:
                return self.reply(rule.get("status", 200), raw=sized_envelope(rule["size"]))
            if "body" in rule:
                return self.reply(rule.get("status", 200), raw=rule["body"])
            return self.reply(rule.get("status", 200), rule.get("json"))
        if url.path.startswith("/acme/"):
            return self.acme_stub(method, url.path)
        if self.headers.get("Authorization", "") != "Bearer " + ARGS.token:
            return self.reply(403, envelope(None, False, [{"code": 10000, "message": "Authentication error"}]))
        if not url.path.startswith("/client/v4/"):
            return self.reply(404, envelope(None, False, [{"code": 7000, "message": "No route for that URI"}]))
        parts = [urllib.parse.unquote(p) for p in url.path[len("/client/v4/"):].split("/")]
        try:
            payload = json.loads(body) if body else None
        except ValueError:
            return self.reply(400, envelope(None, False, [{"code": 6007, "message": "Malformed JSON in request body"}]))
        if parts == ["certificates"] and method == "POST":
            return self.certificate(payload)
        if parts == ["zones"] and method == "GET":
            return self.zone_list(urllib.parse.parse_qs(url.query))
        if len(parts) == 2 and parts[0] == "zones" and method == "GET":
            return self.zone_detail(parts[1])
        if len(parts) >= 3 and parts[0] == "zones" and parts[2] == "dns_records":
            with LOCK:
                z = find_zone(parts[1])
            if z is not None and not z.get("dns_read", True):
                return self.reply(403, envelope(None, False, [{"code": 10000, "message": "Authentication error"}]))
            return self.dns(method, parts[1], parts[3:], urllib.parse.parse_qs(url.query), payload)
        return self.reply(404, envelope(None, False, [{"code": 7000, "message": "No route for that URI"}]))

    def certificate(self, req):
        if req.get("request_type") != "origin-ecc":
            return self.reply(400, envelope(None, False, [{"code": 1010, "message": "bad request type"}]))
        try:
            csr = x509.load_pem_x509_csr(req["csr"].encode())
        except Exception:  # noqa: BLE001 - any parse failure is the caller's bad input
            return self.reply(400, envelope(None, False, [{"code": 1002, "message": "invalid CSR"}]))
        days = int(req["requested_validity"])
        cert = sign(CA_KEY, CA_CERT, csr.public_key(), req["hostnames"], days)
        with LOCK:
            SERIAL[0] += 1
            cid = str(SERIAL[0]) + "-" + uuid.uuid4().hex[:8]
        expires = getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after
        expires = expires.strftime("%Y-%m-%dT%H:%M:%SZ")
        pem = cert.public_bytes(serialization.Encoding.PEM).decode()
        return self.reply(200, envelope({"id": cid, "expires_on": expires, "certificate": pem,
                                         "hostnames": req["hostnames"], "request_type": "origin-ecc",
                                         "requested_validity": days}))

    def zone_list(self, query):
        per_page = min(int(query.get("per_page", ["20"])[0]), 50)
        page = max(int(query.get("page", ["1"])[0]), 1)
        with LOCK:
            listed = [z for z in ZONES if z.get("listed", True)]
        chunk = listed[(page - 1) * per_page:page * per_page]
        out = [{"id": z["id"], "name": z["name"], "status": z.get("status", "active"), "paused": z.get("paused", False),
                "account": {"name": z.get("account", "")}, "account_name": z.get("account", "")} for z in chunk]
        body = envelope(out)
        body["result_info"] = {"page": page, "per_page": per_page, "count": len(out), "total_count": len(listed),
                               "total_pages": (len(listed) + per_page - 1) // per_page}
        return self.reply(200, body)

    def zone_detail(self, zone_id):
        with LOCK:
            z = find_zone(zone_id)
        if z is None:
            return self.reply(400, envelope(None, False, [{"code": 1049, "message": "Invalid zone identifier"}]))
        acct = z.get("account", "")
        return self.reply(200, envelope({"id": z["id"], "name": z["name"], "status": z.get("status", "active"),
                                         "paused": z.get("paused", False),
                                         "account": {"id": hashlib.md5(acct.encode()).hexdigest(), "name": acct}}))

    def dns(self, method, zone, rest, query, payload):
        with LOCK:
            if method == "GET" and not rest:
                out = [r for r in RECORDS.values() if r["zone"] == zone
                       and ("type" not in query or r["type"] == query["type"][0])
                       and ("name" not in query or r["name"] == query["name"][0])]
                return self.reply(200, envelope([public(r) for r in out]))
            if method == "POST" and not rest:
                rec = dict(payload, zone=zone, id=uuid.uuid4().hex)
                RECORDS[rec["id"]] = rec
                txt_changed(rec)
                return self.reply(200, envelope(public(rec)))
            if rest and rest[0] not in RECORDS:
                return self.reply(404, envelope(None, False, [{"code": 81044, "message": "Record does not exist."}]))
            if method == "PUT" and rest:
                rec = dict(payload, zone=zone, id=rest[0])
                RECORDS[rest[0]] = rec
                return self.reply(200, envelope(public(rec)))
            if method == "DELETE" and rest:
                rec = RECORDS.pop(rest[0])
                txt_changed(rec)
                return self.reply(200, envelope({"id": rest[0]}))
        return self.reply(405, envelope(None, False, [{"code": 10405, "message": "method not allowed"}]))

    def acme_stub(self, method, path):
        """An ACME authority that offers only http-01 and tls-alpn-01; it checks no signature.
        Under /acme/bad/ its order lists an authorization that is not a URL."""
        bad = path.startswith("/acme/bad/")
        if bad:
            path = "/acme/" + path[len("/acme/bad/"):]
        base = "https://127.0.0.1:%d/acme%s" % (self.server.server_address[1], "/bad" if bad else "")
        routes = {
            "/acme/directory": (200, {"newNonce": base + "/nonce", "newAccount": base + "/account",
                                      "newOrder": base + "/order"}),
            "/acme/account": (201, {"status": "valid"}),
            "/acme/order": (201, {"status": "pending", "authorizations": [7 if bad else base + "/authz/1"],
                                  "finalize": base + "/finalize"}),
            "/acme/authz/1": (200, {"status": "pending", "identifier": {"type": "dns", "value": "only-http.example"},
                                    "challenges": [{"type": "http-01", "url": base + "/chal/1", "token": "t1"},
                                                   {"type": "tls-alpn-01", "url": base + "/chal/2", "token": "t2"}]}),
        }
        status, obj = routes.get(path, (404, {"type": "urn:ietf:params:acme:error:malformed", "detail": "no route"}))
        data = b"" if method == "HEAD" else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Replay-Nonce", uuid.uuid4().hex)
        if path in ("/acme/account", "/acme/order"):
            self.send_header("Location", base + path[len("/acme"):] + "/1")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_HEAD(self):
        self.handle_any("HEAD")

    def control(self, method, url, body):
        with LOCK:
            if url.path == "/__control/log":
                return self.reply(200, LOG)
            if url.path == "/__control/reset-log":
                LOG.clear()
                return self.reply(200, {})
            if url.path == "/__control/faults":
                FAULTS[:] = json.loads(body)
                return self.reply(200, {})
            if url.path == "/__control/records" and method == "GET":
                return self.reply(200, list(RECORDS.values()))
            if url.path == "/__control/records" and method == "POST":
                rec = json.loads(body)
                rec.setdefault("id", uuid.uuid4().hex)
                RECORDS[rec["id"]] = rec
                return self.reply(200, rec)
            if url.path.startswith("/__control/tunnels/") and method == "POST":
                TUNNELS[url.path.rsplit("/", 1)[1]] = json.loads(body)
                return self.reply(200, {})
            if url.path == "/__control/tunnels":
                return self.reply(200, TUNNELS)
            if url.path == "/__control/zones" and method == "GET":
                return self.reply(200, ZONES)
            if url.path == "/__control/zones" and method == "POST":
                ZONES[:] = [zone(z["name"], **{k: v for k, v in z.items() if k != "name"}) for z in json.loads(body)]
                return self.reply(200, ZONES)
            if url.path == "/__control/seed-zones":
                seed_zones()
                return self.reply(200, ZONES)
        return self.reply(404, {})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def public(rec):
    return {k: rec[k] for k in ("id", "type", "name", "content", "proxied", "ttl") if k in rec}


def txt_changed(rec):
    """Mirrors the zone's TXT values of one name into pebble-challtestsrv (called under LOCK)."""
    if rec.get("type") != "TXT" or not ARGS.challtestsrv:
        return
    host = rec["name"] + "."

    def post(route, obj):
        req = urllib.request.Request(ARGS.challtestsrv + route, data=json.dumps(obj).encode(), method="POST")
        urllib.request.urlopen(req, timeout=5).read()

    post("/clear-txt", {"host": host})
    for r in RECORDS.values():
        if r.get("type") == "TXT" and r["name"] == rec["name"]:
            post("/set-txt", {"host": host, "value": r["content"]})


def main():
    global ARGS, CA_KEY, CA_CERT
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--challtestsrv", default="")
    ARGS = p.parse_args()
    CA_KEY, CA_CERT = make_ca()
    seed_zones()
    with open(ARGS.dir + "/ca.pem", "wb") as f:
        f.write(CA_CERT.public_bytes(serialization.Encoding.PEM))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = sign(CA_KEY, CA_CERT, key.public_key(), ["127.0.0.1", "localhost"], 30)
    with open(ARGS.dir + "/listener.pem", "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.dir + "/listener.pem")
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
