"""Uploads images to the front end's POST /isos as a browser's form would, for process tests.

    frontend_upload.py URL SPEC...

Each SPEC is "filename:size:digest" (digest "right" for the file's own SHA-256, "wrong" for another
one, "none" for no expected_sha256 field) with an optional ":slow" that spreads the file over a few
seconds. All uploads run at once; the answers are printed as one JSON list of {"status", "body"}.
"""
import hashlib
import http.client
import json
import sys
import threading
import time
import urllib.parse


def content(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    out = bytearray()
    while len(out) < size:
        out += block
    return bytes(out[:size])


def upload(url, spec, results, index, start):
    parts = spec.split(":")
    filename, size, mode = parts[0], int(parts[1]), parts[2]
    slow = len(parts) > 3 and parts[3] == "slow"
    data = content(size, filename)
    digest = hashlib.sha256(data).hexdigest()
    if mode == "wrong":
        digest = hashlib.sha256(b"not the file").hexdigest()
    boundary = "----varnel-test-%d" % index
    head = b""
    if mode != "none":
        head += ("--%s\r\nContent-Disposition: form-data; name=\"expected_sha256\"\r\n\r\n%s\r\n" % (boundary, digest)).encode()
    head += ("--%s\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\nfrom the test\r\n" % boundary).encode()
    head += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % (boundary, filename)).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
    conn.putrequest("POST", u.path)
    conn.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
    conn.putheader("Content-Length", str(len(head) + len(data) + len(tail)))
    conn.putheader("HX-Request", "true")
    conn.endheaders()
    start.wait()
    conn.send(head)
    step = 256 << 10
    for at in range(0, len(data), step):
        conn.send(data[at:at + step])
        if slow:
            time.sleep(4.0 * step / max(len(data), 1))
    conn.send(tail)
    resp = conn.getresponse()
    results[index] = {"status": resp.status, "body": resp.read().decode("utf-8", "replace"), "sha256": digest}
    conn.close()


def main():
    url, specs = sys.argv[1], sys.argv[2:]
    results = [None] * len(specs)
    start = threading.Event()
    threads = [threading.Thread(target=upload, args=(url, s, results, i, start)) for i, s in enumerate(specs)]
    for t in threads:
        t.start()
    start.set()
    for t in threads:
        t.join()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
