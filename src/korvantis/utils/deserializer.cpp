// korvantis.utils.deserializer: the entry point that turns a message of the
// version-1 API back into a Python value.
//
// `Deserializer.deserialize` routes by the text of the message's type first (a
// class name holding "Space" goes to `Formunpacker`), then by message class
// (`NumpyArray`, `Stringified`, `DataType`). The readers and the class's own
// operations are reached through the module globals, looked up at call time.
#include "classops.h"
#include "kv.h"
#include "typetext.h"

namespace {

kv::Globals global;  // this module's globals, read at call time

kv::Ref s_Formunpacker, s_Valueunpacker;
kv::ModuleGlobal proto;  // the global `proto`, read at call time
kv::Ref needles[1];  // "Space"
kv::TypeTextCache type_texts;
kv::Ref n_NumpyArray, n_Stringified, n_DataType;
kv::Ref a_deserialize, a_deserialize_ndarray, a_deserialize_stringified;

// Deserializer's own operations, reached through the class at call time.
enum { OP_DESERIALIZE, OP_NDARRAY, OP_STRINGIFIED, OP_COUNT };
kv::ClassOps<OP_COUNT> ops;

nb::object call_global(const kv::Ref &global_name, const kv::Ref &op, nb::handle arg) {
  return kv::call(kv::getattr(global(global_name), op), {arg});
}

nb::object deserialize_ndarray(nb::handle msg) {
  return call_global(s_Valueunpacker, a_deserialize_ndarray, msg);
}

nb::object deserialize_stringified(nb::handle msg) {
  return call_global(s_Valueunpacker, a_deserialize_stringified, msg);
}


// Valueunpacker.deserialize, looked up now; as imported with its C++ body.
kv::GlobalSlot valueunpacker_slot;
kv::ClassAttrSlot value_deserialize_slot;
kv::SharedOp value_deserialize_op;

nb::object deserialize(nb::handle data) {
  if (type_texts.flags(data, needles)) return call_global(s_Formunpacker, a_deserialize, data);
  if (kv::isinstance_of_class(data, proto.attr(n_NumpyArray)))
    return ops.call(OP_NDARRAY, data);
  if (kv::isinstance_of_class(data, proto.attr(n_Stringified)))
    return ops.call(OP_STRINGIFIED, data);
  if (kv::isinstance_of_class(data, proto.attr(n_DataType)))
    return value_deserialize_op.call(
        value_deserialize_slot.get(valueunpacker_slot.get(global.dict(), s_Valueunpacker),
                                   a_deserialize),
        data);
  kv::raise_with_type(PyExc_ValueError, "[Deserializer] Unsupported Type: ", data);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  ops.bind(m, "Deserializer");

  m.attr("json") = kv::import("json");
  proto = kv::ModuleGlobal::bind(m, "proto", kv::import("korvantis.proto.korvantis.v1.main_pb2"));
  m.attr("np") = kv::import("numpy");
  m.attr("Valueunpacker") = kv::import_sibling(m, "valueunpacker", "Valueunpacker");
  value_deserialize_op.bind(m.attr("Valueunpacker").attr("deserialize"),
                            "korvantis.utils.valueunpacker.deserialize");
  m.attr("Formunpacker") = kv::import_sibling(m, "formunpacker", "Formunpacker");

  s_Formunpacker = kv::intern("Formunpacker");
  s_Valueunpacker = kv::intern("Valueunpacker");
  needles[0] = kv::intern("Space");
  kv::TypeTextCache::init();
  n_NumpyArray = kv::intern("NumpyArray");
  n_Stringified = kv::intern("Stringified");
  n_DataType = kv::intern("DataType");
  a_deserialize = kv::intern("deserialize");
  a_deserialize_ndarray = kv::intern("deserialize_ndarray");
  a_deserialize_stringified = kv::intern("deserialize_stringified");

  nb::dict ns;
  ns["deserialize"] = ops.make(m, OP_DESERIALIZE, "deserialize", "data", deserialize);
  ns["deserialize_ndarray"] =
      ops.make(m, OP_NDARRAY, "deserialize_ndarray", "msg", deserialize_ndarray);
  ns["deserialize_stringified"] =
      ops.make(m, OP_STRINGIFIED, "deserialize_stringified", "msg", deserialize_stringified);
  kv::make_plain_class(m, "Deserializer", ns);
  kv::document(
      m, "Deserializer",
      "Turns version-1 API messages back into Python values: the entry point of every message\n"
      "the server and the client take off the wire. Stateless; every operation is static.",
      {{"deserialize",
        "Return the value of the message `data`: a value whose type text holds \"Space\" (a\n"
        "space-family message; any other object whose type text holds it too, such as an\n"
        "instance of gymnasium's base class `Space`, which that reader refuses with\n"
        "\"[Deserializer] Unsupported type: <class ...>\") goes to `Formunpacker.deserialize` (a\n"
        "gymnasium space), a `NumpyArray` to `Deserializer.deserialize_ndarray`, a `Stringified`\n"
        "to `Deserializer.deserialize_stringified`, a `DataType` to `Valueunpacker.deserialize`\n"
        "(a plain value: a map as a dict, an array as a read-only numpy array).\n"
        "Raises ValueError \"[Deserializer] Unsupported Type: <class ...>\" for anything else: a\n"
        "plain Python value, and a gymnasium space object such as a `Discrete` (\"[Deserializer]\n"
        "Unsupported Type: <class 'gymnasium.spaces.discrete.Discrete'>\"). The readers' own\n"
        "errors reach the caller."},
       {"deserialize_ndarray",
        "Return the `NumpyArray` message `msg` as a read-only numpy array, as\n"
        "`Valueunpacker.deserialize_ndarray` does (and with its errors)."},
       {"deserialize_stringified",
        "Return the value of the JSON text that the `Stringified` message `msg` holds, as\n"
        "`Valueunpacker.deserialize_stringified` does (and with its errors)."}});
}
