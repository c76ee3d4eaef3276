#!/usr/bin/env python3
"""A browser's side of the front end's VM console tunnel, from inside a simulated Comb.

    console_ws.py open URL CA NAME SOURCE...   one tunnel from each source address in turn; prints
                                               "SOURCE banner <text>" or "SOURCE status <code>", then
                                               "ready", and holds every open tunnel until killed
    console_ws.py get URL CA NAME SOURCE [ORIGIN|plain]  one upgrade request sent by hand from
                                               SOURCE ("plain": no upgrade headers); prints the
                                               status code, the Content-Type and the body
    console_ws.py post URL CA NAME FORM        a form post; printed the same way
    console_ws.py page URL CA NAME             a plain GET; printed the same way
    console_ws.py probe URL CA NAME            the banner, a text message (dropped), the RFB version
                                               answer (the guest answers it), then a 2 MiB message,
                                               after which the tunnel must end

URL is wss://host:port/vms/<id>/console/ws; CA verifies the front end's certificate for NAME.
"""
import asyncio
import http.client
import socket
import ssl
import sys
import urllib.parse

import websockets


def context(ca):
    return ssl.create_default_context(cafile=ca)


async def connect(url, ca, name, source=None, origin=None):
    kwargs = {"ssl": context(ca), "server_hostname": name, "max_size": None, "open_timeout": 60,
              "ping_interval": None, "compression": None}
    if source:
        kwargs["local_addr"] = (source, 0)
    if origin:
        kwargs["origin"] = origin
    return await websockets.connect(url, **kwargs)


async def banner(ws):
    got = b""
    while len(got) < 12:
        m = await asyncio.wait_for(ws.recv(), 60)
        got += m if isinstance(m, bytes) else m.encode()
    return got


async def open_many(url, ca, name, sources):
    held = []
    for src in sources:
        try:
            ws = await connect(url, ca, name, src)
            b = await banner(ws)
            held.append(ws)
            print(src, "banner", b.decode(errors="replace").strip(), flush=True)
        except websockets.exceptions.InvalidStatusCode as e:
            print(src, "status", e.status_code, flush=True)
    print("ready", flush=True)
    while True:
        await asyncio.sleep(3600)


def request(url, ca, name, method, headers, body=None, source=None):
    u = urllib.parse.urlsplit(url)
    raw = socket.create_connection((u.hostname, u.port), timeout=60,
                                   source_address=(source, 0) if source else None)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    conn.sock = context(ca).wrap_socket(raw, server_hostname=name)
    headers = dict(headers, Host=u.netloc)
    conn.request(method, u.path + ("?" + u.query if u.query else ""), body=body, headers=headers)
    r = conn.getresponse()
    data = r.read() if r.status != 101 else b""
    print(r.status)
    print(r.getheader("Content-Type", ""))
    sys.stdout.write(data.decode(errors="replace"))


def get(url, ca, name, source, origin):
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    if origin == "plain":
        headers = {}
    elif origin:
        headers["Origin"] = origin
    request(url, ca, name, "GET", headers, source=source)


async def probe(url, ca, name):
    ws = await connect(url, ca, name)
    print("banner", (await banner(ws)).decode().strip(), flush=True)
    await ws.send("this text never reaches the guest")
    await ws.send(b"RFB 003.008\n")
    m = await asyncio.wait_for(ws.recv(), 60)
    print("answer", len(m) > 0, flush=True)
    await ws.send(b"\0" * (2 << 20))
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 60)
    except websockets.exceptions.ConnectionClosed:
        print("closed", flush=True)
    except asyncio.TimeoutError:
        print("still open", flush=True)


def main(argv):
    cmd, url, ca, name = argv[0], argv[1], argv[2], argv[3]
    if cmd == "open":
        asyncio.run(open_many(url, ca, name, argv[4:]))
    elif cmd == "get":
        get(url, ca, name, argv[4], argv[5] if len(argv) > 5 else None)
    elif cmd == "post":
        request(url, ca, name, "POST", {"Content-Type": "application/x-www-form-urlencoded"}, argv[4].encode())
    elif cmd == "page":
        request(url, ca, name, "GET", {})
    elif cmd == "probe":
        asyncio.run(probe(url, ca, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
