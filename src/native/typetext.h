// Routing by the text of a value's type, remembered per type.
//
// The codec entry points send a value on by the text that str(type(value))
// gives ("gymnasium.spaces", "Scenario", ...). Making that text costs a call
// into the type's repr for every value; kv::TypeTextCache remembers the answer
// for a type while the text cannot have changed.
#pragma once

#include "kv.h"

#include <cstdint>

namespace kv {

// Which needle the text of a value's type contains first (tested in order,
// the text computed afresh for each test), remembered per type. The text that
// str() gives for a class whose metaclass keeps type's own repr is made from
// the class's __module__ and __qualname__ alone (and for a static type from
// its fixed name); while both are the same objects the text, and so each
// answer, is the same as when it was computed. Other classes get the text
// computed for every test. Call TypeTextCache::init() at module init.
class TypeTextCache {
 public:
  static constexpr int kSlots = 32;
  // Bit i set: needles[i] is the first needle that the text contains.
  template <int N>
  unsigned flags(nb::handle value, const Ref (&needles)[N]) {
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

  static void init() { s_module = intern("__module__"); }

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
  static unsigned compute(nb::handle value, const Ref (&needles)[N]) {
    unsigned f = 0;
    for (int i = 0; i < N; ++i) {
      nb::str text = type_text(value);
      int r = PyUnicode_Contains(text.ptr(), needles[i].ptr());
      if (r < 0) throw nb::python_error();
      if (r) {
        f |= 1u << i;
        break;
      }
    }
    return f;
  }

  static inline Ref s_module;
  Slot slots_[kSlots];
};

}  // namespace kv
