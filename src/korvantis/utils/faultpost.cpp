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

NB_MODULE(KV_MODULE_NAME, m) {
  m.attr("sys") = kv::import("sys");
  g_module = m;

  m.def(
      "handle_global_exception",
      [](nb::handle) {
        kv::call(builtin_print(), {nb::str("handle")});
        // The hook is whatever this module's global names at this moment.
        nb::object mod = nb::borrow(g_module.h());
        nb::object hook = mod.attr("handle_exception");
        mod.attr("sys").attr("excepthook") = hook;
      },
      nb::arg("grpc_client").none());

  m.def(
      "handle_exception",
      [](nb::handle exc_type, nb::handle exc_value, nb::handle) {
        nb::object print = builtin_print();
        kv::call(print, {nb::str("Handling exception")});
        kv::call(print, {nb::str("Unhandled exception occurred:"), exc_type, exc_value});
      },
      nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("exc_traceback").none());
}
