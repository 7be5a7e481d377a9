# Type stubs of korvantis.utils.formunpacker, written by tools/stubgen.py from its declared signatures.

from google.protobuf.message import Message
from typing import Any
from typing import Tuple
import gymnasium.spaces as gym_space
import korvantis.proto.korvantis.v1.main_pb2 as proto

DEFAULT_BOX_SHAPE: Tuple[int, int]

class Formunpacker:
    """Reads `Space`-family messages of the version-1 API back into gymnasium spaces. Stateless;
    every operation is static and reaches the others through the class, looked up at call
    time. A failure anywhere in a nested space fails the whole (no partial space), and
    nesting deeper than the thread's stack allows raises RecursionError."""
    @staticmethod
    def unwrap_space(space: proto.Space) -> gym_space.Space[Any]:
        """Return the gymnasium space of the member set in the `Space` message `space` (tested in
        the order box, dict, discrete, graph, multi_binary, multi_discrete, sequence, text,
        tuple). Raises ValueError "Unsupported space type: ..." when none of them is set (also
        for a `Space` that holds a constant)."""
    @staticmethod
    def deserialize(data: Message) -> gym_space.Space[Any]:
        """Return the gymnasium space of the message `data`: a `Space`, or a bare kind message of
        one of the nine space kinds. Raises ValueError "[Deserializer] Unsupported type: ..."
        for any other message or value; the kind readers' errors (ValueError for values that do
        not fit their shape, gymnasium's own refusals) reach the caller. Before anything is
        built, a message that would make gymnasium build more than 2**24 array elements or
        4096 spaces beyond what it carries (the batched forms of a stacked Sequence's feature
        space and of a Graph's spaces) is refused with ValueError naming the field."""
    @staticmethod
    def deserialize_space_box(msg: proto.SpaceBox) -> gym_space.Box:
        """Return the `SpaceBox` message `msg` as a gymnasium `Box`: of its element type, exact
        bounds and shape when the message carries them, else of float32 bounds in its shape
        ((1, 1) when it has none); with its boundedness when carried. Raises ValueError for
        bounds that do not fit the shape and for a negative dimension."""
    @staticmethod
    def deserialize_space_discrete(discrete: proto.SpaceDiscrete) -> gym_space.Discrete:
        """Return the `SpaceDiscrete` message `discrete` as a gymnasium `Discrete` of `n` values
        from `start`, of the element type the message carries (int64 without one, and on a
        gymnasium whose `Discrete` takes none). Raises ValueError for an element type that is
        not an integer type; gymnasium's refusal of an `n` below 1 reaches the caller."""
    @staticmethod
    def deserialize_space_tuple(msg: proto.SpaceTuple) -> gym_space.Tuple:
        """Return the `SpaceTuple` message `msg` as a gymnasium `Tuple` of its spaces, in order."""
    @staticmethod
    def deserialize_space_dict(msg: proto.SpaceDict) -> gym_space.Dict:
        """Return the `SpaceDict` message `msg` as a gymnasium `Dict` of its spaces under their
        keys, in the sender's key order when the message carries it, and with
        `sort_keys=False` when the message says so and the installed `Dict` takes it."""
    @staticmethod
    def deserialize_space_sequence(seq: proto.SpaceSequence) -> gym_space.Sequence:
        """Return the `SpaceSequence` message `seq` as a gymnasium `Sequence` of the feature space
        that its `SpaceInfo` describes, stacked as sent. Raises ValueError naming the field
        when stacking would build more than the reader's limit (see `deserialize`)."""
    @staticmethod
    def deserialize_space_graph(graph: proto.SpaceGraph) -> gym_space.Graph:
        """Return the `SpaceGraph` message `graph` as a gymnasium `Graph` of its node space and its
        edge space (None when the message carries none). Raises ValueError naming the field
        when their batched forms would pass the reader's limit (see `deserialize`)."""
    @staticmethod
    def deserialize_space_multi_binary(multi_binary: proto.SpaceMultiBinary) -> gym_space.MultiBinary:
        """Return the `SpaceMultiBinary` message `multi_binary` as a gymnasium `MultiBinary` of its
        `n` when it carries one, else of its shape."""
    @staticmethod
    def deserialize_space_multi_discrete(multi_discrete: proto.SpaceMultiDiscrete) -> gym_space.MultiDiscrete:
        """Return the `SpaceMultiDiscrete` message `multi_discrete` as a gymnasium `MultiDiscrete`
        of its `nvec` (in its shape), with its `start` and element type when carried. Raises
        ValueError for values that do not fit the shape and for an element type that is not
        an integer type."""
    @staticmethod
    def deserialize_space_text(text: proto.SpaceText) -> gym_space.Text:
        """Return the `SpaceText` message `text` as a gymnasium `Text` of its maximum and minimum
        length and its characters, in the sender's order when carried. Raises ValueError when
        that order is not an order of the characters."""
    @staticmethod
    def deserialize_space(info: proto.SpaceInfo) -> gym_space.Space[Any]:
        """Return the gymnasium space that the `SpaceInfo` message `info` describes (its `space`,
        through `unwrap_space`)."""
