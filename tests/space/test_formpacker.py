"""The space writer: Formpacker."""

import types

import gymnasium.spaces as gym_space
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import formpacker
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker


# ---------------------------------------------------------------- stand-ins
# Small objects with the shape the scenario classes give the writer: a class
# named `Scenario` with a `state` dict of entries that carry `space`.


class RangeEntry:
    def __init__(self, low, high):
        self.space = gym_space.Box(low=float(low), high=float(high), dtype=np.float32)


class ChoiceEntry:
    def __init__(self, options):
        self.space = gym_space.Discrete(options)


class PinEntry:
    def __init__(self, text):
        self.space = text


class Scenario:
    def __init__(self, state):
        self.state = dict(state)


# ---------------------------------------------------------------- module layout


def test_module_globals_in_import_order():
    names = [n for n in vars(formpacker) if not n.startswith("__")]
    assert names == ["proto", "gym_space", "np", "Valuepacker", "Formpacker"]
    assert formpacker.proto is proto
    assert formpacker.gym_space is gym_space
    assert formpacker.np is np
    assert formpacker.Valuepacker is Valuepacker


def test_class_is_plain_with_static_operations_in_order():
    assert Formpacker.__bases__ == (object,)
    assert str(Formpacker) == "<class 'korvantis.utils.formpacker.Formpacker'>"
    ops = [n for n in vars(Formpacker) if not n.startswith("__")]
    assert ops == [
        "wrap_in_space",
        "serialize",
        "serialize_space_generic",
        "serialize_space_box",
        "serialize_space_discrete",
        "serialize_space_tuple",
        "serialize_space_dict",
        "serialize_scenario_dict",
        "serialize_space_multi_binary",
        "serialize_space_multi_discrete",
        "serialize_space_text",
        "serialize_space_sequence",
        "serialize_space_graph",
        "serialize_space_constant",
        "serialize_action_space",
    ]
    assert all(isinstance(vars(Formpacker)[n], staticmethod) for n in ops)


@pytest.mark.parametrize(
    "name, param, annotation, result",
    [
        ("serialize_space_box", "box", "gym_space.Box", "proto.SpaceBox"),
        ("serialize_space_discrete", "discrete", "gym_space.Discrete", "proto.SpaceDiscrete"),
        ("serialize_space_tuple", "tuple", "gym_space.Tuple", "proto.SpaceTuple"),
    ],
)
def test_annotated_writers(name, param, annotation, result):
    assert getattr(Formpacker, name).__annotations__ == {param: annotation, "return": result}


def test_parameters_may_be_passed_by_keyword():
    assert isinstance(Formpacker.serialize(data=gym_space.Discrete(2)), proto.SpaceDiscrete)
    assert Formpacker.wrap_in_space(space=proto.SpaceBox()).HasField("box")
    msg = proto.SpaceBox()
    assert Formpacker.serialize_space_generic(msg=msg, shape=gym_space.Discrete(2)) is msg


# ---------------------------------------------------------------- wrap_in_space


@pytest.mark.parametrize(
    "kind, member",
    [
        (proto.SpaceBox, "box"),
        (proto.SpaceDict, "dict"),
        (proto.SpaceDiscrete, "discrete"),
        (proto.SpaceGraph, "graph"),
        (proto.SpaceMultiBinary, "multi_binary"),
        (proto.SpaceMultiDiscrete, "multi_discrete"),
        (proto.SpaceSequence, "sequence"),
        (proto.SpaceText, "text"),
        (proto.SpaceTuple, "tuple"),
        (proto.SpaceConstant, "constant"),
    ],
)
def test_wrap_in_space_puts_each_kind_in_its_member(kind, member):
    space = Formpacker.wrap_in_space(kind())
    assert type(space) is proto.Space
    assert space.WhichOneof("kind") == member


def test_wrap_in_space_copies_the_kind_message():
    box = proto.SpaceBox(shape=[2])
    space = Formpacker.wrap_in_space(box)
    box.shape.append(7)
    assert list(space.box.shape) == [2]


def test_wrap_in_space_returns_a_space_itself():
    space = proto.Space()
    assert Formpacker.wrap_in_space(space) is space


