// korvantis.utils.grpc: `run`, a call wrapper that logs a failure through the
// package logger and raises it again.
//
// `logger` and `grpc` are module globals read when a failure is handled, so a
// test (or an application) can replace them after import.
#include "kv.h"

namespace {

kv::Globals global;  // this module's globals, read at call time
kv::Ref s_logger, s_grpc, s_RpcError, s_log, s_empty;

// The exception being handled, taken off the interpreter's error indicator.
struct Caught {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  Caught() {
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
  }
  ~Caught() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  Caught(const Caught &) = delete;
  Caught &operator=(const Caught &) = delete;
  [[noreturn]] void reraise() {
    PyErr_Restore(type, value, tb);
    type = value = tb = nullptr;
    throw nb::python_error();
  }
};

// Run `f` while `orig` is being handled: an error raised by `f` leaves with
// `orig` as its context, as an error raised inside an `except` block does.
template <typename F>
void while_handling(Caught &orig, F &&f) {
  try {
    f();
  } catch (nb::python_error &e) {
    e.restore();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    if (v && orig.value && v != orig.value) {
      Py_INCREF(orig.value);
      PyException_SetContext(v, orig.value);
    }
    PyErr_Restore(t, v, tb);
    throw nb::python_error();
  }
}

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
  Caught err;
  // Not an Exception (keyboard interrupt, system exit): pass it on untouched.
  if (!err.value || !PyObject_TypeCheck(err.value, (PyTypeObject *)PyExc_Exception))
    err.reraise();
  while_handling(err, [&] {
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

NB_MODULE(KV_MODULE_NAME, m) {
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

  m.def("run", &run, nb::arg("method").none(), nb::arg("args"), nb::arg("kwargs"),
        "Call `method` with the remaining arguments and return its result; a failure is "
        "logged (a gRPC error as its code and details, any other as \"Unknown error: \" and "
        "its text) and raised again.");
}
