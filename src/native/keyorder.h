// Protobuf maps keyed by text: the keys they take, and their order, sent
// beside them.
//
// A map's keys are text on the wire. The writers refuse every key that is not
// a str (refuse_non_text_key) with a TypeError that names the key and its
// type: the message layer would take bytes as text, decoding them as UTF-8
// (an entry whose key is the same text would replace it), and would refuse a
// key of any other kind with words that name neither. A str that is not valid
// UTF-8 stays the message layer's to refuse.
//
// A protobuf map keeps no order, and the message layer yields its entries in
// an order that changes from process to process. The writers put the keys, in
// the order of the dictionary or space they come from, into a repeated field
// next to the map; the readers take the entries in that order when it names
// every key of the map exactly once, and in the map's own order otherwise (a
// message from an older writer carries no order at all).
#pragma once

#include "kv.h"

namespace kv {

namespace detail {

// The most characters of a key's repr that an error shows.
constexpr Py_ssize_t kShownKeyLength = 100;

// repr(key) as an error shows it: cut to kShownKeyLength characters, "..."
// marking the cut. An empty object when there is none to show: __repr__
// raised an Exception (anything else, KeyboardInterrupt say, goes on), or gave
// an empty text or one that is not valid UTF-8 (an error's text must cross
// the wire).
inline nb::object shown_key(nb::handle key) {
  nb::object held = nb::borrow(key);  // __repr__ is Python code
  auto none = [] {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
  };
  nb::object repr = nb::steal(PyObject_Repr(held.ptr()));  // a str or str subclass
  if (!repr.is_valid()) return none();
  Py_ssize_t length = PyUnicode_GetLength(repr.ptr());
  if (length < 0) return none();
  if (length == 0) return nb::object();
  // An exact str either way (a subclass's text is copied).
  nb::object shown = nb::steal(
      PyUnicode_Substring(repr.ptr(), 0, length < kShownKeyLength ? length : kShownKeyLength));
  if (!shown.is_valid()) return none();
  if (!PyUnicode_AsUTF8AndSize(shown.ptr(), nullptr)) return none();
  if (length > kShownKeyLength) {
    shown = nb::steal(PyUnicode_FromFormat("%U...", shown.ptr()));
    if (!shown.is_valid()) return none();
  }
  return shown;
}

[[noreturn]] inline void raise_non_text_key(nb::handle key, const char *prefix) {
  nb::object held = nb::borrow(key);
  nb::str type = type_text(held);
  nb::object shown = shown_key(held);
  if (shown.is_valid())
    PyErr_Format(PyExc_TypeError, "%s%U: the key %U is not text, and map keys must be text",
                 prefix, type.ptr(), shown.ptr());
  else
    PyErr_Format(PyExc_TypeError, "%s%U: the key is not text, and map keys must be text", prefix,
                 type.ptr());
  throw nb::python_error();
}

}  // namespace detail

// TypeError "<prefix><type>: the key <repr> is not text, and map keys must be
// text" unless `key` is a str (a subclass included): bytes, numbers, tuples,
// None, ... A key without a repr to show (see detail::shown_key) gets the
// text without it ("<prefix><type>: the key is not text, ...").
inline void refuse_non_text_key(nb::handle key, const char *prefix) {
  if (!PyUnicode_Check(key.ptr())) detail::raise_non_text_key(key, prefix);
}

// The entries of `map` in the order of the repeated field `keys`, as a new
// dict of key -> entry, when `keys` names every key of `map` once; an empty
// object otherwise. Each key is looked up once for presence and once for its
// entry (a lookup of a missing key would add it to a message map); a repeated
// key shows as a dict shorter than `keys`.
inline nb::object entries_in_order(nb::handle map, nb::handle keys) {
  // The message layer's repeated fields give a whole slice in one call.
  nb::object order = nb::steal(PySequence_GetSlice(keys.ptr(), 0, PY_SSIZE_T_MAX));
  if (!order.is_valid() || !PyList_CheckExact(order.ptr())) {
    PyErr_Clear();
    order = steal_or_throw(PySequence_Tuple(keys.ptr()));
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(order.ptr());
  if (n == 0) return nb::object();
  Py_ssize_t entries = PyObject_Length(map.ptr());
  if (entries < 0) throw nb::python_error();
  if (entries != n) return nb::object();
  nb::object out = steal_or_throw(PyDict_New());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *key = PySequence_Fast_GET_ITEM(order.ptr(), i);
    int present = PySequence_Contains(map.ptr(), key);
    if (present < 0) throw nb::python_error();
    if (!present) return nb::object();
    nb::object entry = steal_or_throw(PyObject_GetItem(map.ptr(), key));
    if (PyDict_SetItem(out.ptr(), key, entry.ptr()) < 0) throw nb::python_error();
  }
  if (PyDict_GET_SIZE(out.ptr()) != n) return nb::object();
  return out;
}

}  // namespace kv