@pytest.mark.parametrize("value", [None, 3, proto.DataType(), proto.SpaceInfo(), gym_space.Discrete(2)])
def test_wrap_in_space_rejects_anything_else(value):
    with pytest.raises(ValueError) as info:
        Formpacker.wrap_in_space(value)
    assert str(info.value) == "Unsupported action space type: " + str(type(value))


# ---------------------------------------------------------------- serialize routing


class OwnBox(gym_space.Box):
    """A subclass: class tests include subclasses."""


@pytest.mark.parametrize(
    "space, result_type, member",
    [
        (gym_space.Box(0, 1, (2,)), proto.SpaceBox, None),
        (OwnBox(0, 1, (2,)), proto.SpaceBox, None),
        (gym_space.Discrete(3), proto.SpaceDiscrete, None),
        (gym_space.Tuple([gym_space.Discrete(2)]), proto.SpaceTuple, None),
        (gym_space.Dict({"a": gym_space.Discrete(2)}), proto.SpaceDict, None),
        (gym_space.MultiBinary(3), proto.Space, "multi_binary"),
        (gym_space.MultiDiscrete([2, 3]), proto.Space, "multi_discrete"),
        (gym_space.Text(4), proto.Space, "text"),
        (gym_space.Sequence(gym_space.Discrete(2)), proto.Space, "sequence"),
        (gym_space.Graph(gym_space.Discrete(2), None), proto.Space, "graph"),
    ],
)
def test_serialize_returns_bare_or_wrapped_by_kind(space, result_type, member):
    result = Formpacker.serialize(space)
    assert type(result) is result_type
    if member is not None:
        assert result.WhichOneof("kind") == member
    assert Formpacker.wrap_in_space(result).WhichOneof("kind") is not None


@pytest.mark.parametrize(
    "value",
    [True, False, 3, -7, "a", "", 2.5, np.int32(4), np.int64(5), np.float64(0.5)],
    ids=repr,
)
def test_serialize_constants(value):
    result = Formpacker.serialize(value)
    assert type(result) is proto.Space
    assert result.WhichOneof("kind") == "constant"
    assert result.constant.constant == Valuepacker.serialize(value)


@pytest.mark.parametrize(
    "value",
    [None, [1, 2], {"a": 1}, (1,), np.float32(0.5), np.bool_(True), np.int16(3), object(),
     gym_space.Space()],
    ids=repr,
)
def test_serialize_gives_none_for_unknown_values(value):
    assert Formpacker.serialize(value) is None


def test_serialize_of_a_scenario_message_fails_on_state():
    # Its type text holds "Scenario", so it is taken for a scenario object.
    with pytest.raises(AttributeError, match="state"):
        Formpacker.serialize(proto.Scenario())


# ---------------------------------------------------------------- Box


def test_box_bounds_and_shape():
    msg = Formpacker.serialize(gym_space.Box(np.array([0, -1]), np.array([1, 1]), (2,), dtype=np.float32))
    assert list(msg.low.values) == [0.0, -1.0]
    assert list(msg.high.values) == [1.0, 1.0]
    assert list(msg.shape) == [2]
    assert Formpacker.wrap_in_space(msg).HasField("box")


def test_box_bounds_travel_as_float32():
    msg = Formpacker.serialize(gym_space.Box(0.1, 0.5, (1,), dtype=np.float64))
    assert list(msg.low.values) == [0.10000000149011612]
    assert all(type(v) is float for v in msg.low.values)


def test_integer_box_sends_float_bounds():
    msg = Formpacker.serialize(gym_space.Box(-3, 7, (2,), dtype=np.int64))
    assert list(msg.low.values) == [-3.0, -3.0]
    assert list(msg.high.values) == [7.0, 7.0]


def test_box_bounds_flattened_row_by_row():
    low = np.arange(6, dtype=np.float32).reshape(2, 3)
    msg = Formpacker.serialize(gym_space.Box(low, low + 10))
    assert list(msg.shape) == [2, 3]
    assert list(msg.low.values) == [0, 1, 2, 3, 4, 5]
    assert list(msg.high.values) == [10, 11, 12, 13, 14, 15]


