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


// A parameter of an operation: its name and, when given, its default.
struct Param {
  const char *name;
  nb::handle default_ = nb::handle();
};

// The operation `qualname` made from the C++ function `fn` as Python makes one
// from a plain function: an attribute-carrying method (kv::method) with no
// docstring, `qualname` as __qualname__, the module's __name__ as __module__,
// `annotations` as __annotations__, and an inspect.Signature of `params`
// (positional-or-keyword, a default where one is given, the annotations)
// that introspection reads. (kv::signature offers None defaults only.)
nb::object operation(nb::handle module, const char *qualname, nb::handle fn,
                     std::initializer_list<Param> params, nb::dict annotations = nb::dict()) {
  nb::object inspect = kv::import("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  nb::list list;
  for (const Param &p : params) {
    nb::str name(p.name);
    nb::dict kw;
    if (p.default_.is_valid()) kw["default"] = p.default_;
    if (annotations.contains(name)) kw["annotation"] = annotations[name];
    list.append(kv::steal_or_throw(
        PyObject_Call(parameter.ptr(), nb::make_tuple(name, kind).ptr(), kw.ptr())));
  }
  nb::dict sig_kw;
  if (annotations.contains("return")) sig_kw["return_annotation"] = annotations["return"];
  nb::object signature = kv::steal_or_throw(PyObject_Call(
      inspect.attr("Signature").ptr(), nb::make_tuple(list).ptr(), sig_kw.ptr()));
  nb::object meth = kv::method(fn);
  meth.attr("__doc__") = nb::none();
  meth.attr("__module__") = module.attr("__name__");
  meth.attr("__qualname__") = nb::str(qualname);
  meth.attr("__annotations__") = annotations;
  meth.attr("__signature__") = signature;
  return meth;
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  m.attr("sys") = kv::import("sys");
  g_module = m;

  // Module functions, as Python makes them from plain functions: no
  // docstring, their names as __qualname__, a readable signature.
  m.attr("handle_global_exception") = operation(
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
      {{"grpc_client"}});

  m.attr("handle_exception") = operation(
      m, "handle_exception",
      nb::cpp_function(
          [](nb::handle exc_type, nb::handle exc_value, nb::handle) {
            nb::object print = builtin_print();
            kv::call(print, {nb::str("Handling exception")});
            kv::call(print, {nb::str("Unhandled exception occurred:"), exc_type, exc_value});
          },
          nb::name("handle_exception"), nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("exc_traceback").none()),
      {{"exc_type"}, {"exc_value"}, {"exc_traceback"}});
}
