// korvantis.utils.serializer: the entry point that turns a Python value into a
// message of the version-1 API.
//
// `Serializer.serialize_helper` routes by the text of the value's type first
// (gymnasium spaces and scenario objects to `Formpacker`, environment specs to
// `Recipepacker`), then by message class, and hands everything else to
// `Valuepacker`. The writers and the class's own operations are reached
// through the module globals, looked up at call time.
#include "kv.h"

#include <string>

namespace {

kv::Globals global;  // this module's globals, read at call time

// Which needle the text of a value's type contains first (tested in order,
// the text computed afresh for each test), remembered per type. The text that str() gives for a class whose metaclass keeps type's
// own repr is made from the class's __module__ and __qualname__ alone (and
// for a static type from its fixed name); while both are the same objects
// the text, and so each answer, is the same as when it was computed. Other
// classes get the text computed for every test.
class TypeTextCache {
 public:
  static constexpr int kSlots = 32;
  // Bit i set: needles[i] is the first needle that the text contains.
  template <int N>
  unsigned flags(nb::handle value, const kv::Ref (&needles)[N]) {
    PyTypeObject *tp = Py_TYPE(value.ptr());
    PyObject *qualname = nullptr, *module = nullptr;
    PyTypeObject *meta = Py_TYPE((PyObject *)tp);
    if (meta->tp_repr != PyType_Type.tp_repr || meta->tp_str != PyType_Type.tp_str)
      return compute(value, needles);
    bool heap = PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE);
    if (heap) {
      qualname = ((PyHeapTypeObject *)tp)->ht_qualname;
      module = tp->tp_dict ? PyDict_GetItemWithError(tp->tp_dict, s_module.ptr()) : nullptr;
      if (!module && PyErr_Occurred()) throw nb::python_error();
    }
    Slot &slot = slots_[((uintptr_t)tp >> 4) % kSlots];
    if (slot.type == (PyObject *)tp && slot.qualname == qualname && slot.module == module)
      return slot.flags;
    unsigned f = compute(value, needles);
    slot.reset((PyObject *)tp, qualname, module, f);
    return f;
  }

  static void init() { s_module = kv::intern("__module__"); }

 private:
  struct Slot {
    PyObject *type = nullptr, *qualname = nullptr, *module = nullptr;
    unsigned flags = 0;
    // Strong references keep the compared objects alive, so that an address
    // cannot come back as another object.
    void reset(PyObject *t, PyObject *q, PyObject *m, unsigned f) {
      Py_XINCREF(t);
      Py_XINCREF(q);
      Py_XINCREF(m);
      PyObject *ot = type, *oq = qualname, *om = module;
      type = t;
      qualname = q;
      module = m;
      flags = f;
      Py_XDECREF(ot);
      Py_XDECREF(oq);
      Py_XDECREF(om);
    }
  };

  template <int N>
  static unsigned compute(nb::handle value, const kv::Ref (&needles)[N]) {
    unsigned f = 0;
    for (int i = 0; i < N; ++i) {
      nb::str text = kv::type_text(value);
      int r = PyUnicode_Contains(text.ptr(), needles[i].ptr());
      if (r < 0) throw nb::python_error();
      if (r) {
        f |= 1u << i;
        break;
      }
    }
    return f;
  }

  static inline kv::Ref s_module;
  Slot slots_[kSlots];
};

kv::Ref s_Serializer, s_Formpacker, s_Recipepacker, s_Valuepacker, s_proto;
kv::Ref needles[3];  // "gymnasium.spaces", "Scenario", "gymnasium.envs.registration.EnvSpec"
TypeTextCache type_texts;
kv::Ref n_NumpyArray, n_Stringified;
kv::Ref a_serialize, a_serialize_helper, a_serialize_ndarray, a_serialize_stringify, a_CopyFrom;
kv::Ref orig_serialize_helper;

nb::object serialize_helper(nb::handle data);

// <global>.<op>(arg)
nb::object call_global(const kv::Ref &global_name, const kv::Ref &op, nb::handle arg) {
  return kv::call(kv::getattr(global(global_name), op), {arg});
}

