// korvantis.utils.faultpost: the simulator server's hook for uncaught
// exceptions. It prints two short lines on standard output instead of a
// traceback. Printing goes through the built-in print, so whatever stands in
// sys.stdout at that moment receives the lines.
#include "kv.h"

namespace {

kv::Ref g_module;  // this module, to read `handle_exception` at call time

nb::object builtin_print() {
  return kv::import_attr("builtins", "print");
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  m.attr("sys") = kv::import("sys");
  g_module = m;

  // Module functions that introspect like ones written in Python.
  m.attr("handle_global_exception") = kv::python_function(
      m, "handle_global_exception",
      kv::native_fn(
          [](nb::handle) {
            kv::call(builtin_print(), {nb::str("handle")});
            // The hook is whatever this module's global names at this moment.
            nb::object mod = nb::borrow(g_module.h());
            nb::object hook = mod.attr("handle_exception");
            mod.attr("sys").attr("excepthook") = hook;
          },
          nb::name("handle_global_exception"), nb::arg("grpc_client").none()),
      {{"grpc_client"}});

  m.attr("handle_exception") = kv::python_function(
      m, "handle_exception",
      kv::native_fn(
          [](nb::handle exc_type, nb::handle exc_value, nb::handle) {
            nb::object print = builtin_print();
            kv::call(print, {nb::str("Handling exception")});
            kv::call(print, {nb::str("Unhandled exception occurred:"), exc_type, exc_value});
          },
          nb::name("handle_exception"), nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("exc_traceback").none()),
      {{"exc_type"}, {"exc_value"}, {"exc_traceback"}});
  kv::document_functions(
      m, {{"handle_global_exception",
           "Print \"handle\" on standard output and install this module's `handle_exception` as\n"
           "`sys.excepthook` (the previous hook is dropped); the argument is not used. Returns\n"
           "None."},
          {"handle_exception",
           "Print \"Handling exception\", then \"Unhandled exception occurred:\" with the exception\n"
           "type and value on one line, on standard output; the traceback is not printed. Returns\n"
           "None."}});
}
