"""The record text that `Recordfeed.add_item` builds: exactly
`json.dumps(record, cls=Textifier)`, with every message exactly as
`MessageToJson` writes it, whether the publisher writes it natively or takes
the road through the JSON module, and whatever replaced globals say."""

import base64
import json
import math
import random
import subprocess
import sys
import textwrap
import types

import pytest
from google.protobuf import descriptor_pb2, json_format, message as pb_message

from korvantis.grpc.server import recordfeed
from korvantis.grpc.server.recordfeed import Recordfeed
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils import textifier
from korvantis.utils.textifier import Textifier

FD = json_format.descriptor.FieldDescriptor
MESSAGE_TYPES = sorted(api.DESCRIPTOR.message_types_by_name)


def record(data, **texts):
    rec = {"run_id": "run-1", "sim_id": "sim-unknown", "method": "Step", "category": "res"}
    rec.update(texts)
    rec["data"] = data
    return rec


@pytest.fixture
def feed():
    """A publisher that accepts records without running its threads."""
    f = Recordfeed(is_enabled=False)
    f.is_enabled = True
    f._batch = []
    f._items_processed = 0
    return f


@pytest.fixture
def printer_calls(monkeypatch):
    """Counts the calls of MessageToJson's printer (the function itself stays
    the original, so the native path stays open)."""
    calls = []
    original = json_format._Printer.ToJsonString

    def counting(self, *args, **kwargs):
        calls.append(args[0])
        return original(self, *args, **kwargs)

    monkeypatch.setattr(json_format._Printer, "ToJsonString", counting)
    return calls


def event_of(feed, rec):
    feed.add_item(rec)
    return feed._batch[-1]["event"]


# ------------------------------------------------------------------ edge values

FLOATS = [0.0, -0.0, 0.1, -2.5, 1.0, 1e-45, 1.17549435e-38, 3.4028234663852886e38,
          -3.4028234663852886e38, 16777216.0, 123456.789, 1e-5, 1e16, 0.3, math.inf, -math.inf,
          math.nan]
DOUBLES = [0.0, -0.0, 0.1, 0.1 + 0.2, 1.0, -1.5, 1e16, 1e15, 1e-4, 1e-5, 5e-324, 2.2250738585072014e-308,
           1.7976931348623157e308, 123456789.0, -123.0, 9999999999999998.0, 2.0**53, math.pi,
           math.inf, -math.inf, math.nan]
INT32 = [0, 1, -1, 2**31 - 1, -2**31, 255]
INT64 = [0, 1, -1, 2**63 - 1, -2**63, 2**53 + 1]
TEXTS = ["", "a", "float32", 'quote " and \\ backslash', "tab\tnew\nline\rcr\x08\x0c",
         "\x00\x01\x1f\x7f", "caf\u00e9", "\u4e2d\u6587", "\U0001f600 astral", "\u2028\u2029",
         "</script>", "mixed \u00e9\"\\\U0001f600"]


def byte_values(rng):
    sizes = [0, 1, 2, 3, 4, 27, 28, 29, 30, 52, 53, 100, 511, 512, 513, 700]
    return [bytes(rng.getrandbits(8) for _ in range(n)) for n in sizes]


# ------------------------------------------------------------------ table-driven cases

def f32(*values):
    return api.SpaceBounds(values=values)


