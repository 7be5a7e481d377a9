# Type stubs of korvantis.grpc.server.relaygate, written by tools/stubgen.py from its declared signatures.

from korvantis.utils.logger import Logger
from typing import Any
from typing import Iterator
from typing import TypeVar
import grpc
import korvantis.proto.korvantis.v1.main_pb2 as api

T = TypeVar("T")

logger: Logger

class Relaygate:
    """The gRPC servicer that serves one simulator: register it with
    `add_KorvantisServicer_to_server` (as `python -m korvantis.serve` does); each of its 13
    operations answers the API operation of the same name. `server_impl` is the simulator
    class (a `Worldbase`, or any class with its twelve operations), called once with no
    arguments; `enable_historian` makes its `Recordfeed` publish a record of every request
    and response to the pub/sub sidecar. `sim_id` is $KORVANTIS_SIM_ID ("sim-unknown"),
    `run_id` the latest `Make`'s run id ("unknown" before one).
    Every handler hands its request's record to the publisher, calls the simulator,
    converts through `Serializer` and `Deserializer` and hands over its response's record.
    Nothing is caught: what fails (the simulator, a codec, the publisher) raises, and gRPC
    answers the call with an error status. A response nested deeper than protobuf's parser
    reads (the response and 100 levels inside it) is refused with ValueError "[Relaygate]
    The <operation> response is nested <n> messages deep; ..." before its record is
    handed over, so that the client gets that error instead of a response it cannot read.
    No lock: overlapping calls reach the simulator at the same time."""
    sim_id: str
    run_id: str
    def __init__(self, server_impl: T, enable_historian: bool = False) -> None: ...
    def Make(self, req: api.MakeRequest, _: grpc.ServicerContext) -> api.MakeResponse:
        """Log the request's run id, keep it as `run_id`, call the simulator's `Make` with the
        request's `envId` and return a `MakeResponse` whose `spec` is the serialized spec.
        Raises what fails (after the log line and the new `run_id`)."""
    def State(self, req: api.StateRequest, _: grpc.ServicerContext) -> api.StateResponse:
        """Return a `StateResponse` of the `State` record: `s`, `a`, `s_next`, `a_next` serialized,
        `r` the recorded reward as a float (unset while no step has followed the latest
        `Reset`). Raises what fails."""
    def ObservationSpaceInfo(self, req: api.ObservationSpaceInfoRequest, _: grpc.ServicerContext) -> api.ObservationSpaceInfoResponse:
        """Return an `ObservationSpaceInfoResponse` whose `result` is the simulator's observation
        space as a `Space`. Raises what fails: ValueError "[Serializer] Unsupported Type:
        <class ...>" for a space class defined outside gymnasium's spaces package (a subclass
        of `Box` too), ValueError "Unsupported action space type: <class 'NoneType'>" for a
        class of that package the writer does not know (`Space` itself; `OneOf` of gymnasium
        1.x) and for a space of no kind it knows inside a `Dict`, `Tuple` or `Sequence`."""
    def ActionSpaceInfo(self, req: api.ActionSpaceInfoRequest, _: grpc.ServicerContext) -> api.ActionSpaceInfoResponse:
        """Return an `ActionSpaceInfoResponse` whose `result` is the simulator's action space as a
        `Space`. Raises what fails, as `ObservationSpaceInfo` does: ValueError "[Serializer]
        Unsupported Type: <class ...>" for a space class defined outside gymnasium's spaces
        package, ValueError "Unsupported action space type: <class 'NoneType'>" for one of
        that package the writer does not know and for one of no kind it knows inside a
        `Dict`, `Tuple` or `Sequence`."""
    def ActionSpaceSample(self, req: api.ActionSpaceSampleRequest, _: grpc.ServicerContext) -> api.ActionSpaceSampleResponse:
        """Return an `ActionSpaceSampleResponse` whose `action` holds one element, the simulator's
        sample, serialized. Raises what fails."""
    def Reset(self, req: api.ResetRequest, _: grpc.ServicerContext) -> api.ResetResponse:
        """Call the simulator's `Reset`, start a new `State` record holding its observation, and
        return a `ResetResponse` of the observation and the info, serialized. Raises what fails
        (ValueError for a result that is not exactly two values; the record is then kept)."""
    def Step(self, req_it: Iterator[api.StepRequest], _: grpc.ServicerContext) -> Iterator[api.StepResponse]:
        """Serve a Step stream: return a generator that, for each request of `req_it` in turn,
        deserializes its action, calls the simulator's `Step`, shifts the `State` record and
        yields a `StepResponse` (observation and info serialized; reward, terminated and
        truncated as returned). A failure (ValueError for a result that is not exactly five
        values, or for a response nested deeper than the client's parser reads) ends the
        stream with that error; responses already yielded stand."""
    def Close(self, req: api.CloseRequest, _: grpc.ServicerContext) -> api.CloseResponse:
        """Call the simulator's `Close` and return an empty `CloseResponse`; nothing else changes.
        Raises what fails."""
    def SetScenario(self, req: api.SetScenarioRequest, _: grpc.ServicerContext) -> api.SetScenarioResponse:
        """Call the simulator's `SetScenario` with the request message itself and return an empty
        `SetScenarioResponse`. Raises what fails."""
    def GetScenario(self, req: api.GetScenarioRequest, _: grpc.ServicerContext) -> api.GetScenarioResponse:
        """Return a `GetScenarioResponse` whose `scenario` is the simulator's scenario object,
        serialized. Raises what fails (TypeError for a result that is no scenario object)."""
    def SetRenderMode(self, req: api.SetRenderModeRequest, _: grpc.ServicerContext) -> api.SetRenderModeResponse:
        """Call the simulator's `SetRenderMode` with the request's `mode` and return an empty
        `SetRenderModeResponse`. Raises what fails."""
    def GetRenderMode(self, req: api.GetRenderModeRequest, _: grpc.ServicerContext) -> api.GetRenderModeResponse:
        """Return a `GetRenderModeResponse` whose `render_mode` is the simulator's render mode,
        serialized. Raises what fails."""
    def GetRender(self, req: api.GetRenderRequest, _: grpc.ServicerContext) -> api.GetRenderResponse:
        """Return a `GetRenderResponse` whose `image` is the simulator's frame, serialized. Raises
        what fails."""
    def _handle_log(self, attr: str, category: str, obj: Any) -> None: ...
