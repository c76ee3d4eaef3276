"""A fake tallyd for the client's tests: python3-grpcio serving two RaftInternal methods on a unix
socket, with tallyd's internal-token check.

  fake_tallyd.py GEN_DIR SOCKET TOKEN

Status answers node_id = the "authorization" values it received, joined by "|"; ListVMsLocal
answers one VM named after the method, so that a test can tell the paths apart. A missing or
wrong token is refused with Unauthenticated, as tallyd does. Prints "ready" once it listens and
serves until killed.
"""

import sys
import threading
from concurrent import futures

import grpc

sys.path.insert(0, sys.argv[1])
from api.internalpb import tallyd_pb2  # noqa: E402

SOCKET, TOKEN = sys.argv[2], sys.argv[3]


def check(context):
    values = [v for k, v in context.invocation_metadata() if k == "authorization"]
    if not values:
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing internal token")
    got = values[0][7:] if len(values[0]) > 7 and values[0].startswith("Bearer ") else values[0]
    if got != TOKEN:
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid internal token")
    return values


def status(request, context):
    return tallyd_pb2.StatusResponse(node_id="|".join(check(context)))


def list_vms_local(request, context):
    check(context)
    response = tallyd_pb2.ListVMsResponse()
    response.vms.add().id = "from-ListVMsLocal"
    return response


handler = grpc.method_handlers_generic_handler("varnel.internal.v1.RaftInternal", {
    "Status": grpc.unary_unary_rpc_method_handler(
        status, request_deserializer=tallyd_pb2.StatusRequest.FromString,
        response_serializer=tallyd_pb2.StatusResponse.SerializeToString),
    "ListVMsLocal": grpc.unary_unary_rpc_method_handler(
        list_vms_local, request_deserializer=tallyd_pb2.ListVMsRequest.FromString,
        response_serializer=tallyd_pb2.ListVMsResponse.SerializeToString),
})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[handler])
server.add_insecure_port("unix:" + SOCKET)
server.start()
print("ready", flush=True)
threading.Event().wait()
