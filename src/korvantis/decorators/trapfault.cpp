// korvantis.decorators.trapfault: hand a method's exceptions to a handler
// method of the same instance.
#include "kv.h"

namespace {

const char *kDoc =
    "Handle the exceptions of methods in one generic way.\n"
    "\n"
    "When a method decorated with ``trapfault`` raises an exception, the method of the\n"
    "same instance named by ``method`` (by default ``handle_exception``) is called with\n"
    "the exception, and the decorated call returns None. Without such a method the\n"
    "exception is raised again.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from korvantis.decorators.trapfault import trapfault\n"
    "\n"
    "    class Worker:\n"
    "        def handle_exception(self, e):\n"
    "            print(\"Exception: \" + str(e))\n"
    "\n"
    "        @trapfault(method=\"handle_exception\")\n"
    "        def first(self):\n"
    "            raise Exception(\"This will be caught and handled by the handle_exception method\")\n"
    "\n"
    "        @trapfault()\n"
    "        def second(self):\n"
    "            raise Exception(\"This will be caught and handled by the handle_exception method\")\n";

nb::object wrapped_call(nb::handle func, nb::handle method, nb::handle self, nb::args args,
                        nb::kwargs kwargs) {
  // func(self, *args, **kwargs)
  Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  nb::object full = kv::steal_or_throw(PyTuple_New(n + 1));
  PyTuple_SET_ITEM(full.ptr(), 0, self.inc_ref().ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    PyTuple_SET_ITEM(full.ptr(), i + 1, nb::handle(PyTuple_GET_ITEM(args.ptr(), i)).inc_ref().ptr());
  PyObject *res = PyObject_Call(func.ptr(), full.ptr(), kwargs.ptr());
  if (res) return nb::steal(res);

  kv::Caught err;
  if (!err.is_exception()) err.reraise();
  // The `except` block: the handler runs while the exception is being
  // handled, so a bare `raise` in it raises the exception again and an error
  // it raises carries the exception as its context.
  bool handled = err.while_handling([&] {
    if (!PyUnicode_Check(method.ptr())) {
      PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                   Py_TYPE(method.ptr())->tp_name);
      throw nb::python_error();
    }
    // Any failure of the lookup counts as "no handler".
    PyObject *handler = PyObject_GetAttr(self.ptr(), method.ptr());
    if (!handler) {
      PyErr_Clear();
      return false;
    }
    nb::object h = nb::steal(handler);
    kv::call(h, {nb::handle(err.value)});
    return true;
  });
  if (!handled) err.reraise();
  return nb::none();
}

kv::Ref g_module;  // this module

// `def wrapped(self, *args, **kwargs)` of the decorator made for `method`,
// wrapping `func`: binds to the instance like a plain function.
nb::object make_wrapped(nb::handle func, nb::handle method) {
  nb::object fn = kv::closure(
      [](nb::tuple captured, nb::handle self, nb::args args, nb::kwargs kwargs) {
        return wrapped_call(captured[0], captured[1], self, args, kwargs);
      },
      {func, method}, nb::name("wrapped"), nb::arg("self").none(), nb::arg("args"),
      nb::arg("kwargs"));
  return kv::python_function(g_module, "trapfault.<locals>.decorator.<locals>.wrapped", fn,
                             {{"self"}, {"*args"}, {"**kwargs"}});
}

nb::object make_decorator(nb::handle method) {
  nb::object decorator = kv::closure(
      [](nb::tuple captured, nb::handle func) { return make_wrapped(func, captured[0]); },
      {method}, nb::name("decorator"), nb::arg("func").none());
  return kv::python_function(g_module, "trapfault.<locals>.decorator", decorator, {{"func"}});
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  g_module = m;
  m.doc() = kDoc;
  nb::object default_method = nb::str("handle_exception");
  m.attr("trapfault") = kv::python_function(
      m, "trapfault",
      nb::cpp_function([](nb::handle method) { return make_decorator(method); },
                       nb::name("trapfault"), nb::arg("method").none() = "handle_exception"),
      {{"method", default_method}},
      "Return a decorator whose wrapped method hands an exception to the instance's method "
      "named `method`.");
}