def test_box_bounds_of_column_major_arrays_are_row_major():
    low = np.asfortranarray(np.arange(6, dtype=np.float64).reshape(2, 3))
    box = types.SimpleNamespace(low=low, high=low, shape=(2, 3), _np_random=None)
    assert list(Formpacker.serialize_space_box(box).low.values) == [0, 1, 2, 3, 4, 5]


def test_box_infinite_bounds():
    msg = Formpacker.serialize(gym_space.Box(-np.inf, np.inf, (2,)))
    assert list(msg.low.values) == [-np.inf, -np.inf]
    assert list(msg.high.values) == [np.inf, np.inf]


def test_box_boundedness_travels_per_element():
    # gymnasium takes it from the bounds before it casts them to int16
    with np.errstate(invalid="ignore"):
        box = gym_space.Box(np.array([-np.inf, 0]), np.array([1, np.inf]), dtype=np.int16)
    msg = Formpacker.serialize(box)
    assert (msg.low.bounded, msg.high.bounded) == (b"\0\1", b"\1\0")
    box.bounded_below = [True, True]
    with pytest.raises(ValueError, match=r"^\[Serializer\] Box.bounded_below must be a bool "
                                         r"array of the box's shape \(2,\), not \[True, True\]$"):
        Formpacker.serialize(box)


def test_box_without_shape_sends_one_by_one():
    box = types.SimpleNamespace(low=np.zeros(1), high=np.ones(1), shape=None, _np_random=None)
    assert list(Formpacker.serialize_space_box(box).shape) == [1, 1]


# ---------------------------------------------------------------- seed


@pytest.mark.parametrize(
    "make",
    [
        lambda seed: gym_space.Box(0, 1, (3,), seed=seed),
        lambda seed: gym_space.Discrete(10, seed=seed),
        lambda seed: gym_space.Tuple([gym_space.Discrete(10)], seed=seed),
    ],
    ids=["box", "discrete", "tuple"],
)
def test_seed_is_zero_for_a_seeded_space_and_leaves_its_samples_alone(make):
    unseeded = make(None)
    assert not Formpacker.serialize(unseeded).HasField("seed")
    assert unseeded._np_random is None  # reading it did not create a generator

    seeded, twin = make(123), make(123)
    msg = Formpacker.serialize(seeded)
    assert msg.HasField("seed") and msg.seed == 0
    for _ in range(5):
        assert np.array_equal(np.asarray(seeded.sample(), dtype=object),
                              np.asarray(twin.sample(), dtype=object))


def test_dict_carries_no_seed():
    msg = Formpacker.serialize(gym_space.Dict({"a": gym_space.Discrete(2)}, seed=4))
    assert type(msg) is proto.SpaceDict
    assert "seed" not in [f.name for f in msg.DESCRIPTOR.fields]


# ---------------------------------------------------------------- other kinds


def test_discrete_n_and_start():
    msg = Formpacker.serialize(gym_space.Discrete(5, start=2))
    assert (msg.n, msg.start) == (5, 2)


def test_discrete_negative_start():
    assert Formpacker.serialize(gym_space.Discrete(3, start=-4)).start == -4


# gymnasium 1.x's Discrete and Dict as stand-ins, so that every line runs them.
@pytest.mark.parametrize("dtype, sent", [(np.uint8, "uint8"), (">i2", ">i2"), (np.int64, None)])
def test_discrete_element_type_travels_unless_it_is_int64(dtype, sent):
    discrete = types.SimpleNamespace(n=np.dtype(dtype).type(4), start=np.dtype(dtype).type(2),
                                     dtype=np.dtype(dtype), _np_random=None)
    msg = Formpacker.serialize_space_discrete(discrete)
    assert (msg.n, msg.start, msg.HasField("dtype")) == (4, 2, sent is not None)
    assert msg.dtype == (sent or "")
    assert not Formpacker.serialize(gym_space.Discrete(3)).HasField("dtype")


@pytest.mark.parametrize("sort_keys, sent", [(False, True), (True, False), (None, False)],
                         ids=["unsorted", "sorted", "0.29-without-it"])
def test_dict_sort_keys_travels_when_false(sort_keys, sent):
    dict_space = types.SimpleNamespace(spaces={"z": gym_space.Discrete(2), "a": gym_space.Discrete(3)})
    if sort_keys is not None:
        dict_space.sort_keys = sort_keys
    msg = Formpacker.serialize_space_dict(dict_space)
    assert list(msg.keys) == ["z", "a"]
    assert msg.HasField("sort_keys") == sent and msg.sort_keys is False


