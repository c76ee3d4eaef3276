"""A Colony member as far as a joining Comb's poll sees it: GetJoinRequestStatus over TLS,
answering by the request id, written apart from keeperd.

  join_member.py GEN_DIR CERT KEY SEALED_FILE

Prints "port <port>" once it serves on 127.0.0.1, then "poll <request_id> <reservation_id>" for
each poll. Request ids:

  flipped   approved, with the envelope of SEALED_FILE with one ciphertext byte flipped
  sealed    approved, with the envelope of SEALED_FILE as it is
  nobundle  approved, with no sealed credentials
  errpin    an in-band error and a second PIN
  pin       pending at the code-verified stage, with a second PIN
"""

import base64
import json
import sys
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from api.rpc import manager_pb2 as pb  # noqa: E402


def unpadded(data):
    return base64.b64encode(data).decode().rstrip("=")


def flipped(envelope):
    e = json.loads(envelope)
    ct = bytearray(base64.b64decode(e["ciphertext"] + "=" * (-len(e["ciphertext"]) % 4)))
    ct[3] ^= 0x01
    e["ciphertext"] = unpadded(bytes(ct))
    return json.dumps(e).encode()


def main():
    cert, key = open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
    sealed = open(sys.argv[4], "rb").read()

    def status(raw, context):
        req = pb.GetJoinRequestStatusRequest.FromString(raw)
        print("poll %s %s" % (req.request_id, req.prepared_certificate_reservation_id or "-"), flush=True)
        resp = pb.GetJoinRequestStatusResponse()
        resp.request.request_id = req.request_id
        resp.request.node_id = "comb2"
        resp.request.status = pb.JOIN_REQUEST_STATUS_APPROVED
        resp.request.stage = pb.JOIN_REQUEST_STAGE_AUTHORIZED
        if req.request_id == "flipped":
            resp.sealed_credentials = flipped(sealed)
        elif req.request_id == "sealed":
            resp.sealed_credentials = sealed
        elif req.request_id == "errpin":
            resp.error = "GetJoinRequestStatus: this request was purged"
            resp.second_pin = "12345678"
        elif req.request_id == "pin":
            resp.request.status = pb.JOIN_REQUEST_STATUS_PENDING
            resp.request.stage = pb.JOIN_REQUEST_STAGE_CODE_VERIFIED
            resp.request.expires_at_unix = 1800000000
            resp.second_pin = "87654321"
            resp.second_pin_expires_at_unix = 1800000300
        return resp.SerializeToString()

    handler = grpc.method_handlers_generic_handler(
        "varnel.rpc.v1.ManagerService",
        {"GetJoinRequestStatus": grpc.unary_unary_rpc_method_handler(status)},
    )
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    print("port %d" % port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
