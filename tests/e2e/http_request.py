#!/usr/bin/env python3
"""One HTTP request from inside a simulated Comb, where no curl runs, printed as `curl -si` would.

    http_request.py METHOD URL [-H 'Name: value']... [--data TEXT] [-F name=value | -F name=@path]...

-F fields make a multipart/form-data body, in the order given; "@path" sends the file's bytes
with its path as the file name.
"""
import http.client
import sys
import urllib.parse
import uuid


def main(argv):
    method, url = argv[0], argv[1]
    headers, data, fields = [], None, []
    i = 2
    while i < len(argv):
        flag, value = argv[i], argv[i + 1]
        i += 2
        if flag == "-H":
            name, _, v = value.partition(":")
            headers.append((name.strip(), v.strip()))
        elif flag == "--data":
            data = value.encode()
        elif flag == "-F":
            fields.append(value)
    if fields:
        boundary = uuid.uuid4().hex
        parts = []
        for f in fields:
            name, _, v = f.partition("=")
            if v.startswith("@"):
                with open(v[1:], "rb") as fh:
                    content = fh.read()
                disp = 'form-data; name="%s"; filename="%s"' % (name, v[1:])
                parts.append(b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disp.encode() +
                             b"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + b"\r\n")
            else:
                disp = 'form-data; name="%s"' % name
                parts.append(b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disp.encode() +
                             b"\r\n\r\n" + v.encode() + b"\r\n")
        data = b"".join(parts) + b"--" + boundary.encode() + b"--\r\n"
        headers.append(("Content-Type", "multipart/form-data; boundary=" + boundary))
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    conn.putrequest(method, u.path + ("?" + u.query if u.query else ""))
    for name, v in headers:
        conn.putheader(name, v)
    if data is not None:
        conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    resp = conn.getresponse()
    out = sys.stdout.buffer
    out.write(("HTTP/1.1 %d %s\r\n" % (resp.status, resp.reason)).encode())
    for name, v in resp.getheaders():
        out.write(("%s: %s\r\n" % (name, v)).encode())
    out.write(b"\r\n")
    out.write(resp.read())


if __name__ == "__main__":
    main(sys.argv[1:])