@pytest.mark.parametrize("charset, shown", [(("ab", "c"), "'ab'"), (("", "q"), "''"),
                                            (("a", 7), "7")], ids=repr)
def test_text_charset_of_other_than_single_characters_is_refused(charset, shown):
    # gymnasium 0.29 and 1.1 take such charsets; the text on the wire would split them.
    text = types.SimpleNamespace(max_length=4, min_length=1, characters="".join(map(str, charset)),
                                 character_list=charset)
    with pytest.raises(ValueError) as err:
        Formpacker.serialize_space_text(text)
    assert str(err.value).startswith(
        "[Serializer] Cannot serialize a Text space whose charset holds %s: " % shown)


def test_tuple_children_are_one_level_of_space():
    msg = Formpacker.serialize(gym_space.Tuple([gym_space.Box(0, 1, (2,)), gym_space.MultiDiscrete([2, 3])]))
    assert [s.WhichOneof("kind") for s in msg.spaces] == ["box", "multi_discrete"]
    assert list(msg.spaces[1].multi_discrete.nvec) == [2, 3]


def test_dict_has_the_space_keys():
    space = gym_space.Dict({"pos": gym_space.Box(0, 1, (2,)), "mode": gym_space.Discrete(3)})
    msg = Formpacker.serialize(space)
    assert set(msg.spaces) == {"pos", "mode"}
    assert msg.spaces["pos"].HasField("box") and msg.spaces["mode"].HasField("discrete")


@pytest.mark.parametrize(
    "space, size, n",
    [(gym_space.MultiBinary(4), [4], 4), (gym_space.MultiBinary((2, 3)), [2, 3], None),
     (gym_space.MultiBinary([5]), [5], None)],
    ids=["int", "shape", "one-element-list"],
)
def test_multi_binary_size_and_n(space, size, n):
    msg = Formpacker.serialize(space).multi_binary
    assert list(msg.size) == size
    assert msg.HasField("n") == (n is not None)
    if n is not None:
        assert msg.n == n


def test_multi_discrete_flattened_with_shape_and_start():
    space = gym_space.MultiDiscrete([[3, 4, 5], [6, 7, 8]], start=[[0, 1, 2], [-1, 0, 5]])
    msg = Formpacker.serialize(space).multi_discrete
    assert list(msg.nvec) == [3, 4, 5, 6, 7, 8]
    assert list(msg.shape) == [2, 3]
    assert list(msg.start) == [0, 1, 2, -1, 0, 5]


def test_text_lengths_and_charset():
    msg = Formpacker.serialize(gym_space.Text(9, min_length=2, charset="cab")).text
    assert (msg.length, msg.min_length, msg.charset, msg.vocab_size, msg.vocab_path) == (
        9, 2, "abc", 3, "")


def test_sequence_carries_its_feature_space_and_stack():
    msg = Formpacker.serialize(gym_space.Sequence(gym_space.Discrete(4), stack=True)).sequence
    assert msg.stack is True and msg.max_length == 0
    assert msg.space.space.discrete.n == 4


def test_gymnasium_graph_node_and_edge_spaces():
    msg = Formpacker.serialize(gym_space.Graph(gym_space.Box(0, 1, (3,)), gym_space.Discrete(4))).graph
    assert list(msg.node_space.space.box.shape) == [3]
    assert msg.edges.space.discrete.n == 4
    assert len(msg.nodes) == 0


def test_gymnasium_graph_without_edge_space_leaves_edges_unset():
    msg = Formpacker.serialize(gym_space.Graph(gym_space.Discrete(2), None)).graph
    assert msg.HasField("node_space") and not msg.HasField("edges")


class NodeGraph(gym_space.Graph):
    """A graph described by node mappings."""

    def __init__(self, nodes):
        super().__init__(gym_space.Discrete(2), None)
        self.nodes = nodes


class NodesOnly:
    def __init__(self, nodes):
        self.nodes = nodes


