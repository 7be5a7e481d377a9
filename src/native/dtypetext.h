// The text form of a numpy dtype on the wire, both ways.
//
// Writers send numpy's text of an element type (str(dtype)) and readers hand
// it back to numpy. Writers send only texts that numpy reads back as the very
// same type: not element types that hold object references (their bytes are
// addresses in this process), not structured types (their text is no form
// numpy parses, and an aligned layout's padding is not in it), not any other
// type whose text numpy reads as something else or not at all.
//
// str(dtype) is computed by Python code inside numpy and costs microseconds;
// plain dtypes are immutable and shared, so their checked text is remembered
// by identity (the cache holds its dtypes, so an identity is never reused).
// A dtype's metadata is a mutable mapping: dtypes that carry one are never
// remembered. Call DtypeTextCache::init() at module init.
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

  // The text of the numpy dtype `dtype` for the wire; ValueError for a type
  // that has none (see above). `what` names what is being written, as in
  // "an array".
  nb::object text(nb::handle dtype, const char *what) {
    if (nb::object text = find(dtype)) return text;
    nb::object text = kv::steal_or_throw(PyObject_Str(dtype.ptr()));
    const char *refusal = nullptr;  // a format of `what` and the text
    if (kv::truth(kv::getattr(dtype, s_hasobject)))
      refusal = "[Serializer] Cannot serialize %s whose elements are Python object references "
                "(dtype %U): their bytes are memory addresses, not values";
    else if (!kv::getattr(dtype, s_names).is_none())
      refusal = "[Serializer] Cannot serialize %s of a structured element type (dtype %U): "
                "its fields' layout has no text that numpy reads back";
    else if (!reads_back(text, dtype))
      refusal = "[Serializer] Cannot serialize %s of element type %U: numpy does not read its "
                "text back as the same type";
    if (refusal) {
      PyErr_Format(PyExc_ValueError, refusal, what, text.ptr());
      throw nb::python_error();
    }
    // Nothing that runs Python stands between the test of room and the store.
    nb::object meta = kv::getattr(dtype, s_metadata);
    if (meta.is_none() && PyUnicode_CheckExact(text.ptr()) && len_ < kMax)
      slots_[len_++] = {dtype.inc_ref().ptr(), text.inc_ref().ptr()};
    return text;
  }

  static void init() {
    s_names = intern("names");
    s_metadata = intern("metadata");
    s_hasobject = intern("hasobject");
    s_np_dtype = import_attr("numpy", "dtype");
  }

 private:
  // Whether numpy.dtype(text) is a type equal to `dtype`.
  static bool reads_back(nb::handle text, nb::handle dtype) {
    PyObject *args[1] = {text.ptr()};
    PyObject *parsed = PyObject_Vectorcall(s_np_dtype.ptr(), args, 1, nullptr);
    if (!parsed) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return false;
    }
    int same = PyObject_RichCompareBool(parsed, dtype.ptr(), Py_EQ);
    Py_DECREF(parsed);
    if (same < 0) throw nb::python_error();
    return same == 1;
  }

  static constexpr size_t kMax = 64;
  struct Slot {
    PyObject *dtype;
    PyObject *text;
  };
  Slot slots_[kMax];
  size_t len_ = 0;
  static inline Ref s_names, s_metadata, s_hasobject, s_np_dtype;
};

// numpy.dtype(text) for a reader, refusing with a TypeError or ValueError
// whatever numpy does not read as an element type. Some malformed texts fail
// deeper inside numpy's parser (a SyntaxError from the repeat count of a
// comma-separated text, for one): those become the TypeError numpy gives for
// texts it does not understand, with the original as the cause. `field`, when
// given, names the message field the text came from and leads the error's
// text; without it numpy's own TypeError and ValueError pass unchanged. An
// element size that numpy wrapped around (texts such as "S999999999999")
// describes no memory and is refused too.
inline nb::object dtype_from_text(nb::handle np_dtype, nb::handle text, const char *field,
                                  const Ref &itemsize) {
  PyObject *args[1] = {text.ptr()};
  PyObject *made = PyObject_Vectorcall(np_dtype.ptr(), args, 1, nullptr);
  if (!made) {
    bool numpys = PyErr_ExceptionMatches(PyExc_TypeError) ||
                  PyErr_ExceptionMatches(PyExc_ValueError);
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
        (numpys && !field))
      throw nb::python_error();
    PyObject *type, *cause, *tb;
    PyErr_Fetch(&type, &cause, &tb);
    PyErr_NormalizeException(&type, &cause, &tb);
    if (tb) PyException_SetTraceback(cause, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject *exc_type = PyExc_TypeError;
    if (numpys) {
      exc_type = PyErr_GivenExceptionMatches(cause, PyExc_ValueError) ? PyExc_ValueError
                                                                      : PyExc_TypeError;
      PyErr_Format(exc_type, "%s: %S", field, cause);
    } else if (field) {
      PyErr_Format(exc_type, "%s: data type %R not understood", field, text.ptr());
    } else {
      PyErr_Format(exc_type, "data type %R not understood", text.ptr());
    }
    PyObject *type2, *exc, *tb2;
    PyErr_Fetch(&type2, &exc, &tb2);
    PyErr_NormalizeException(&type2, &exc, &tb2);
    Py_XINCREF(cause);
    PyException_SetCause(exc, cause);    // steals
    PyException_SetContext(exc, cause);  // steals the second reference
    PyErr_Restore(type2, exc, tb2);
    throw nb::python_error();
  }
  nb::object dt = nb::steal(made);
  nb::object size = kv::getattr(dt, itemsize);
  Py_ssize_t n = PyLong_AsSsize_t(size.ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (n < 0) {
    PyErr_Format(PyExc_ValueError, "%s%sinvalid element type %R: element size out of range",
                 field ? field : "", field ? ": " : "", text.ptr());
    throw nb::python_error();
  }
  return dt;
}

}  // namespace kv
