"""An independent reader and writer of the replicated-state records.

Usage: peer.py GEN_DIR WORK_DIR

GEN_DIR holds the modules protoc generated for Python. In WORK_DIR the C++ side has written
"<name>.cpp.bin" files; this peer checks each against the record it builds itself with the same
filling rule, and writes its own encoding as "<name>.py.bin" for the C++ side to check:

  snapshot         a filled FSMSnapshotState
  command-N        a Command whose operation N holds a filled payload
  unknown          a VMDefinition with undeclared fields: decoded and written back unchanged
  oneof-last       (written only) the encodings of two commands, delete_vm then purge_vm, one after
                   the other: one command whose purge_vm operation wins
  vm-id-only       (written only) a VMDefinition holding only id "vm"

Filling rule (fill_record below; the C++ test has the same): every field outside a one-of gets a
value derived from a seed and its field number; record fields are filled down to depth 3; repeated
and map fields get two entries.
"""

import os
import sys

sys.path.insert(0, sys.argv[1])
work = sys.argv[2]

from google.protobuf import descriptor as d  # noqa: E402
from api.internalpb import state_pb2  # noqa: E402

F = d.FieldDescriptor
MAX_DEPTH = 3


def scalar(f, seed):
    b = seed * 64 + f.number
    t = f.type
    if t == F.TYPE_STRING:
        return "%s@%d é✓😀" % (f.full_name, seed)
    if t == F.TYPE_BYTES:
        return ("%s@%d" % (f.full_name, seed)).encode() + b"\x00\xff"
    if t == F.TYPE_BOOL:
        return True
    if t == F.TYPE_INT32:
        return -b
    if t == F.TYPE_INT64:
        return -(b << 32) - 1
    if t == F.TYPE_UINT32:
        return b | (1 << 31)
    if t == F.TYPE_UINT64:
        return (b << 32) | (1 << 63) | 1
    if t == F.TYPE_ENUM:
        # Odd numbers take a number the enumeration does not declare.
        return 100 + f.number if f.number % 2 else max(v.number for v in f.enum_type.values)
    raise ValueError("unexpected field type %d" % t)


def fill_record(m, seed, depth):
    for f in m.DESCRIPTOR.fields:
        if f.containing_oneof is not None:
            continue
        if f.message_type is not None and f.message_type.GetOptions().map_entry:
            value = f.message_type.fields_by_name["value"]
            target = getattr(m, f.name)
            for i in range(2):
                key = "%s-%d@%d" % (f.name, i, seed)
                if value.message_type is not None:
                    entry = target[key]
                    if depth < MAX_DEPTH:
                        fill_record(entry, seed * 4 + i + 1, depth + 1)
                else:
                    target[key] = scalar(value, seed * 4 + i + 1)
        elif f.label == F.LABEL_REPEATED:
            target = getattr(m, f.name)
            for i in range(2):
                if f.message_type is not None:
                    elem = target.add()
                    if depth < MAX_DEPTH:
                        fill_record(elem, seed * 4 + i + 1, depth + 1)
                else:
                    target.append(scalar(f, seed * 4 + i + 1))
        elif f.message_type is not None:
            if depth < MAX_DEPTH:
                fill_record(getattr(m, f.name), seed * 4 + 3, depth + 1)
        else:
            setattr(m, f.name, scalar(f, seed))


def filled_command(number):
    cmd = state_pb2.Command()
    f = cmd.DESCRIPTOR.fields_by_number[number]
    payload = getattr(cmd, f.name)
    payload.SetInParent()
    fill_record(payload, number, 1)
    return cmd


def filled_snapshot():
    s = state_pb2.FSMSnapshotState()
    fill_record(s, 1, 0)
    return s


def read(name):
    with open(os.path.join(work, name + ".cpp.bin"), "rb") as fh:
        return fh.read()


def write(name, data):
    with open(os.path.join(work, name + ".py.bin"), "wb") as fh:
        fh.write(data)


failures = []
checked = 0


def check(name, want):
    global checked
    got = type(want)()
    try:
        got.ParseFromString(read(name))
    except Exception as e:  # a decode failure is a finding, not a crash of the peer
        failures.append("%s: cannot decode: %s" % (name, e))
        return
    if got != want:
        failures.append("%s: decoded record differs\n--- decoded\n%s--- expected\n%s" % (name, got, want))
    checked += 1
    write(name, want.SerializeToString())


check("snapshot", filled_snapshot())
for field in state_pb2.Command.DESCRIPTOR.oneofs_by_name["op"].fields:
    cmd = filled_command(field.number)
    if cmd.WhichOneof("op") != field.name:
        failures.append("command-%d: %s is not the set operation" % (field.number, field.name))
    check("command-%d" % field.number, cmd)

vm = state_pb2.VMDefinition()
vm.ParseFromString(read("unknown"))
write("unknown", vm.SerializeToString())

first = state_pb2.Command()
first.delete_vm.id = "first"
second = state_pb2.Command()
second.purge_vm.id = "second"
write("oneof-last", first.SerializeToString() + second.SerializeToString())
write("vm-id-only", state_pb2.VMDefinition(id="vm").SerializeToString())

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok %d" % checked)