def node(name, kwargs=None):
    return {"name": name, "input_spaces": ["in"], "output_spaces": ["out1", "out2"],
            "kwargs": kwargs or {}}


@pytest.mark.parametrize("graph_class", [NodeGraph, NodesOnly])
def test_graph_of_node_mappings(graph_class):
    nodes = [node("a", {"rate": 0.5, "obs": gym_space.Box(0, 1, (2,))}), node("b")]
    result = Formpacker.serialize_space_graph(graph_class(nodes))
    msg = result.graph
    assert [n.name for n in msg.nodes] == ["a", "b"]
    first = msg.nodes[0]
    assert list(first.input_spaces) == ["in"] and list(first.output_spaces) == ["out1", "out2"]
    assert first.kwargs["rate"].text == "0.5"
    assert list(first.kwargs["obs"].space.space.box.shape) == [2]
    assert len(msg.nodes[1].kwargs) == 0
    assert msg.HasField("node_space") == (graph_class is NodeGraph)


def test_graph_node_missing_a_key_fails_with_key_error():
    bad = node("a")
    del bad["output_spaces"]
    with pytest.raises(KeyError, match="output_spaces"):
        Formpacker.serialize_space_graph(NodesOnly([bad]))


def test_serialize_action_space_is_space_info_bytes():
    data = Formpacker.serialize_action_space(gym_space.Box(0, 1, (2,)))
    assert type(data) is bytes
    info = proto.SpaceInfo.FromString(data)
    assert info.space == Formpacker.wrap_in_space(Formpacker.serialize(gym_space.Box(0, 1, (2,))))


# ---------------------------------------------------------------- scenarios


def test_scenario_of_range_choice_and_pin_entries():
    scenario = Scenario({"r": RangeEntry(0, 1), "c": ChoiceEntry(3), "p": PinEntry("x")})
    msg = Formpacker.serialize(scenario)
    assert type(msg) is proto.Scenario
    assert set(msg.spaces) == {"r", "c", "p"}
    assert list(msg.spaces["r"].box.low.values) == [0.0]
    assert list(msg.spaces["r"].box.high.values) == [1.0]
    assert (msg.spaces["c"].discrete.n, msg.spaces["c"].discrete.start) == (3, 0)
    assert msg.spaces["p"].constant.constant == Valuepacker.serialize("x")
    assert Formpacker.serialize_scenario_dict(scenario) == msg


@pytest.mark.parametrize("constant", [7, True, 0.25, "mode"], ids=repr)
def test_scenario_constants(constant):
    msg = Formpacker.serialize_scenario_dict(Scenario({"k": PinEntry(constant)}))
    assert msg.spaces["k"].constant.constant == Valuepacker.serialize(constant)


def test_empty_scenario():
    msg = Formpacker.serialize_scenario_dict(Scenario({}))
    assert type(msg) is proto.Scenario and len(msg.spaces) == 0


@pytest.mark.parametrize("value", [None, [1, 2], {"a": 1}], ids=repr)
def test_scenario_entry_without_conversion_fails(value):
    with pytest.raises(ValueError) as info:
        Formpacker.serialize_scenario_dict(Scenario({"ok": ChoiceEntry(2), "bad": PinEntry(value)}))
    assert str(info.value) == "Unsupported action space type: " + str(type(None))


def test_scenario_entry_without_space_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        Formpacker.serialize_scenario_dict(Scenario({"x": object()}))


def test_scenario_is_recognised_by_class_name_only():
    class ScenarioLike:
        state = {"c": ChoiceEntry(2)}

    assert Formpacker.serialize(ScenarioLike()).spaces["c"].discrete.n == 2
    assert Formpacker.serialize(types.SimpleNamespace(state={})) is None


# ---------------------------------------------------------------- failures


def test_unsupported_tuple_child_fails():
    space = gym_space.Tuple([gym_space.Discrete(2)])
    space.spaces = (gym_space.Discrete(2), gym_space.Space())
    with pytest.raises(ValueError, match="^Unsupported action space type: <class 'NoneType'>$"):
        Formpacker.serialize(space)


def test_dict_without_spaces_fails_with_lookup_error():
    space = gym_space.Dict({"a": gym_space.Discrete(2)})
    space.spaces = None
    with pytest.raises(AttributeError):
        Formpacker.serialize(space)


