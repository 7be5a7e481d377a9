// korvantis.utils.faultnote: the training side's hook for uncaught exceptions.
//
// `handle_global_exception` installs `handle_exception` as `sys.excepthook`;
// the hook prints a one-line report (type and value, no traceback) on
// standard output through the built-in `print`.
#include "kv.h"

namespace {

kv::Globals global;  // this module's globals, read at call time
kv::Ref g_builtins;
kv::Ref s_sys, s_excepthook, s_handle_exception, s_print, s_header;

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  s_sys = kv::intern("sys");
  s_excepthook = kv::intern("excepthook");
  s_handle_exception = kv::intern("handle_exception");
  s_print = kv::intern("print");
  s_header = kv::intern("Unhandled exception occurred:");
  global.bind(m);
  g_builtins = kv::Ref(kv::import("builtins"));

  m.attr("sys") = kv::import("sys");

  m.attr("handle_global_exception") = kv::python_function(
      m, "handle_global_exception",
      kv::native_fn(
          [](nb::handle) {
            nb::object hook = global(s_handle_exception);
            kv::setattr(global(s_sys), s_excepthook, hook);
          },
          nb::name("handle_global_exception"), nb::arg("grpc_client").none()),
      {{"grpc_client"}},
      "Install this module's `handle_exception` as the process-wide hook for uncaught "
      "exceptions. The argument is not used.");

  m.attr("handle_exception") = kv::python_function(
      m, "handle_exception",
      kv::native_fn(
          [](nb::handle exc_type, nb::handle exc_value, nb::handle) {
            nb::object print = kv::getattr(g_builtins, s_print);
            kv::call(print, {s_header.h(), exc_type, exc_value});
          },
          nb::name("handle_exception"), nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("exc_traceback").none()),
      {{"exc_type"}, {"exc_value"}, {"exc_traceback"}},
      "Print \"Unhandled exception occurred:\", the exception type and the exception value "
      "on one line of standard output.");
}