CASES = {
    "empty message": api.CloseRequest(),
    "empty nested": api.SpaceInfo(space=api.Space()),
    "bool false in a oneof": api.DataType(bool=False),
    "bool true": api.DataType(bool=True),
    "int32 zero in a oneof": api.DataType(int32=0),
    "int32 min": api.DataType(int32=-2**31),
    "int64 as text": api.DataType(int64=-2**63),
    "int64 max": api.DataType(int64=2**63 - 1),
    "double nan": api.DataType(double=math.nan),
    "double -inf": api.DataType(float=-math.inf),
    "double repr": api.DataType(double=0.1 + 0.2),
    "double big": api.DataType(double=1e16),
    "double -0": api.DataType(double=-0.0),
    "floats shortest": f32(0.1, 0.3, 1e-45, 3.4028234663852886e38, 16777216.0, -0.0),
    "floats special": f32(math.nan, math.inf, -math.inf),
    "text escapes": api.DataType(string=TEXTS[4] + TEXTS[5]),
    "text non-ascii": api.DataType(string="caf\u00e9 \u4e2d \U0001f600"),
    "bytes empty in a oneof": api.DataType(bytes=b""),
    "bytes": api.DataType(bytes=bytes(range(256))),
    "bytes large": api.DataTypeArray(values=bytes(range(256)) * 4096, shape=[1024, 1024],
                                     dtype="uint8"),
    "optional unset": api.StepResponse(terminated=True),
    "optional zero": api.StepResponse(reward=0.0),
    "implicit presence defaults omitted": api.SpaceText(vocab_path="", vocab_size=0, length=3),
    "field names in camelCase": api.StateResponse(s_next=api.DataType(none=api.DataTypeNone()),
                                                  a_next=api.DataType(int32=1)),
    "repeated int64": api.SpaceMultiDiscrete(nvec=[2, 3], shape=[2], start=[-1, 0]),
    "repeated messages": api.ActionSpaceSampleResponse(
        action=[api.DataType(int32=1), api.DataType(), api.DataType(string="x")]),
    "map of one": api.DataTypeMap(values={"k\u00e9\"": api.DataType(int64=5)}),
    "map of many": api.DataTypeMap(values={f"key{i}": api.DataType(int32=i) for i in range(20)}),
    "map with empty value": api.Scenario(spaces={"a": api.Space(), "b": api.Space()}),
    "nested map in map": api.DataType(map=api.DataTypeMap(values={
        "inner": api.DataType(map=api.DataTypeMap(values={"x": api.DataType(bool=True)}))})),
    "graph": api.SpaceGraph(nodes=[api.GraphNode(name="n", input_spaces=["a", "b"],
                                                 kwargs={"t": api.GraphKwarg(text="v"),
                                                         "s": api.GraphKwarg(space=api.SpaceInfo())})],
                            node_space=api.SpaceInfo(space=api.Space(discrete=api.SpaceDiscrete(n=3))),
                            edges=api.SpaceInfo()),
    "step response": api.StepResponse(
        observation=api.DataType(array=api.DataTypeArray(values=b"\x00\x01\x02\x03" * 4,
                                                         shape=[4], dtype="float32")),
        reward=1.0, truncated=True, info=api.DataType(map=api.DataTypeMap())),
}


def nested(depth):
    root = inner = api.DataType()
    for _ in range(depth):
        inner = inner.tuple.values.add()
    inner.int32 = 1
    return root


@pytest.mark.parametrize("name", CASES)
def test_table_of_messages_written_natively(feed, printer_calls, name):
    message = CASES[name]
    rec = record(message)
    expected = json.dumps(rec, cls=Textifier)
    del printer_calls[:]
    assert event_of(feed, rec) == expected
    assert printer_calls == []  # written natively
    # and the message inside is MessageToJson's text
    assert json.loads(expected)["data"] == json_format.MessageToJson(message, indent=None)


@pytest.mark.parametrize("rec, native", [
    (record(nested(25)), True),
    (record(nested(100)), False),  # deeper than the native writer goes
    (record(api.DataType(int32=1), extra=None), False),
    (record(api.DataType(int32=1), extra=7), False),
    (record(descriptor_pb2.FileDescriptorProto(name="x.proto")), False),
    ({"data": api.DataType(int32=1), 5: "int key"}, False),
    (record(api.DataType(int32=1), method=type("Text", (str,), {})("Step")), False),
    (record("just text", run_id="\u00e9\x00\"\\"), True),
    ({}, True),
])
def test_records_outside_the_native_writer_give_the_same_text(feed, printer_calls, rec, native):
    expected = json.dumps(rec, cls=Textifier)
    del printer_calls[:]
    assert event_of(feed, rec) == expected
    has_message = any(isinstance(v, pb_message.Message) for v in rec.values())
    assert (printer_calls == []) == (native or not has_message)