// A new message of the same class holding a copy of `msg`.
nb::object copy_message(nb::handle msg) {
  nb::object copy = kv::call(nb::handle((PyObject *)Py_TYPE(msg.ptr())), {});
  kv::call(kv::getattr(copy, a_CopyFrom), {msg});
  return copy;
}

nb::object serialize(nb::handle data) {
  nb::object f = kv::getattr(global(s_Serializer), a_serialize_helper);
  if (f.ptr() == orig_serialize_helper.ptr()) return serialize_helper(data);
  return kv::call(f, {data});
}

nb::object serialize_helper(nb::handle data) {
  unsigned text = type_texts.flags(data, needles);
  if (text & 3u) return call_global(s_Formpacker, a_serialize, data);
  if (text & 4u) return call_global(s_Recipepacker, a_serialize, data);
  nb::object proto = global(s_proto);
  // A message that already is the wire form of an array or a JSON text is
  // passed on as a copy of itself.
  if (kv::isinstance(data, kv::getattr(proto, n_NumpyArray))) return copy_message(data);
  if (kv::isinstance(data, kv::getattr(proto, n_Stringified))) return copy_message(data);
  return call_global(s_Valuepacker, a_serialize, data);
}

nb::object serialize_ndarray(nb::handle arr) {
  return call_global(s_Valuepacker, a_serialize_ndarray, arr);
}

nb::object serialize_stringify(nb::handle data) {
  return call_global(s_Valuepacker, a_serialize_stringify, data);
}

using Unary = nb::object (*)(nb::handle);

nb::object make_op(nb::module_ &m, const char *name, const char *param, Unary impl) {
  nb::object fn = nb::cpp_function([impl](nb::handle a) { return impl(a); }, nb::name(name),
                                   nb::arg(param).none());
  nb::object meth = kv::method(fn, true);
  meth.attr("__doc__") = nb::none();
  meth.attr("__module__") = m.attr("__name__");
  meth.attr("__qualname__") = nb::str((std::string("Serializer.") + name).c_str());
  kv::annotate(meth, {});
  if (impl == serialize_helper) orig_serialize_helper = meth;
  return kv::call(nb::handle((PyObject *)&PyStaticMethod_Type), {meth});  // staticmethod(meth)
}

}  // namespace

NB_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);

  m.attr("json") = kv::import("json");
  m.attr("np") = kv::import("numpy");
  m.attr("proto") = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("Valuepacker") = kv::import_sibling(m, "valuepacker", "Valuepacker");
  m.attr("Recipepacker") = kv::import_sibling(m, "recipepacker", "Recipepacker");
  m.attr("Formpacker") = kv::import_sibling(m, "formpacker", "Formpacker");

  s_Serializer = kv::intern("Serializer");
  s_Formpacker = kv::intern("Formpacker");
  s_Recipepacker = kv::intern("Recipepacker");
  s_Valuepacker = kv::intern("Valuepacker");
  s_proto = kv::intern("proto");
  needles[0] = kv::intern("gymnasium.spaces");
  needles[1] = kv::intern("Scenario");
  needles[2] = kv::intern("gymnasium.envs.registration.EnvSpec");
  TypeTextCache::init();
  n_NumpyArray = kv::intern("NumpyArray");
  n_Stringified = kv::intern("Stringified");
  a_serialize = kv::intern("serialize");
  a_serialize_helper = kv::intern("serialize_helper");
  a_serialize_ndarray = kv::intern("serialize_ndarray");
  a_serialize_stringify = kv::intern("serialize_stringify");
  a_CopyFrom = kv::intern("CopyFrom");

  nb::dict ns;
  ns["serialize"] = make_op(m, "serialize", "data", serialize);
  ns["serialize_helper"] = make_op(m, "serialize_helper", "data", serialize_helper);
  ns["serialize_ndarray"] = make_op(m, "serialize_ndarray", "arr", serialize_ndarray);
  ns["serialize_stringify"] = make_op(m, "serialize_stringify", "data", serialize_stringify);
  kv::make_plain_class(m, "Serializer", ns);
}
