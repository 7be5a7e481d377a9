// The text form of a numpy dtype, remembered.
//
// str(dtype) is computed by Python code inside numpy and costs microseconds;
// plain dtypes are immutable and shared, so their text is remembered by
// identity (the cache holds its dtypes, so an identity is never reused).
// Structured dtypes can be renamed in place and metadata is a mutable
// mapping: those are never remembered. Call DtypeTextCache::init() at module
// init.
#pragma once

#include "kv.h"

#include <cstddef>

namespace kv {

class DtypeTextCache {
 public:
  // The remembered text of `dtype`, or an empty object.
  nb::object find(nb::handle dtype) const {
    for (size_t i = 0; i < len_; ++i)
      if (slots_[i].dtype == dtype.ptr()) return nb::borrow(slots_[i].text);
    return nb::object();
  }

  // str(dtype), remembered when `dtype` is a plain numpy dtype.
  nb::object make(nb::handle dtype) {
    nb::object text = steal_or_throw(PyObject_Str(dtype.ptr()));
    if (len_ < kMax && PyUnicode_CheckExact(text.ptr())) {
      nb::object names = nb::steal(PyObject_GetAttr(dtype.ptr(), s_names.ptr()));
      nb::object meta = nb::steal(PyObject_GetAttr(dtype.ptr(), s_metadata.ptr()));
      if (names.is_valid() && meta.is_valid() && names.is_none() && meta.is_none())
        slots_[len_++] = {dtype.inc_ref().ptr(), text.inc_ref().ptr()};
      PyErr_Clear();
    }
    return text;
  }

  // str(dtype) of a numpy dtype, from the cache when it is there.
  nb::object get(nb::handle dtype) {
    nb::object text = find(dtype);
    return text ? text : make(dtype);
  }

  static void init() {
    s_names = intern("names");
    s_metadata = intern("metadata");
  }

 private:
  static constexpr size_t kMax = 64;
  struct Slot {
    PyObject *dtype;
    PyObject *text;
  };
  Slot slots_[kMax];
  size_t len_ = 0;
  static inline Ref s_names, s_metadata;
};

}  // namespace kv
