// korvantis.utils.textifier: JSON encoding of numpy values and protobuf
// messages.
//
// `Textifier` is a subclass of the standard JSON module's encoder; its one
// operation, `default`, turns what the JSON module cannot encode into what it
// can. Module globals are read at call time, as the module body's code would.
#include "kv.h"

#include <array>

namespace {

struct Names {
  kv::Ref numpy, integer, floating, ndarray, message_to_json, message, json_encoder, default_,
      tolist, print;
  kv::Ref kw_indent;  // ("indent",)
};

Names N;
kv::Globals global;  // this module's globals, read at call time
kv::Ref g_builtins_dict;

nb::object textifier_default(nb::handle self, nb::handle obj) {
  nb::object numpy = global(N.numpy);
  if (kv::isinstance(obj, kv::getattr(numpy, N.integer)))
    return kv::steal_or_throw(PyNumber_Long(obj.ptr()));
  if (kv::isinstance(obj, kv::getattr(numpy, N.floating)))
    return kv::steal_or_throw(PyNumber_Float(obj.ptr()));
  if (kv::isinstance(obj, kv::getattr(numpy, N.ndarray))) {
    return kv::call_method(obj, N.tolist);
  }
  if (kv::isinstance(obj, global(N.message))) {
    nb::object to_json = global(N.message_to_json);
    return kv::call_kw(to_json, {obj, nb::none()}, N.kw_indent);
  }

  // Anything else: the base encoder's own default (named directly), whose
  // TypeError turns into one line on standard output and the value's text.
  nb::object base_default = kv::getattr(global(N.json_encoder), N.default_);
  PyObject *res = PyObject_Vectorcall(base_default.ptr(),
                                      std::array<PyObject *, 2>{self.ptr(), obj.ptr()}.data(),
                                      2, nullptr);
  if (res) return nb::steal(res);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();

  nb::str cls_text = kv::type_text(obj);
  nb::object line = kv::steal_or_throw(
      PyUnicode_FromFormat("Unexpected %U: Object of type %U is not JSON serializable",
                           cls_text.ptr(), cls_text.ptr()));
  kv::call(kv::global(g_builtins_dict, N.print), {line});
  return kv::steal_or_throw(PyObject_Str(obj.ptr()));
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  N.numpy = kv::intern("numpy");
  N.integer = kv::intern("integer");
  N.floating = kv::intern("floating");
  N.ndarray = kv::intern("ndarray");
  N.message_to_json = kv::intern("MessageToJson");
  N.message = kv::intern("Message");
  N.json_encoder = kv::intern("JSONEncoder");
  N.default_ = kv::intern("default");
  N.tolist = kv::intern("tolist");
  N.print = kv::intern("print");
  N.kw_indent = kv::names({"indent"});

  // Module globals, in import order.
  nb::object encoder = kv::import_attr("json", "JSONEncoder");
  m.attr("JSONEncoder") = encoder;
  m.attr("numpy") = kv::import("numpy");
  m.attr("MessageToJson") = kv::import_attr("google.protobuf.json_format", "MessageToJson");
  m.attr("Message") = kv::import_attr("google.protobuf.message", "Message");

  global.bind(m);
  g_builtins_dict = kv::import("builtins").attr("__dict__");

  nb::dict ns;
  ns["default"] = kv::python_method(
      m, "Textifier", "default",
      kv::instance_fn("default", &textifier_default, nb::arg("obj").none()), {{"obj"}});
  nb::handle metaclass = (PyObject *)Py_TYPE(encoder.ptr());
  kv::make_class(m, "Textifier", metaclass, nb::make_tuple(encoder), ns);
  kv::document(
      m, "Textifier",
      "A `json.JSONEncoder` that also encodes numpy values and protobuf messages: give it as\n"
      "`cls` to `json.dumps` (the record publisher writes its records so). Built and configured\n"
      "as its base class.",
      {{"default",
        "Return what the JSON module encodes in place of `obj`, a value it cannot encode itself:\n"
        "a numpy integer as an int, a numpy floating-point scalar as a float, a numpy array as\n"
        "its `tolist()`, a protobuf message as its one-line `MessageToJson` text (a JSON string).\n"
        "Anything else is returned as its `str()`, after a line \"Unexpected <type>: Object of\n"
        "type <type> is not JSON serializable\" on standard output; it never refuses a value.\n"
        "Errors of the conversions themselves (of `MessageToJson`, say) reach the caller."}});
}
