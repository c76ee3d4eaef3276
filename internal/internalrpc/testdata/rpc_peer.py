"""A Python gRPC client of the RaftInternal service, independent of the C++ binding.

Usage: rpc_peer.py GEN_DIR SOCKET

Calls every method that the generated Python module declares for the service, by its full path,
with an empty request, then a path the service does not have, then Apply with bytes that do not
decode. Prints one line per call: "<what> <status code name> <details>"; a successful Status call
prints the answering node id as its details.
"""

import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from api.internalpb import tallyd_pb2  # noqa: E402

channel = grpc.insecure_channel("unix:" + sys.argv[2])
service = tallyd_pb2.DESCRIPTOR.services_by_name["RaftInternal"]


def call(path, request_bytes, response_class):
    stub = channel.unary_unary(path, request_serializer=lambda b: b,
                               response_deserializer=response_class.FromString)
    try:
        return "OK", stub(request_bytes, timeout=10)
    except grpc.RpcError as e:
        return e.code().name, e.details()


for method in service.methods:
    path = "/%s/%s" % (service.full_name, method.name)
    request = getattr(tallyd_pb2, method.input_type.name)()
    response_class = getattr(tallyd_pb2, method.output_type.name)
    code, answer = call(path, request.SerializeToString(), response_class)
    if code != "OK":
        print(method.name, code, answer)
    elif method.name == "Status":
        print(method.name, code, answer.node_id)
    else:
        print(method.name, code)

code, answer = call("/%s/NoSuchMethod" % service.full_name, b"", tallyd_pb2.StatusResponse)
print("NoSuchMethod", code, answer)
code, answer = call("/%s/Apply" % service.full_name, b"\x0a\x05ab", tallyd_pb2.ApplyResponse)
print("garbage", code, answer)
