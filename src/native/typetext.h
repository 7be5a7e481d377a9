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
// the text computed afresh for each test), remembered per type. Classes whose
// metaclass replaces type's own repr or str get the text computed for every
// test. For the others the text is type's repr, made from nothing but:
//   - the class's __module__ (the entry of its own namespace; for a static
//     type, the part of its fixed name before the last dot),
//   - its __qualname__ (for a static type, the rest of its fixed name),
//   - its C-level name `tp_name`, used in place of both when __module__ is
//     "builtins", missing or not text (for a class that Python made, that is
//     the text of __name__).
// A slot remembers the objects the text was made from (the type, __module__,
// __qualname__, __name__ and the tp_name pointer); while all are the same,
// and str objects cannot change, the text and so each answer is the same as
// when it was computed. Renaming a class replaces its __name__ object and
// moves tp_name into it; the slot holds the name objects it saw, so a
// pointer cannot come back naming another text. A static type cannot be
// changed at all. The type itself is held weakly: remembering it never keeps
// a class alive. Call TypeTextCache::init() at module init.
class TypeTextCache {
 public:
  static constexpr int kSlots = 32;
  // Bit i set: needles[i] is the first needle that the text contains.
  template <int N>
  unsigned flags(nb::handle value, const Ref (&needles)[N]) {
    PyTypeObject *tp = Py_TYPE(value.ptr());
    PyObject *qualname = nullptr, *module = nullptr, *name = nullptr;
    PyTypeObject *meta = Py_TYPE((PyObject *)tp);
    if (meta->tp_repr != PyType_Type.tp_repr || meta->tp_str != PyType_Type.tp_str)
      return compute(value, needles);
    if (PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) {
      PyHeapTypeObject *ht = (PyHeapTypeObject *)tp;
      qualname = ht->ht_qualname;
      name = ht->ht_name;
      module = tp->tp_dict ? PyDict_GetItemWithError(tp->tp_dict, s_module.ptr()) : nullptr;
      if (!module && PyErr_Occurred()) throw nb::python_error();
    }
    // A __module__ that is not exactly a str could refer back to the class;
    // such classes are not remembered.
    if (module && !PyUnicode_CheckExact(module)) return compute(value, needles);
    // Held while the text is computed: that allocates, and a collection it
    // triggers may run code that rebinds the type's names.
    nb::object held_qualname = nb::borrow(qualname), held_module = nb::borrow(module),
               held_name = nb::borrow(name);
    Slot &slot = slots_[((uintptr_t)tp >> 4) % kSlots];
    if (slot.holds((PyObject *)tp) && slot.qualname == qualname && slot.module == module &&
        slot.name == name && slot.tp_name == tp->tp_name)
      return slot.flags;
    unsigned f = compute(value, needles);
    slot.reset((PyObject *)tp, qualname, module, name, tp->tp_name, f);
    return f;
  }

  static void init() { s_module = intern("__module__"); }

 private:
  struct Slot {
    // The type through a weak reference, so that a remembered class can still
    // be freed (a dead reference matches no type); the name objects, all
    // exact str objects that refer to nothing, through strong references, so
    // that an address cannot come back as another object.
    PyObject *type = nullptr, *qualname = nullptr, *module = nullptr, *name = nullptr;
    const char *tp_name = nullptr;
    unsigned flags = 0;
    bool holds(PyObject *t) const {
      if (!type) return false;
#if PY_VERSION_HEX >= 0x030D0000
      PyObject *referent = nullptr;
      if (PyWeakref_GetRef(type, &referent) < 0) throw nb::python_error();
      Py_XDECREF(referent);  // only its address is compared
      return referent == t;
#else
      return PyWeakref_GET_OBJECT(type) == t;
#endif
    }
    void reset(PyObject *t, PyObject *q, PyObject *m, PyObject *n, const char *tn, unsigned f) {
      PyObject *ref = PyWeakref_NewRef(t, nullptr);
      if (!ref) throw nb::python_error();
      Py_XINCREF(q);
      Py_XINCREF(m);
      Py_XINCREF(n);
      PyObject *ot = type, *oq = qualname, *om = module, *on = name;
      type = ref;
      qualname = q;
      module = m;
      name = n;
      tp_name = tn;
      flags = f;
      Py_XDECREF(ot);
      Py_XDECREF(oq);
      Py_XDECREF(om);
      Py_XDECREF(on);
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
