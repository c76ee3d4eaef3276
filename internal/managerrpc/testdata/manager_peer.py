"""An independent ManagerService peer for the binding's tests: python3-grpcio over Python code that
protoc generated from the same schema.

  manager_peer.py client GEN_DIR TARGET
      Calls a server built on the binding and prints one JSON line per case, then "done".
  manager_peer.py serve-upload GEN_DIR SOCKET
      Serves UploadISO on a unix socket, prints "ready", takes one upload, answers it, and prints
      "report " followed by a JSON description of what arrived.
"""

import hashlib
import json
import sys
import threading
from concurrent import futures

import grpc

GEN_DIR = sys.argv[2]
sys.path.insert(0, GEN_DIR)

from api.rpc import manager_pb2  # noqa: E402
import reflection_subset_pb2 as refl  # noqa: E402
from google.protobuf import descriptor_pb2  # noqa: E402

SERVICE = "varnel.rpc.v1.ManagerService"
PREFIX = "/" + SERVICE + "/"


def emit(case, **fields):
    fields["case"] = case
    print(json.dumps(fields, sort_keys=True), flush=True)


def status_of(fn):
    try:
        fn()
        return {"code": 0, "details": ""}
    except grpc.RpcError as e:
        return {"code": e.code().value[0], "details": e.details()}


def client(target):
    channel = grpc.insecure_channel(target)
    md = (("authorization", "Bearer peer-key"),)

    def unary(name, request, response_type):
        call = channel.unary_unary(PREFIX + name,
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=response_type.FromString)
        return status_of(lambda: call(request, metadata=md, timeout=30))

    emit("unary Status", **unary("Status", manager_pb2.StatusRequest(), manager_pb2.StatusResponse))
    emit("unary HostPackages",
         **unary("HostPackages", manager_pb2.HostPackagesRequest(), manager_pb2.HostPackagesResponse))

    upload = channel.stream_unary(PREFIX + "UploadISO",
                                  request_serializer=manager_pb2.UploadISORequest.SerializeToString,
                                  response_deserializer=manager_pb2.UploadISOResponse.FromString)
    first = manager_pb2.UploadISORequest(metadata=manager_pb2.ISOUploadMetadata(name="a.iso"))
    emit("stream UploadISO", **status_of(lambda: upload(iter([first]), metadata=md, timeout=30)))

    console = channel.stream_stream(PREFIX + "ProxyVMConsole",
                                    request_serializer=manager_pb2.VMConsoleTunnelFrame.SerializeToString,
                                    response_deserializer=manager_pb2.VMConsoleTunnelFrame.FromString)
    opening = manager_pb2.VMConsoleTunnelFrame(open=manager_pb2.VMConsoleTunnelOpen(id="vm-1"))
    emit("stream ProxyVMConsole",
         **status_of(lambda: list(console(iter([opening]), metadata=md, timeout=30))))

    # A CreateVMRequest whose first field claims five bytes and carries two.
    raw = channel.unary_unary(PREFIX + "CreateVM")
    emit("garbage CreateVM", **status_of(lambda: raw(b"\x0a\x05ab", metadata=md, timeout=30)))

    reflect = channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    request_serializer=refl.ServerReflectionRequest.SerializeToString,
                                    response_deserializer=refl.ServerReflectionResponse.FromString)
    answers = list(reflect(iter([refl.ServerReflectionRequest(list_services=""),
                                 refl.ServerReflectionRequest(file_containing_symbol=SERVICE)]),
                           timeout=30))
    emit("reflection services", names=sorted(s.name for s in answers[0].list_services_response.service))
    files = [descriptor_pb2.FileDescriptorProto.FromString(b)
             for b in answers[1].file_descriptor_response.file_descriptor_proto]
    described = [f for f in files if any(s.name == "ManagerService" for s in f.service)]
    methods = [m for s in described[0].service for m in s.method] if described else []
    emit("reflection file", name=described[0].name if described else "",
         methods=[m.name for m in methods],
         streams=[m.name for m in methods if m.client_streaming or m.server_streaming])
    print("done", flush=True)


def serve_upload(socket_path):
    report = {}
    done = threading.Event()

    def upload(requests, context):
        report["authorization"] = [v for k, v in context.invocation_metadata() if k == "authorization"]
        kinds, sizes, digest, meta = [], [], hashlib.sha256(), None
        for req in requests:
            kind = req.WhichOneof("data")
            kinds.append(kind)
            if kind == "metadata":
                meta = req.metadata
            elif kind == "chunk":
                sizes.append(len(req.chunk))
                digest.update(req.chunk)
        report.update(kinds=kinds, chunk_sizes=sizes, total=sum(sizes), sha256=digest.hexdigest(),
                      name=meta.name if meta else "", expected_sha256=meta.expected_sha256 if meta else "")
        done.set()
        return manager_pb2.UploadISOResponse(name=report["name"], size_bytes=report["total"],
                                             sha256=report["sha256"])

    handler = grpc.method_handlers_generic_handler(SERVICE, {
        "UploadISO": grpc.stream_unary_rpc_method_handler(
            upload, request_deserializer=manager_pb2.UploadISORequest.FromString,
            response_serializer=manager_pb2.UploadISOResponse.SerializeToString),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[handler])
    server.add_insecure_port("unix:" + socket_path)
    server.start()
    print("ready", flush=True)
    done.wait()
    server.stop(grace=10).wait()
    print("report " + json.dumps(report, sort_keys=True), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "client":
        client(sys.argv[3])
    elif mode == "serve-upload":
        serve_upload(sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)