def test_messages_of_one_type_growing_and_shrinking(feed, printer_calls):
    """Large messages are read otherwise than small ones: a type whose
    messages change size from record to record is written natively, exactly,
    every time."""
    info = api.DataType(map=api.DataTypeMap(values={"b\u00e9": api.DataType(double=0.5)},
                                            keys=["b\u00e9"]))
    big = bytes(range(256)) * 512
    for values in (big, big, b"\x01\x02\x03", b"", big[:70001], b"\xff" * 65536, b"\x00"):
        message = api.StepResponse(observation=api.DataType(array=api.DataTypeArray(
            values=values, shape=[len(values)], dtype="uint8")), reward=2.0, info=info)
        rec = record(message)
        expected = json.dumps(rec, cls=Textifier)
        del printer_calls[:]
        assert event_of(feed, rec) == expected, len(values)
        assert printer_calls == []


# ------------------------------------------------------------------ generated corpus

def is_repeated(field):
    # protobuf 6.31 added FieldDescriptor.is_repeated, and 7 has no `label`.
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == field.LABEL_REPEATED


def fill(message, rng, depth):
    """Sets a random selection of the fields of `message`, with edge values."""
    descriptor = message.DESCRIPTOR
    oneofs = {o.name: rng.choice(o.fields) for o in descriptor.oneofs}
    chosen_oneof = {f.name for f in oneofs.values()}
    for field in descriptor.fields:
        if field.containing_oneof is not None and field.name not in chosen_oneof:
            continue
        if rng.random() < 0.25:
            continue
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            target = getattr(message, field.name)
            for _ in range(rng.choice([0, 1, 1, 2, 3, 5])):
                key = rng.choice(TEXTS) + str(rng.randrange(100))
                if depth > 0:
                    fill(target[key], rng, depth - 1)
                else:
                    target[key]  # an empty value
            continue
        if is_repeated(field):
            target = getattr(message, field.name)
            for _ in range(rng.choice([0, 1, 2, 4])):
                if field.message_type is not None:
                    item = target.add()
                    if depth > 0:
                        fill(item, rng, depth - 1)
                else:
                    target.append(scalar(field, rng))
            continue
        if field.message_type is not None:
            sub = getattr(message, field.name)
            sub.SetInParent()
            if depth > 0:
                fill(sub, rng, depth - 1)
            continue
        setattr(message, field.name, scalar(field, rng))


def scalar(field, rng):
    kind = field.cpp_type
    if kind == FD.CPPTYPE_BOOL:
        return rng.random() < 0.5
    if kind == FD.CPPTYPE_INT32:
        return rng.choice(INT32 + [rng.randrange(-2**31, 2**31)])
    if kind == FD.CPPTYPE_INT64:
        return rng.choice(INT64 + [rng.randrange(-2**63, 2**63)])
    if kind == FD.CPPTYPE_FLOAT:
        return rng.choice(FLOATS + [rng.uniform(-1e6, 1e6)])
    if kind == FD.CPPTYPE_DOUBLE:
        return rng.choice(DOUBLES + [rng.uniform(-1e300, 1e300), rng.random()])
    if field.type == FD.TYPE_BYTES:
        return rng.choice(byte_values(rng))
    return rng.choice(TEXTS)


@pytest.mark.parametrize("type_name", MESSAGE_TYPES)
def test_generated_messages_of_every_type(feed, printer_calls, type_name):
    cls = getattr(api, type_name)
    rng = random.Random(f"korvantis-{type_name}")
    for i in range(40):
        message = cls()
        fill(message, rng, depth=i % 4)
        rec = record(message)
        expected = json.dumps(rec, cls=Textifier)
        del printer_calls[:]
        assert event_of(feed, rec) == expected, message
        assert printer_calls == [], message


def test_base64_of_every_length_up_to_200(feed, printer_calls):
    rng = random.Random(7)
    for n in list(range(201)) + [1000, 4096, 65537]:
        data = bytes(rng.getrandbits(8) for _ in range(n))
        rec = record(api.DataType(bytes=data))
        expected = json.dumps(rec, cls=Textifier)
        del printer_calls[:]
        event = event_of(feed, rec)
        assert printer_calls == []
        assert event == expected
        assert json.loads(json.loads(event)["data"])["bytes"] == base64.b64encode(data).decode()


# ------------------------------------------------------------------ replaced globals

def replace_calls(monkeypatch, where, name, make):
    calls = []
    original = getattr(where, name)
    monkeypatch.setattr(where, name, make(original, calls))
    return calls


