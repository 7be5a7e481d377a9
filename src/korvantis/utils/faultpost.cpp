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

// The module function `name` made from the C++ function `fn` as Python makes
// one from a plain function: an attribute-carrying method (kv::method) with no
// docstring, `name` as __qualname__, the module's __name__ as __module__, no
// annotations, and the signature of the required parameters `params`.
// (kv::python_method makes class operations, whose signature starts with self.)
nb::object function(nb::handle module, const char *name, nb::handle fn,
                    std::initializer_list<const char *> params) {
  nb::object meth = kv::method(fn);
  meth.attr("__doc__") = nb::none();
  meth.attr("__module__") = module.attr("__name__");
  meth.attr("__qualname__") = nb::str(name);
  meth.attr("__annotations__") = nb::dict();
  meth.attr("__signature__") = kv::signature(params);
  return meth;
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  m.attr("sys") = kv::import("sys");
  g_module = m;

  m.attr("handle_global_exception") = function(
      m, "handle_global_exception",
      nb::cpp_function(
          [](nb::handle) {
            kv::call(builtin_print(), {nb::str("handle")});
            // The hook is whatever this module's global names at this moment.
            nb::object mod = nb::borrow(g_module.h());
            nb::object hook = mod.attr("handle_exception");
            mod.attr("sys").attr("excepthook") = hook;
          },
          nb::name("handle_global_exception"), nb::arg("grpc_client").none()),
      {"grpc_client"});

  m.attr("handle_exception") = function(
      m, "handle_exception",
      nb::cpp_function(
          [](nb::handle exc_type, nb::handle exc_value, nb::handle) {
            nb::object print = builtin_print();
            kv::call(print, {nb::str("Handling exception")});
            kv::call(print, {nb::str("Unhandled exception occurred:"), exc_type, exc_value});
          },
          nb::name("handle_exception"), nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("exc_traceback").none()),
      {"exc_type", "exc_value", "exc_traceback"});
}
