# Type stubs of korvantis.utils.formpacker, written by tools/stubgen.py from its declared signatures.

from google.protobuf.message import Message
from korvantis.agent.scenario.scenario import Scenario
from typing import Any
from typing import Optional
from typing import Union
import gymnasium.spaces as gym_space
import korvantis.proto.korvantis.v1.main_pb2 as proto

class Formpacker:
    """Writes gymnasium spaces, scenario objects and constants as `Space`-family messages of the
    version-1 API, and wraps a kind message into a `Space`. Stateless; every operation is
    static and reaches the others through the class, looked up at call time.
    Nesting deeper than the thread's stack allows raises RecursionError."""
    @staticmethod
    def wrap_in_space(space: Message) -> proto.Space:
        """Return a new `Space` holding a copy of the kind message `space` (a `SpaceBox`,
        `SpaceDict`, `SpaceDiscrete`, `SpaceGraph`, `SpaceMultiBinary`, `SpaceMultiDiscrete`,
        `SpaceSequence`, `SpaceText`, `SpaceTuple` or `SpaceConstant`), or `space` itself when
        it is a `Space`. Raises ValueError "Unsupported action space type: ..." for anything
        else, None included."""
    @staticmethod
    def serialize(data: Any) -> Optional[Union[proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple, proto.SpaceDict, proto.Space, proto.Scenario]]:
        """Return the message for `data`: a bare kind message for a `Box`, `Discrete`, `Tuple` or
        `Dict` space; a `Space` for a `MultiBinary`, `MultiDiscrete`, `Text`, `Sequence` or
        `Graph` space and for a constant (an int, bool, str, float, or numpy int32, int64 or
        float64); a protobuf `Scenario` for a value whose type text holds "Scenario".
        Returns None, without an error, for anything else. The writer's errors reach the
        caller: a child space of no supported kind, for which this operation gives None,
        raises ValueError "Unsupported action space type: <class 'NoneType'>"."""
    @staticmethod
    def serialize_space_generic(msg: Union[proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple], shape: gym_space.Space[Any]) -> Union[proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple]:
        """Return `msg` (a `SpaceBox`, `SpaceDiscrete` or `SpaceTuple` being written for the space
        `shape`), its `seed` set to 0 when the space has a random generator. The space's
        generator is not drawn from; no reader uses the seed."""
    @staticmethod
    def serialize_space_box(box: gym_space.Box) -> proto.SpaceBox:
        """Return the `Box` space `box` as a bare `SpaceBox`: its bounds as float32 values
        (row-major) and its shape ([1, 1] for a box without one), and, for readers that know
        them, its element type, exact bounds and which elements are bounded. Raises ValueError
        for an element type whose text numpy does not read back (object references,
        structured types) and for boundedness flags that are not a bool array of its shape."""
    @staticmethod
    def serialize_space_discrete(discrete: gym_space.Discrete) -> proto.SpaceDiscrete:
        """Return the `Discrete` space `discrete` as a bare `SpaceDiscrete` (`n`, `start`, and its
        element type when it is not int64)."""
    @staticmethod
    def serialize_space_tuple(tuple: gym_space.Tuple) -> proto.SpaceTuple:
        """Return the `Tuple` space `tuple` as a bare `SpaceTuple`: one `Space` per child, in order
        (`wrap_in_space` of `serialize` of the child). A child of no supported kind raises
        ValueError "Unsupported action space type: <class 'NoneType'>"."""
    @staticmethod
    def serialize_space_dict(dict: gym_space.Dict) -> proto.SpaceDict:
        """Return the `Dict` space `dict` as a bare `SpaceDict`: one `Space` per child under its
        key, the keys in the space's order, and `sort_keys` when it is False. Raises TypeError
        for a key that is not text, and ValueError
        "Unsupported action space type: <class 'NoneType'>" for a child of no supported kind."""
    @staticmethod
    def serialize_scenario_dict(dict: Scenario) -> proto.Scenario:
        """Return the scenario object `dict` as a protobuf `Scenario` message: for each key and
        entry of its `state`, the entry's `space` (a `Box`, a `Discrete` or a constant) as a
        `Space` under the key. Raises AttributeError for an object without `state` (a protobuf
        message, say) or an entry without `space`, TypeError for a key that is not text, and
        ValueError "Unsupported action space type: <class 'NoneType'>" for a space of no
        supported kind."""
    @staticmethod
    def serialize_space_multi_binary(multi_binary: gym_space.MultiBinary) -> proto.Space:
        """Return the `MultiBinary` space `multi_binary` as a `Space` holding a `SpaceMultiBinary`:
        its shape, and `n` for a space built from one integer."""
    @staticmethod
    def serialize_space_multi_discrete(multi_discrete: gym_space.MultiDiscrete) -> proto.Space:
        """Return the `MultiDiscrete` space `multi_discrete` as a `Space` holding a
        `SpaceMultiDiscrete`: `nvec`, its shape, `start` and the element type. Raises ValueError
        for an element type whose text numpy does not read back."""
    @staticmethod
    def serialize_space_text(text: gym_space.Text) -> proto.Space:
        """Return the `Text` space `text` as a `Space` holding a `SpaceText`: its maximum and
        minimum length, its characters and the order in which it draws them. Raises
        ValueError for a charset element that is not a single character (the wire's charset
        is one text of characters)."""
    @staticmethod
    def serialize_space_sequence(sequence: gym_space.Sequence) -> proto.Space:
        """Return the `Sequence` space `sequence` as a `Space` holding a `SpaceSequence`: its
        feature space as a `SpaceInfo`, and whether it stacks."""
    @staticmethod
    def serialize_space_graph(graph: Any) -> proto.Space:
        """Return the graph `graph` as a `Space` holding a `SpaceGraph`: for a gymnasium `Graph`
        space, its node space and edge space as `SpaceInfo` messages; for an object whose
        `nodes` are mappings (keys "name", "input_spaces", "output_spaces", "kwargs"),
        one `GraphNode` per node, a keyword's value as a `SpaceInfo` when it is a gymnasium
        space and as its text otherwise. Raises KeyError for a node mapping that lacks one of
        those keys and TypeError for a keyword that is not text."""
    @staticmethod
    def serialize_space_constant(constant: Any) -> proto.Space:
        """Return the constant `constant` as a `Space` holding a `SpaceConstant` whose `constant`
        is `Valuepacker.serialize(constant)`; that writer's errors reach the caller."""
    @staticmethod
    def serialize_action_space(space: Any) -> bytes:
        """Return the bytes of a `SpaceInfo` message that describes the space `space` (what
        `Formunpacker.deserialize_space` reads back). A space of no supported kind raises
        ValueError "Unsupported action space type: <class 'NoneType'>"."""
