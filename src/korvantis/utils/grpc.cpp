// korvantis.utils.grpc: `run`, a call wrapper that logs a failure through the
// package logger and raises it again.
//
// `logger` and `grpc` are module globals read when a failure is handled, so a
// test (or an application) can replace them after import.
#include "kv.h"

namespace {

// `run` is Python code compiled at init (see kv::python_code): the call it
// wraps is typically a gRPC call, which blocks on the caller's thread, and
// that thread may be a daemon thread that the interpreter ends at exit.
const char *const kRunSource = R"py(
def _make():
    def run(method, *args, **kwargs):
        """Call `method` with the remaining arguments and return its result; a failure is logged (a gRPC error as its code and details, any other as "Unknown error: " and its text) and raised again."""
        try:
            return method(*args, **kwargs)
        except Exception as error:
            # Not an Exception (keyboard interrupt, system exit): passed on untouched.
            if isinstance(error, grpc.RpcError):
                message = format(error.code(), '') + ': ' + format(error.details(), '')
            else:
                message = 'Unknown error: ' + format(error, '')
            logger.log(message)
            raise
    run.__qualname__ = 'run'
    return run
)py";

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("grpc") = kv::import("grpc");
  m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));

  m.attr("run") = kv::python_code(m, kRunSource, {});
}
