# Type stubs of korvantis.grpc.interceptors.quietwatch, written by tools/stubgen.py from its declared signatures.

import grpc

call_counter: int

class Quietwatch(grpc.ServerInterceptor):
    def __init__(self, timeout=15): ...
    def check_calls(self, timeout=15): ...
    def intercept_service(self, continuation, handler_call_details): ...
