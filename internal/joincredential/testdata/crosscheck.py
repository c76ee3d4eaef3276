#!/usr/bin/python3
"""An envelope opener and sealer written apart from keeperd's, on python3-cryptography.

  crosscheck.py open <cases.json>   opens every envelope keeperd sealed, with the exact additional
                                    data, checks member order and field lengths, and checks that
                                    every single-byte change (of a field, of the additional data,
                                    the algorithm swapped) makes opening fail.
  crosscheck.py seal <cases.json>   seals each case's plaintext to its certificate and prints the
                                    envelopes, one JSON object per line, for keeperd to open.
  crosscheck.py derive <cases.json> prints both peer-key derivations of each case's token, ids.
  crosscheck.py decrypt <cases.json> prints each envelope's plaintext, one JSON object per line.

Every failure is printed and makes the exit status 1.
"""
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography import x509
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P256 = "p256-hkdf-sha256-aes256gcm"
RSA = "rsa-oaep-sha256-aes256gcm"
JOIN_PEER_KEY_LABEL = b"varnel-join-peer-key-v1\x00"
COLONY_PEER_KEY_LABEL = b"varnel-colony-peer-key-v1\x00"
API_KEY_PREFIX = "vnl_"

failures = []


def fail(text):
    failures.append(text)
    print("FAIL " + text)


def b64d(text):
    if "=" in text:
        raise ValueError("padded base64")
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def b64e(data):
    return base64.b64encode(data).decode().rstrip("=")


def oaep(label):
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=label)


def content_key(env, key, aad):
    if env["algorithm"] == P256:
        eph = b64d(env["ephemeral"])
        if len(eph) != 97:
            raise ValueError("ephemeral is not 97 bytes")
        if not isinstance(key, ec.EllipticCurvePrivateKey):
            raise ValueError("P-256 envelope for a non-EC key")
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), eph[32:])
        shared = key.exchange(ec.ECDH(), peer)
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=eph[:32], info=aad).derive(shared)
    if env["algorithm"] == RSA:
        if not isinstance(key, rsa.RSAPrivateKey):
            raise ValueError("RSA envelope for a non-RSA key")
        return key.decrypt(b64d(env["wrapped_key"]), oaep(aad))
    raise ValueError("unknown algorithm " + env["algorithm"])


def open_envelope(text, key, aad):
    env = json.loads(text)
    if env["version"] != 1:
        raise ValueError("version")
    nonce = b64d(env["nonce"])
    if len(nonce) != 12:
        raise ValueError("nonce length")
    return AESGCM(content_key(env, key, aad)).decrypt(nonce, b64d(env["ciphertext"]), aad)


def refuses(text, key, aad):
    try:
        open_envelope(text, key, aad)
    except (ValueError, InvalidTag, KeyError, TypeError):
        return True
    return False


def flipped(data, i):
    return data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]