def wrap(original, calls):
    def replacement(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)
    return replacement


class Recording:
    """A stand-in module that records the names read from it."""

    def __init__(self, module, calls):
        self._module, self._calls = module, calls

    def __getattr__(self, name):
        self._calls.append(name)
        return getattr(self._module, name)


def module_with(original, calls, attr):
    stand_in = types.SimpleNamespace(**{k: getattr(original, k) for k in dir(original)
                                        if not k.startswith("__")})
    setattr(stand_in, attr, wrap(getattr(original, attr), calls))
    return stand_in


@pytest.mark.parametrize("where, name, make", [
    (recordfeed, "json", lambda o, c: module_with(o, c, "dumps")),
    (json, "dumps", wrap),
    (recordfeed, "Textifier", lambda o, c: type("T", (o,), {"default": lambda s, obj: (
        c.append(obj), o.default(s, obj))[1]})),
    (Textifier, "default", lambda o, c: lambda s, obj: (c.append(obj), o(s, obj))[1]),
    (json.JSONEncoder, "iterencode", lambda o, c: lambda s, obj, **kw: (c.append(obj),
                                                                        o(s, obj, **kw))[1]),
    (textifier, "MessageToJson", wrap),
    (textifier, "numpy", Recording),
    (recordfeed, "uuid", lambda o, c: module_with(o, c, "uuid4")),
    (recordfeed.uuid, "uuid4", wrap),
    (recordfeed.uuid.os, "urandom", wrap),
], ids=["json", "json.dumps", "Textifier", "Textifier.default", "JSONEncoder.iterencode",
        "MessageToJson", "numpy", "uuid", "uuid.uuid4", "os.urandom"])
def test_replaced_globals_are_called(feed, monkeypatch, where, name, make):
    rec = record(CASES["step response"])
    expected = json.dumps(rec, cls=Textifier)
    # The native road first, so that its checks have seen everything in place.
    assert event_of(feed, rec) == expected
    calls = replace_calls(monkeypatch, where, name, make)
    assert event_of(feed, rec) == expected
    assert calls


def test_replaced_message_class_is_looked_up(feed, monkeypatch):
    # With `Message` replaced by a class no message derives from, a message is
    # no longer a message to Textifier: its text form is written instead.
    monkeypatch.setattr(textifier, "Message", type("Other", (), {}))
    rec = record(api.DataType(int32=1))
    assert event_of(feed, rec) == json.dumps(rec, cls=Textifier)
    assert json.loads(feed._batch[-1]["event"])["data"] == str(rec["data"])


# ------------------------------------------------------------------ entry ids

def test_a_forked_child_draws_other_entry_ids():
    script = textwrap.dedent("""
        import os
        from korvantis.grpc.server.recordfeed import Recordfeed
        feed = Recordfeed(is_enabled=False)
        feed.is_enabled = True
        feed._batch = []
        feed._items_processed = 0
        feed.add_item({"a": "b"})
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            feed.add_item({"a": "b"})
            os.write(w, feed._batch[-1]["entryId"].encode())
            os._exit(0)
        os.waitpid(pid, 0)
        feed.add_item({"a": "b"})
        child = os.read(r, 100).decode()
        print(child != feed._batch[-1]["entryId"], len(child))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["True", "36"], out.stderr


# ------------------------------------------------------------------ sidecar

def test_posted_batches_are_byte_identical_to_the_python_encoding(sidecar):
    feed = Recordfeed()
    try:
        recs = [record(CASES[name], method=name) for name in CASES]
        for rec in recs:
            feed.add_item(rec)
        entries = sidecar.wait_for_entries(len(recs))
    finally:
        feed.set_enabled(False)
    assert [e["event"] for e in entries] == [json.dumps(r, cls=Textifier) for r in recs]
    # Each body as requests encodes the batch of the pure-Python entries.
    events = iter(json.dumps(r, cls=Textifier) for r in recs)
    for request in sidecar.requests:
        batch = [{"entryId": e["entryId"], "event": next(events),
                  "contentType": "application/json"} for e in request["json"]]
        assert request["body"] == json.dumps(batch, allow_nan=False).encode()
