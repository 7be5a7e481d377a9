// The order of a protobuf map, sent beside it.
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

// The keys of `map` in the order of the repeated field `keys`, as a tuple,
// when `keys` names every key of `map` once; an empty object otherwise.
inline nb::object keys_in_order(nb::handle map, nb::handle keys) {
  nb::object order = steal_or_throw(PySequence_Tuple(keys.ptr()));
  Py_ssize_t n = PyTuple_GET_SIZE(order.ptr());
  if (n == 0) return nb::object();
  Py_ssize_t entries = PyObject_Length(map.ptr());
  if (entries < 0) throw nb::python_error();
  if (entries != n) return nb::object();
  nb::object seen = steal_or_throw(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle key = PyTuple_GET_ITEM(order.ptr(), i);
    int dup = PySet_Contains(seen.ptr(), key.ptr());
    if (dup < 0) throw nb::python_error();
    int present = dup ? 0 : PySequence_Contains(map.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) return nb::object();
    if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw nb::python_error();
  }
  return order;
}

}  // namespace kv
