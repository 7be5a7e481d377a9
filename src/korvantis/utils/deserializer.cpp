// korvantis.utils.deserializer: the entry point that turns a message of the
// version-1 API back into a Python value.
//
// `Deserializer.deserialize` routes by the text of the message's type first (a
// class name holding "Space" goes to `Formunpacker`), then by message class
// (`NumpyArray`, `Stringified`, `DataType`). The readers and the class's own
// operations are reached through the module globals, looked up at call time.
#include "kv.h"
#include "typetext.h"

namespace {

kv::Globals global;  // this module's globals, read at call time

kv::Ref s_Deserializer, s_Formunpacker, s_Valueunpacker, s_proto;
kv::Ref needles[1];  // "Space"
kv::TypeTextCache type_texts;
kv::Ref n_NumpyArray, n_Stringified, n_DataType;
kv::Ref a_deserialize, a_deserialize_ndarray, a_deserialize_stringified;
kv::Ref orig_ndarray, orig_stringified;

nb::object call_global(const kv::Ref &global_name, const kv::Ref &op, nb::handle arg) {
  return kv::call(kv::getattr(global(global_name), op), {arg});
}

nb::object deserialize_ndarray(nb::handle msg) {
  return call_global(s_Valueunpacker, a_deserialize_ndarray, msg);
}

nb::object deserialize_stringified(nb::handle msg) {
  return call_global(s_Valueunpacker, a_deserialize_stringified, msg);
}

// Deserializer.<op>(msg), the operation looked up now.
nb::object class_op(const kv::Ref &op, const kv::Ref &orig, nb::object (*impl)(nb::handle),
                    nb::handle msg) {
  nb::object f = kv::getattr(global(s_Deserializer), op);
  if (f.ptr() == orig.ptr()) return impl(msg);
  return kv::call(f, {msg});
}

nb::object deserialize(nb::handle data) {
  if (type_texts.flags(data, needles)) return call_global(s_Formunpacker, a_deserialize, data);
  nb::object proto = global(s_proto);
  if (kv::isinstance(data, kv::getattr(proto, n_NumpyArray)))
    return class_op(a_deserialize_ndarray, orig_ndarray, deserialize_ndarray, data);
  if (kv::isinstance(data, kv::getattr(proto, n_Stringified)))
    return class_op(a_deserialize_stringified, orig_stringified, deserialize_stringified, data);
  if (kv::isinstance(data, kv::getattr(proto, n_DataType)))
    return call_global(s_Valueunpacker, a_deserialize, data);
  kv::raise_with_type(PyExc_ValueError, "[Deserializer] Unsupported Type: ", data);
}

using Unary = nb::object (*)(nb::handle);

nb::object make_op(nb::module_ &m, const char *name, const char *param, Unary impl) {
  nb::object meth =
      kv::static_operation(m, "Deserializer", name, kv::unary_fn(name, param, impl), {{param}});
  if (impl == deserialize_ndarray) orig_ndarray = meth;
  if (impl == deserialize_stringified) orig_stringified = meth;
  return kv::as_staticmethod(meth);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);

  m.attr("json") = kv::import("json");
  m.attr("proto") = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("np") = kv::import("numpy");
  m.attr("Valueunpacker") = kv::import_sibling(m, "valueunpacker", "Valueunpacker");
  m.attr("Formunpacker") = kv::import_sibling(m, "formunpacker", "Formunpacker");

  s_Deserializer = kv::intern("Deserializer");
  s_Formunpacker = kv::intern("Formunpacker");
  s_Valueunpacker = kv::intern("Valueunpacker");
  s_proto = kv::intern("proto");
  needles[0] = kv::intern("Space");
  kv::TypeTextCache::init();
  n_NumpyArray = kv::intern("NumpyArray");
  n_Stringified = kv::intern("Stringified");
  n_DataType = kv::intern("DataType");
  a_deserialize = kv::intern("deserialize");
  a_deserialize_ndarray = kv::intern("deserialize_ndarray");
  a_deserialize_stringified = kv::intern("deserialize_stringified");

  nb::dict ns;
  ns["deserialize"] = make_op(m, "deserialize", "data", deserialize);
  ns["deserialize_ndarray"] = make_op(m, "deserialize_ndarray", "msg", deserialize_ndarray);
  ns["deserialize_stringified"] =
      make_op(m, "deserialize_stringified", "msg", deserialize_stringified);
  kv::make_plain_class(m, "Deserializer", ns);
}
