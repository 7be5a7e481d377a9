# Type stubs of korvantis.grpc.interceptors.quietwatch, written by tools/stubgen.py from its declared signatures.

from korvantis.utils.logger import Logger
from typing import Callable
from typing import NoReturn
from typing import Optional
import grpc

logger: Logger

call_counter: int

class Quietwatch(grpc.ServerInterceptor):
    """A gRPC server interceptor that ends an idle simulator server: it counts every call that
    reaches the server (one count per process), and unless `timeout` is None (default 15
    seconds) a daemon watchdog thread, started by the constructor as `thread`, ends the
    process at once with exit status 1 when a whole period of `timeout` seconds passes in
    which no call arrives, even while a call that arrived earlier is still running
    (os._exit: no exit handlers, no flushing, unsent records lost). Nothing stops the
    watchdog once started."""
    def __init__(self, timeout: Optional[float] = 15) -> None: ...
    def check_calls(self, timeout: float = 15) -> NoReturn:
        """The watchdog loop, run on the watchdog thread; it never returns. It zeroes the count,
        then every `timeout` seconds logs the calls of that period and zeroes the count again,
        or, when there were none, logs that and ends the process with exit status 1. A
        `timeout` that `time.sleep` refuses ends the thread with that error (the server runs
        on unwatched)."""
    def intercept_service(self, continuation: Callable[[grpc.HandlerCallDetails], Optional[grpc.RpcMethodHandler]], handler_call_details: grpc.HandlerCallDetails) -> Optional[grpc.RpcMethodHandler]:
        """Count the incoming call and return `continuation(handler_call_details)` unchanged (the
        call's method handler); the call itself is neither read nor changed. An error of
        `continuation` reaches gRPC after the call was counted."""
