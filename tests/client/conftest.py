"""Fixtures of the client tests: a scripted loopback server and a dead port.

The scripted server answers each operation of the version-1 API from a table
of handlers that a test can replace, and records every request, so the
client's failure paths (a failing `Make`, a stream without a response, ...)
can be driven from the server side.
"""

import socket
from concurrent import futures

import grpc
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.proto.korvantis.v1 import main_pb2_grpc as api_grpc

OPERATIONS = ["Make", "State", "ObservationSpaceInfo", "ActionSpaceInfo", "ActionSpaceSample",
              "Reset", "Step", "Close", "SetScenario", "GetScenario", "SetRenderMode",
              "GetRenderMode", "GetRender"]


def default_handlers():
    import gymnasium as gym
    from korvantis.utils.formpacker import Formpacker
    from korvantis.utils.serializer import Serializer

    S = Serializer.serialize

    def step(requests, _):
        for req in requests:
            yield api.StepResponse(observation=S([0.5, 0.25]), reward=1.0, terminated=False,
                                   truncated=False, info=S({}))

    return {
        "Make": lambda req, _: api.MakeResponse(spec=S({"id": req.envId})),
        "State": lambda req, _: api.StateResponse(s=S(None), a=S(None), s_next=S(None),
                                                  a_next=S(None)),
        "ObservationSpaceInfo": lambda req, _: api.ObservationSpaceInfoResponse(
            result=Formpacker.wrap_in_space(S(gym.spaces.Box(-1.0, 1.0, (2,))))),
        "ActionSpaceInfo": lambda req, _: api.ActionSpaceInfoResponse(
            result=Formpacker.wrap_in_space(S(gym.spaces.Discrete(2)))),
        "ActionSpaceSample": lambda req, _: api.ActionSpaceSampleResponse(action=[S(1)]),
        "Reset": lambda req, _: api.ResetResponse(observation=S([0.0, 0.0]), info=S({})),
        "Step": step,
        "Close": lambda req, _: api.CloseResponse(),
        "SetScenario": lambda req, _: api.SetScenarioResponse(),
        "GetScenario": lambda req, _: api.GetScenarioResponse(),
        "SetRenderMode": lambda req, _: api.SetRenderModeResponse(),
        "GetRenderMode": lambda req, _: api.GetRenderModeResponse(render_mode=S("rgb_array")),
        "GetRender": lambda req, _: api.GetRenderResponse(image=S(None)),
    }


class ScriptedServicer:
    """Answers every operation from `handlers`; keeps (operation, request)."""

    def __init__(self):
        self.handlers = default_handlers()
        self.calls = []

    def _dispatch(self, name, request, context):
        if name == "Step":
            def requests():
                for req in request:
                    self.calls.append((name, req))
                    yield req
            return self.handlers[name](requests(), context)
        self.calls.append((name, request))
        return self.handlers[name](request, context)

    def operations(self):
        return [name for name, _ in self.calls]


for _name in OPERATIONS:
    setattr(ScriptedServicer, _name,
            lambda self, request, context, _n=_name: self._dispatch(_n, request, context))


@pytest.fixture
def scripted_server():
    """(servicer, address) of a loopback server driven by ScriptedServicer."""
    servicer = ScriptedServicer()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    api_grpc.add_KorvantisServicer_to_server(servicer, server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        yield servicer, f"127.0.0.1:{port}"
    finally:
        server.stop(None)


@pytest.fixture
def dead_address():
    """A loopback address that nobody listens on (a port just released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"127.0.0.1:{port}"
