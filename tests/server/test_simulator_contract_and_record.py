"""Acceptance checks of the simulator contract as the servicer uses it, and of
the order in which the transition record sets and shifts its values."""

import grpc
import numpy as np
import pytest

from korvantis.grpc.server.memoboard import State
from korvantis.grpc.server.relaygate import Relaygate
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils.deserializer import Deserializer

D = Deserializer.deserialize


class Dropped:
    """Stands in for the publisher: drops every historian record."""

    def add_item(self, item):
        pass


def gate_for(sim_class):
    gate = Relaygate(sim_class)
    gate._recordfeed = Dropped()
    return gate


# ---------------------------------------------------------------- contract, as served


@pytest.mark.parametrize("operation,request_msg", [
    ("GetRenderMode", api.GetRenderModeRequest()),
    ("GetRender", api.GetRenderRequest()),
])
def test_render_getters_get_no_argument(serve_simulator, korvantis_stub, tiny_world,
                                        operation, request_msg):
    """An override that demands one more argument fails every such request."""

    class Sim(tiny_world):
        def GetRenderMode(self, extra):
            return "rgb_array"

        def GetRender(self, extra):
            return np.zeros(3, np.uint8)

    served = serve_simulator(Sim)
    stub = korvantis_stub(served)
    for _ in range(2):
        with pytest.raises(grpc.RpcError) as err:
            getattr(stub, operation)(request_msg, timeout=10)
        assert "missing 1 required positional argument: 'extra'" in err.value.details()


@pytest.mark.parametrize("result", [
    pytest.param(lambda: [np.arange(2), {"k": 1}], id="list"),
    pytest.param(lambda: (np.arange(2), {"k": 1}), id="tuple"),
    pytest.param(lambda: iter([np.arange(2), {"k": 1}]), id="iterator"),
])
def test_reset_result_any_iterable_of_two(tiny_world, result):
    class Sim(tiny_world):
        def Reset(self):
            return result()

    gate = gate_for(Sim)
    resp = gate.Reset(api.ResetRequest(), None)
    np.testing.assert_array_equal(D(resp.observation), np.arange(2))
    assert D(resp.info) == {"k": 1}
    np.testing.assert_array_equal(gate._state.state, np.arange(2))


# ---------------------------------------------------------------- transition record


class Recorded(State):
    """A record that notes every attribute it reads and stores."""

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "ops", [])
        super().__init__(*args, **kwargs)

    def __setattr__(self, name, value):
        self.ops.append(("set", name, value))
        super().__setattr__(name, value)

    def __getattribute__(self, name):
        if name in ("state", "action", "reward", "action_next", "state_next"):
            object.__getattribute__(self, "ops").append(("get", name))
        return super().__getattribute__(name)


def test_constructor_sets_the_five_attributes_in_parameter_order():
    record = Recorded(1, 2, 3, 4, 5)
    assert record.ops == [("set", "state", 1), ("set", "action", 2), ("set", "reward", 3),
                          ("set", "action_next", 4), ("set", "state_next", 5)]
    assert list(vars(record))[1:] == ["state", "action", "reward", "action_next", "state_next"]


def test_update_reads_the_next_values_before_overwriting_them():
    record = Recorded(1, 2, 3, 4, 5)
    record.ops.clear()
    record.update("o", "a", "r")
    # Never reads the current state, action or reward: they are dropped.
    assert record.ops == [
        ("get", "state_next"), ("set", "state", 5),
        ("get", "action_next"), ("set", "action", 4),
        ("set", "reward", "r"),
        ("set", "action_next", "a"),
        ("set", "state_next", "o"),
    ]
