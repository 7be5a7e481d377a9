// korvantis.utils.grpc: `run`, a call wrapper that logs a failure through the
// package logger and raises it again.
//
// `logger` and `grpc` are module globals read when a failure is handled, so a
// test (or an application) can replace them after import.
#include "kv.h"

namespace {

kv::Globals global;  // this module's globals, read at call time
kv::Ref s_logger, s_grpc, s_RpcError, s_log, s_empty;

nb::object text_of(nb::handle v) {  // format(v, "")
  return kv::steal_or_throw(PyObject_Format(v.ptr(), s_empty.ptr()));
}

void log_line(nb::handle message) {
  nb::object logger = global(s_logger);
  nb::object log = kv::getattr(logger, s_log);
  kv::call(log, {message});
}

nb::object run(nb::handle method, nb::args args, nb::kwargs kwargs) {
  PyObject *res = PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr());
  if (res) return nb::steal(res);
  kv::Caught err;
  // Not an Exception (keyboard interrupt, system exit): pass it on untouched.
  if (!err.is_exception()) err.reraise();
  err.while_handling([&] {
    nb::object rpc_error = kv::getattr(global(s_grpc), s_RpcError);
    bool is_rpc = kv::isinstance(err.value, rpc_error);
    nb::handle e(err.value);
    nb::object message;
    if (is_rpc) {
      nb::object code = text_of(e.attr("code")());
      nb::object details = text_of(e.attr("details")());
      message = kv::steal_or_throw(PyUnicode_FromFormat("%U: %U", code.ptr(), details.ptr()));
    } else {
      nb::object text = text_of(e);
      message = kv::steal_or_throw(PyUnicode_FromFormat("Unknown error: %U", text.ptr()));
    }
    log_line(message);
  });
  err.reraise();
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  s_logger = kv::intern("logger");
  s_grpc = kv::intern("grpc");
  s_RpcError = kv::intern("RpcError");
  s_log = kv::intern("log");
  s_empty = kv::intern("");
  global.bind(m);

  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("grpc") = kv::import("grpc");
  m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));

  m.attr("run") = kv::python_function(
      m, "run",
      nb::cpp_function(&run, nb::name("run"), nb::arg("method").none(), nb::arg("args"),
                       nb::arg("kwargs")),
      {{"method"}, {"*args"}, {"**kwargs"}},
      "Call `method` with the remaining arguments and return its result; a failure is "
      "logged (a gRPC error as its code and details, any other as \"Unknown error: \" and "
      "its text) and raised again.");
}