def check_open(case):
    name = case["name"]
    key = serialization.load_pem_private_key(case["key_pem"].encode(), password=None)
    aad = bytes.fromhex(case["aad_hex"])
    text = case["envelope"]
    env = json.loads(text)
    if text != json.dumps(env, separators=(",", ":")):
        fail(name + ": the envelope is not compact JSON")
    want_keys = ["version", "algorithm", "ephemeral", "nonce", "ciphertext"]
    if env.get("algorithm") == RSA:
        want_keys = ["version", "algorithm", "wrapped_key", "nonce", "ciphertext"]
    if list(env.keys()) != want_keys:
        fail("%s: members %s, want %s" % (name, list(env.keys()), want_keys))
    if env.get("algorithm") != case["algorithm"]:
        fail("%s: algorithm %r, want %r" % (name, env.get("algorithm"), case["algorithm"]))
    if len(env["nonce"]) != 16:
        fail("%s: nonce of %d characters" % (name, len(env["nonce"])))
    if "ephemeral" in env and len(env["ephemeral"]) != 130:
        fail("%s: ephemeral of %d characters" % (name, len(env["ephemeral"])))
    if "wrapped_key" in env:
        modulus = key.key_size // 8
        if len(b64d(env["wrapped_key"])) != modulus:
            fail("%s: wrapped key is not %d bytes" % (name, modulus))
    try:
        plain = open_envelope(text, key, aad)
    except Exception as e:  # noqa: BLE001 - any failure here is the finding
        fail("%s: does not open: %r" % (name, e))
        return
    if plain != bytes.fromhex(case["plaintext_hex"]):
        fail(name + ": opens to another plaintext")
    for i in range(len(aad)):
        if not refuses(text, key, flipped(aad, i)):
            fail("%s: opens with additional-data byte %d changed" % (name, i))
    if not refuses(text, key, aad[:-1]) or not refuses(text, key, aad + b"\x00"):
        fail(name + ": opens with the additional data cut or extended")
    for field in ("ephemeral", "wrapped_key", "nonce", "ciphertext"):
        if field not in env:
            continue
        raw = b64d(env[field])
        for i in range(len(raw)):
            changed = dict(env)
            changed[field] = b64e(flipped(raw, i))
            if not refuses(json.dumps(changed), key, aad):
                fail("%s: opens with byte %d of %s changed" % (name, i, field))
    swapped = dict(env)
    swapped["algorithm"] = RSA if env["algorithm"] == P256 else P256
    if not refuses(json.dumps(swapped), key, aad):
        fail(name + ": opens with the algorithm swapped")
    print("ok open " + name)


def seal(case):
    envelope = seal_envelope(case["cert_pem"], bytes.fromhex(case["plaintext_hex"]), bytes.fromhex(case["aad_hex"]))
    print(json.dumps({"name": case["name"], "envelope": envelope}))


def seal_envelope(cert_pem, plain, aad):
    """The envelope (compact JSON text) of plain for the holder of cert_pem's key, bound to aad."""
    cert = x509.load_pem_x509_certificate(cert_pem.encode())
    pub = cert.public_key()
    nonce = os.urandom(12)
    if isinstance(pub, ec.EllipticCurvePublicKey):
        one_time = ec.generate_private_key(ec.SECP256R1())
        salt = os.urandom(32)
        shared = one_time.exchange(ec.ECDH(), pub)
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=aad).derive(shared)
        point = one_time.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        env = {"version": 1, "algorithm": P256, "ephemeral": b64e(salt + point)}
    else:
        key = os.urandom(32)
        env = {"version": 1, "algorithm": RSA, "wrapped_key": b64e(pub.encrypt(key, oaep(aad)))}
    env["nonce"] = b64e(nonce)
    env["ciphertext"] = b64e(AESGCM(key).encrypt(nonce, plain, aad))
    return json.dumps(env, separators=(",", ":"))


def derive(case):
    token = case["token"].encode()
    message = JOIN_PEER_KEY_LABEL + case["request_id"].encode() + b"\x00" + case["node_id"].encode()
    join = hmac.new(token, message, hashlib.sha256).digest()
    colony = hmac.new(token, COLONY_PEER_KEY_LABEL, hashlib.sha256).digest()
    out = {"name": case["name"],
           "join": API_KEY_PREFIX + base64.urlsafe_b64encode(join).decode().rstrip("="),
           "colony": API_KEY_PREFIX + base64.urlsafe_b64encode(colony).decode().rstrip("=")}
    print(json.dumps(out))


def decrypt(case):
    key = serialization.load_pem_private_key(case["key_pem"].encode(), password=None)
    try:
        plain = open_envelope(case["envelope"], key, bytes.fromhex(case["aad_hex"]))
    except Exception as e:  # noqa: BLE001 - reported as the case's failure
        fail("%s: does not open: %r" % (case["name"], e))
        return
    print(json.dumps({"name": case["name"], "plaintext": plain.decode()}))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        cases = json.load(f)
    for case in cases:
        {"open": check_open, "seal": seal, "derive": derive, "decrypt": decrypt}[mode](case)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
