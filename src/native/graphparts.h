// The three parts of a gymnasium GraphInstance as the wire carries them.
//
// A graph is its nodes (an array, one row per node), its edges (an array, one
// row per edge, or None) and its edge links (an integer array of shape
// (edges, 2) whose entries index the nodes, or None). The writer checks the
// parts before it writes them and the reader after it reads them, by the same
// rules, so that every graph the writer sends reads back and no message can
// make a graph that is not one. Call GraphParts::init() at module init.
#pragma once

#include "kv.h"

namespace kv {

class GraphParts {
 public:
  static void init() {
    s_ndarray = import_attr("numpy", "ndarray");
    s_ndim = intern("ndim");
    s_shape = intern("shape");
    s_dtype = intern("dtype");
    s_kind = intern("kind");
    s_size = intern("size");
    s_min = intern("min");
    s_max = intern("max");
  }

  // Refuses parts that break the rules above with a TypeError (a part of the
  // wrong kind) or a ValueError (of the wrong shape, element type or range)
  // whose text names `owner`.<part>.
  static void check(nb::handle nodes, nb::handle edges, nb::handle links, const char *owner) {
    Py_ssize_t n = rows(nodes, owner, "nodes", false);
    Py_ssize_t m = rows(edges, owner, "edges", true);
    if (!is_array(links, owner, "edge_links", true)) return;
    nb::object dtype = kv::getattr(links, s_dtype);
    nb::object kind = kv::getattr(dtype, s_kind);
    if (!(PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
          PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0)) {
      PyErr_Format(PyExc_ValueError, "%s.edge_links must hold integers, not %S", owner,
                   dtype.ptr());
      throw nb::python_error();
    }
    nb::object shape = kv::getattr(links, s_shape);
    bool pairs = PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 2 &&
                 PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), 1)) == 2;
    if (PyErr_Occurred()) throw nb::python_error();
    if (!pairs) {
      PyErr_Format(PyExc_ValueError, "%s.edge_links must have the shape (edges, 2), not %S",
                   owner, shape.ptr());
      throw nb::python_error();
    }
    Py_ssize_t links_n = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), 0));
    if (links_n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (m >= 0 && links_n != m) {
      PyErr_Format(PyExc_ValueError, "%s.edge_links has %zd rows for %zd edges", owner, links_n,
                   m);
      throw nb::python_error();
    }
    if (!kv::truth(kv::getattr(links, s_size))) return;
    nb::object low = kv::call_method(links, s_min);
    nb::object high = kv::call_method(links, s_max);
    nb::object count = kv::steal_or_throw(PyLong_FromSsize_t(n));
    int below = PyObject_RichCompareBool(low.ptr(), nb::int_(0).ptr(), Py_LT);
    int past = below ? 0 : PyObject_RichCompareBool(high.ptr(), count.ptr(), Py_GE);
    if (below < 0 || past < 0) throw nb::python_error();
    if (below || past) {
      PyErr_Format(PyExc_ValueError,
                   "%s.edge_links must index the %zd nodes (0 to %zd), not %S", owner, n, n - 1,
                   below ? low.ptr() : high.ptr());
      throw nb::python_error();
    }
  }

 private:
  // Whether `part` is an array (false for an optional part that is None).
  static bool is_array(nb::handle part, const char *owner, const char *name, bool optional) {
    if (optional && part.is_none()) return false;
    if (!kv::isinstance(part, s_ndarray)) {
      nb::str type = kv::type_text(part);
      PyErr_Format(PyExc_TypeError, "%s.%s must be a numpy array%s, not %U", owner, name,
                   optional ? " or None" : "", type.ptr());
      throw nb::python_error();
    }
    return true;
  }

  // The rows of the array `part` (-1 for an optional part that is None).
  static Py_ssize_t rows(nb::handle part, const char *owner, const char *name, bool optional) {
    if (!is_array(part, owner, name, optional)) return -1;
    nb::object ndim = kv::getattr(part, s_ndim);
    if (!kv::truth(ndim)) {
      PyErr_Format(PyExc_ValueError, "%s.%s must have one row per %s, not the shape ()", owner,
                   name, name[0] == 'n' ? "node" : "edge");
      throw nb::python_error();
    }
    Py_ssize_t n = PyObject_Length(part.ptr());
    if (n < 0) throw nb::python_error();
    return n;
  }

  static inline Ref s_ndarray, s_ndim, s_shape, s_dtype, s_kind, s_size, s_min, s_max;
};

}  // namespace kv
