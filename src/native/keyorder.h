// Protobuf maps keyed by text: the keys they take, and their order, sent
// beside them.
//
// The message layer takes bytes for a text key and decodes them as UTF-8, so
// a bytes key would arrive as text (and an entry whose key is the same text
// would replace it): the writers refuse bytes keys (refuse_bytes_key). Keys
// of other kinds the message layer refuses itself.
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

// TypeError "<prefix><class 'bytes'> (...)" when `key` is a bytes object.
inline void refuse_bytes_key(nb::handle key, const char *prefix) {
  if (!PyBytes_Check(key.ptr())) return;
  nb::str type = type_text(key);
  PyErr_Format(PyExc_TypeError, "%s%U (map keys are sent as text)", prefix, type.ptr());
  throw nb::python_error();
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