def _dict_space(key):
    space = gym_space.Dict({"a": gym_space.Discrete(2)})
    space.spaces = {"a": gym_space.Discrete(2), key: gym_space.Discrete(2)}
    return space


class ReprFails:
    """A key whose repr raises."""

    def __repr__(self):
        raise RuntimeError("no repr")


def _env_spec(key):
    return EnvSpec("Keyed-v0", "keyed:Env", kwargs={"a": 1, key: 2})


VALUE_KEY = "[Serializer] Unsupported map key type: "
# What holds the key, the operation that writes it, the error's prefix.
KEY_HOLDERS = {
    "dict": (lambda key: {"a": 1, key: 2}, Serializer.serialize, VALUE_KEY),
    "dict in a tuple": (lambda key: (1, {key: (2,)}), Serializer.serialize, VALUE_KEY),
    "dict in a dict": (lambda key: {"a": {"b": 1, key: 2}}, Serializer.serialize, VALUE_KEY),
    "env spec keywords": (_env_spec, Serializer.serialize, VALUE_KEY),
    "Dict space": (_dict_space, Formpacker.serialize, "Unsupported Dict space key type: "),
    "graph node keywords": (lambda key: NodeGraph([node("n", {"a": 1, key: 2})]),
                            Formpacker.serialize, "Unsupported graph node keyword type: "),
    "scenario": (lambda key: Scenario({"a": ChoiceEntry(2), key: ChoiceEntry(2)}),
                 Formpacker.serialize, "Unsupported scenario key type: "),
}
# A key, and its text in the error (None: the error shows no repr).
KEYS = {"int": (7, "7"), "tuple": ((1, "a"), "(1, 'a')"), "None": (None, "None"),
        "bytes": (b"k", "b'k'"), "repr raises": (ReprFails(), None)}


@pytest.mark.parametrize("key, shown", KEYS.values(), ids=KEYS.keys())
@pytest.mark.parametrize("make, write, prefix", KEY_HOLDERS.values(), ids=KEY_HOLDERS.keys())
def test_map_keys_that_are_not_text_are_refused_by_the_writer(make, write, prefix, key, shown):
    """Named with their type; bytes too, which the message layer would take as text."""
    with pytest.raises(TypeError) as err:
        write(make(key))
    the_key = "the key" if shown is None else "the key " + shown
    assert str(err.value) == f"{prefix}{type(key)}: {the_key} is not text, and map keys must be text"


class Repr:
    def __init__(self, result):
        self.result = result

    def __repr__(self):
        return self.result


@pytest.mark.parametrize("key, shown", [
    (Repr("x" * 101), "x" * 100 + "..."),
    (Repr("y" * 100), "y" * 100),
    (Repr(5), None),          # not text: the interpreter's TypeError
    (Repr("\ud800"), None),   # no valid UTF-8: could not cross the wire
    (Repr(""), None),
], ids=["long", "at-the-bound", "not-text", "lone-surrogate", "empty"])
def test_a_key_is_shown_by_a_bounded_repr_or_not_at_all(key, shown):
    with pytest.raises(TypeError) as err:
        Serializer.serialize({key: 1})
    the_key = "the key" if shown is None else "the key " + shown
    assert str(err.value) == (f"{VALUE_KEY}{type(key)}: {the_key} is not text, "
                              "and map keys must be text")
    assert err.value.__context__ is None


class Interrupted:
    def __repr__(self):
        raise KeyboardInterrupt


def test_a_key_repr_that_is_interrupted_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        Formpacker.serialize(_dict_space(Interrupted()))


def test_given_objects_are_not_changed():
    box = gym_space.Box(np.array([0.1, 0.2]), np.array([1.0, 2.0]), dtype=np.float64)
    low = box.low.copy()
    Formpacker.serialize(box)
    assert box.low.dtype == np.float64 and np.array_equal(box.low, low)


# ---------------------------------------------------------------- call-time lookups


def test_operations_reach_one_another_through_the_class(monkeypatch):
    seen = []
    original = Formpacker.serialize

    def spy(data):
        seen.append(data)
        return original(data)

    monkeypatch.setattr(Formpacker, "serialize", staticmethod(spy))
    child = gym_space.Discrete(2)
    Formpacker.serialize_space_tuple(gym_space.Tuple([child]))
    assert seen == [child]


def test_wrap_in_space_is_looked_up_at_call_time(monkeypatch):
    marker = proto.Space(text=proto.SpaceText(charset="z"))
    monkeypatch.setattr(Formpacker, "wrap_in_space", staticmethod(lambda space: marker))
    msg = Formpacker.serialize(gym_space.Dict({"a": gym_space.Discrete(2)}))
    assert msg.spaces["a"] == marker


def test_valuepacker_global_is_read_at_call_time(monkeypatch):
    class Fake:
        @staticmethod
        def serialize(data):
            return proto.DataType(string="fake")

    monkeypatch.setattr(formpacker, "Valuepacker", Fake)
    assert Formpacker.serialize(3).constant.constant.string == "fake"


RICH = gym_space.Dict({
    "box": gym_space.Box(np.arange(6, dtype=np.float32).reshape(2, 3), 9.0, seed=1),
    "empty_tuple": gym_space.Tuple([]),
    "empty_dict": gym_space.Dict({}),
    "seq": gym_space.Sequence(gym_space.Tuple([gym_space.Discrete(3, start=1), gym_space.Text(4, charset="ab")])),
    "graph": gym_space.Graph(gym_space.Box(0, 1, (2,)), gym_space.Discrete(2)),
    "md": gym_space.MultiDiscrete([[2, 3], [4, 5]]),
    "mb": gym_space.MultiBinary(5),
    "nodes": NodeGraph([node("n", {"obs": gym_space.Discrete(2), "k": 1})]),
})


def test_nested_members_equal_the_serialize_wrap_and_copy_composition(monkeypatch):
    fast = Formpacker.serialize(RICH)
    scenario = Scenario({"r": RangeEntry(0, 1), "t": PinEntry(2), "s": PinEntry(gym_space.Tuple([]))})
    fast_scenario = Formpacker.serialize(scenario)
    original = Formpacker.serialize
    # A replaced `serialize` makes every writer go through the class operations.
    monkeypatch.setattr(Formpacker, "serialize", staticmethod(lambda data: original(data)))
    assert Formpacker.serialize(RICH) == fast
    assert Formpacker.serialize(scenario) == fast_scenario
    assert fast.spaces["empty_tuple"].HasField("tuple") and fast.spaces["empty_dict"].HasField("dict")


def test_replaced_kind_writer_is_used_for_nested_children(monkeypatch):
    marker = proto.SpaceBox(shape=[42])
    monkeypatch.setattr(Formpacker, "serialize_space_box", staticmethod(lambda box: marker))
    msg = Formpacker.serialize(gym_space.Dict({"b": gym_space.Box(0, 1, (2,))}))
    assert list(msg.spaces["b"].box.shape) == [42]


def test_replaced_generic_step_is_used_for_nested_children(monkeypatch):
    def generic(msg, shape):
        msg.seed = 77
        return msg

    monkeypatch.setattr(Formpacker, "serialize_space_generic", staticmethod(generic))
    msg = Formpacker.serialize(gym_space.Tuple([gym_space.Discrete(2)]))
    assert msg.seed == 77 and msg.spaces[0].discrete.seed == 77


def test_scenario_nested_in_a_dict_cannot_be_wrapped():
    space = gym_space.Dict({"a": gym_space.Discrete(2)})
    space.spaces = {"a": Scenario({})}
    with pytest.raises(ValueError) as info:
        Formpacker.serialize(space)
    assert str(info.value) == "Unsupported action space type: " + str(proto.Scenario)


def test_scenario_copies_a_space_result_without_wrapping(monkeypatch):
    wrapped = []
    original_wrap = Formpacker.wrap_in_space

    def wrap(space):
        wrapped.append(type(space).__name__)
        return original_wrap(space)

    monkeypatch.setattr(Formpacker, "wrap_in_space", staticmethod(wrap))
    msg = Formpacker.serialize_scenario_dict(Scenario({"c": ChoiceEntry(2), "p": PinEntry("x")}))
    assert wrapped == ["SpaceDiscrete"]  # the constant's Space went in as it was
    assert msg.spaces["p"].constant.constant.string == "x"
