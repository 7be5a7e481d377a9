// korvantis.utils.valueunpacker: the value reader.
//
// `Valueunpacker.deserialize` turns a `DataType` message back into the value
// it carries. Arrays come back as read-only numpy views over the bytes that
// the message layer hands out, without a further copy. Recursive calls go
// through the class name looked up at call time; while the looked-up
// operation is still the original one, the C++ path is taken directly.
//
// Messages may come from anywhere: element types, byte counts and shapes are
// checked (by numpy, and here where numpy would accept nonsense) so that a
// hostile message gives an exception and never an array that reads past its
// bytes.
#include "dtypetext.h"
#include "graphparts.h"
#include "keyorder.h"

#include <vector>

namespace {

// The members of DataType in the order in which they are tested.
enum Member { kBool, kInt32, kInt64, kFloat, kDouble, kString, kBytes, kTuple, kArray, kMap,
              kNone, kGraph, kMembers };
const char *const kMemberNames[kMembers] = {"bool",  "int32", "int64", "float",
                                            "double", "string", "bytes", "tuple",
                                            "array", "map",   "none",  "graph"};

struct Names {
  kv::Ref member[kMembers];
  kv::Ref values, shape, dtype, has_field, which_oneof, value_oneof, itemsize, reshape, loads,
      json, value, print, cls_name, deserialize, names_attr, keys, nodes, edges,
      edge_links;
  kv::Ref kw_count;  // ("count",)
};

struct Cache {
  kv::Ref DataType, DataTypeMap;
  kv::Ref which_oneof;  // DataType.WhichOneof, the unbound method
  kv::Ref np_frombuffer, np_dtype;
  kv::Ref module_dict, builtins_dict;
  kv::Ref orig_deserialize;
  kv::Ref dtype_cache;  // dict: element type text -> numpy dtype
  kv::Ref GraphInstance;  // imported at its first use
};

Names N;
Cache C;

constexpr Py_ssize_t kDtypeCacheMax = 256;

// ------------------------------------------------------------------ helpers

// `Valueunpacker.deserialize` as Python code in this module would see it now.
kv::GlobalSlot cls_slot;
kv::ClassAttrSlot deserialize_slot;
nb::object lookup_deserialize() {
  return deserialize_slot.get(cls_slot.get(C.module_dict, N.cls_name), N.deserialize);
}

// numpy's dtype for an element type text (refused as dtype_from_text does).
// Texts of plain dtypes are remembered (bounded); structured dtypes are made
// anew each time because their field names can be changed in place. `plain`
// is set to whether the dtype is a plain one: not structured, and without a
// sub-array (whose dimensions numpy adds to those of an array read with it).
nb::object dtype_of(nb::handle text, bool *plain = nullptr) {
  if (PyUnicode_CheckExact(text.ptr())) {
    PyObject *hit = PyDict_GetItemWithError(C.dtype_cache.ptr(), text.ptr());
    if (hit) {
      if (plain) *plain = true;
      return nb::borrow(hit);
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }
  nb::object dt = kv::dtype_from_text(C.np_dtype, text, nullptr, N.itemsize);
  nb::object names = kv::getattr(dt, N.names_attr);
  nb::object sub = kv::getattr(dt, N.shape);
  bool is_plain = names.is_none() && !kv::truth(sub);
  if (plain) *plain = is_plain;
  if (is_plain && PyUnicode_CheckExact(text.ptr()) &&
      PyDict_GET_SIZE(C.dtype_cache.ptr()) < kDtypeCacheMax) {
    if (PyDict_SetItem(C.dtype_cache.ptr(), text.ptr(), dt.ptr()) < 0) throw nb::python_error();
  }
  return dt;
}

// The elements of a repeated field as a tuple of its own. The message layer's
// containers iterate through the generic sequence protocol, which ends on a
// raised IndexError; a whole slice is one call. A list is copied: the readers
// run Python code (__index__, nested readers) while they walk the elements,
// and that code may change a list that the input object still holds.
nb::object elements(nb::handle repeated) {
  if (PyTuple_CheckExact(repeated.ptr())) return nb::borrow(repeated);
  if (PyList_CheckExact(repeated.ptr()))
    return kv::steal_or_throw(PyList_AsTuple(repeated.ptr()));
  nb::object seq = nb::steal(PySequence_GetSlice(repeated.ptr(), 0, PY_SSIZE_T_MAX));
  if (!seq.is_valid() || !(PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr()))) {
    PyErr_Clear();
    seq = kv::steal_or_throw(PySequence_Fast(repeated.ptr(), "expected a sequence"));
  }
  if (PyList_Check(seq.ptr())) seq = kv::steal_or_throw(PyList_AsTuple(seq.ptr()));
  return seq;
}

// The dimensions of a repeated shape field as a tuple of built-in integers;
// negative dimensions are refused (numpy's reshape would take -1 as "infer").
nb::object shape_tuple(nb::handle shape) {
  // A shape has a few dimensions: read one by one, without a list of them.
  bool direct = !PyList_CheckExact(shape.ptr()) && !PyTuple_CheckExact(shape.ptr()) &&
                PySequence_Check(shape.ptr());
  nb::object seq = direct ? nb::borrow(shape) : elements(shape);
  Py_ssize_t n = direct ? PySequence_Size(seq.ptr()) : PySequence_Fast_GET_SIZE(seq.ptr());
  if (n < 0) throw nb::python_error();
  nb::object t = kv::steal_or_throw(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item;
    PyObject *d;
    if (direct) {
      item = kv::steal_or_throw(PySequence_GetItem(seq.ptr(), i));
      d = item.ptr();
    } else {
      d = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    }
    PyObject *v = PyLong_CheckExact(d) ? (Py_INCREF(d), d) : PyNumber_Long(d);
    if (!v) throw nb::python_error();
    PyTuple_SET_ITEM(t.ptr(), i, v);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && x < 0)) {
      nb::object whole = kv::steal_or_throw(PySequence_Tuple(seq.ptr()));
      PyErr_Format(PyExc_ValueError, "negative dimensions are not allowed: %R", whole.ptr());
      throw nb::python_error();
    }
  }
  return t;
}

// ------------------------------------------------------------------ reader

nb::object deserialize_impl(nb::handle data, int *hint = nullptr);

// One nested message through `Valueunpacker.deserialize`. `hint` carries the
// member that the previous element of the same container held (see
// deserialize_impl).
inline nb::object read_nested(nb::handle item, int *hint) {
  nb::object f = lookup_deserialize();
  if (f.ptr() == C.orig_deserialize.ptr()) return deserialize_impl(item, hint);
  return kv::call(f, {item});
}

nb::object read_tuple(nb::handle data) {
  kv::RecursionGuard guard(" while deserializing a value");
  nb::object vals = kv::getattr(kv::getattr(data, N.member[kTuple]), N.values);
  nb::object seq = elements(vals);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  nb::object t = kv::steal_or_throw(PyTuple_New(n));
  int hint = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object r = read_nested(PySequence_Fast_GET_ITEM(seq.ptr(), i), &hint);
    PyTuple_SET_ITEM(t.ptr(), i, r.release().ptr());
  }
  return t;
}

nb::object read_map(nb::handle data) {
  kv::RecursionGuard guard(" while deserializing a value");
  nb::object map = kv::getattr(data, N.member[kMap]);
  nb::object vals = kv::getattr(map, N.values);
  // The entries in the writer's order, when the map carries it: each entry
  // is read in place of itself (the dict is not yet visible to anyone).
  nb::object out;
  if (Py_TYPE(map.ptr()) == (PyTypeObject *)C.DataTypeMap.ptr())
    out = kv::entries_in_order(vals, kv::getattr(map, N.keys));
  int hint = -1;
  if (out) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(out.ptr(), &pos, &k, &v)) {
      nb::object key = nb::borrow(k), entry = nb::borrow(v);
      nb::object r = read_nested(entry, &hint);
      if (PyDict_SetItem(out.ptr(), key.ptr(), r.ptr()) < 0) throw nb::python_error();
    }
    return out;
  }
  out = kv::steal_or_throw(PyDict_New());
  nb::object it = kv::iter(vals);
  while (nb::object k = kv::next(it)) {
    nb::object v = kv::getitem(vals, k);
    nb::object r = read_nested(v, &hint);
    if (PyDict_SetItem(out.ptr(), k.ptr(), r.ptr()) < 0) throw nb::python_error();
  }
  return out;
}

// A GraphInstance of its three members, each read as a value.
nb::object read_graph(nb::handle data) {
  kv::RecursionGuard guard(" while deserializing a value");
  nb::object graph = kv::getattr(data, N.member[kGraph]);
  nb::object nodes = read_nested(kv::getattr(graph, N.nodes), nullptr);
  nb::object edges = read_nested(kv::getattr(graph, N.edges), nullptr);
  nb::object links = read_nested(kv::getattr(graph, N.edge_links), nullptr);
  kv::GraphParts::check(nodes, edges, links, "DataTypeGraph");
  if (!C.GraphInstance) {
    nb::object cls = kv::import_attr("gymnasium.spaces", "GraphInstance");
    if (!C.GraphInstance) C.GraphInstance = cls;
  }
  return kv::call(C.GraphInstance, {nodes, edges, links});
}

nb::object read_array(nb::handle data) {
  nb::object a = kv::getattr(data, N.member[kArray]);
  nb::object raw = kv::getattr(a, N.values);
  nb::object text = kv::getattr(a, N.dtype);
  nb::object shape = kv::getattr(a, N.shape);
  bool plain;
  nb::object dt = dtype_of(text, &plain);
  nb::object flat = kv::call(C.np_frombuffer, {raw, dt});
  nb::object dims = shape_tuple(shape);
  if (plain && PyTuple_GET_SIZE(dims.ptr()) == 1) {
    // A one-dimensional array that already has its shape (numpy's frombuffer
    // gives one dimension for a plain dtype): reshaping would only wrap it in
    // one more view.
    Py_ssize_t len = PyObject_Length(flat.ptr());
    if (len < 0) throw nb::python_error();
    Py_ssize_t want = PyLong_AsSsize_t(PyTuple_GET_ITEM(dims.ptr(), 0));
    if (want == -1 && PyErr_Occurred()) PyErr_Clear();
    else if (len == want) return flat;
  }
  return kv::call_method(flat, N.reshape, {dims});
}

nb::object read_member(nb::handle data, int member) {
  switch (member) {
    case kBool: {
      nb::object v = kv::getattr(data, N.member[kBool]);
      return nb::bool_(kv::truth(v));
    }
    case kInt32:
    case kInt64: {
      nb::object v = kv::getattr(data, N.member[member]);
      if (PyLong_CheckExact(v.ptr())) return v;
      return kv::steal_or_throw(PyNumber_Long(v.ptr()));
    }
    case kFloat:
    case kDouble: {
      nb::object v = kv::getattr(data, N.member[member]);
      if (PyFloat_CheckExact(v.ptr())) return v;
      return kv::steal_or_throw(PyNumber_Float(v.ptr()));
    }
    case kString:
    case kBytes: return kv::getattr(data, N.member[member]);
    case kTuple: return read_tuple(data);
    case kArray: return read_array(data);
    case kMap: return read_map(data);
    case kNone: return nb::none();
    case kGraph: return read_graph(data);
  }
  return nb::none();
}

// Which member a DataType holds, from the name that WhichOneof gives.
int member_of_name(PyObject *name) {
  Py_ssize_t len;
  const char *s;
  if (PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name)) {
    s = (const char *)PyUnicode_DATA(name);
    len = PyUnicode_GET_LENGTH(name);
  } else if (!(s = PyUnicode_AsUTF8AndSize(name, &len))) {
    throw nb::python_error();
  }
  for (int i = 0; i < kMembers; ++i)
    if (len == PyUnicode_GET_LENGTH(N.member[i].ptr()) && s[0] == kMemberNames[i][0] &&
        std::memcmp(s, kMemberNames[i], len) == 0)
      return i;
  return -1;
}

[[noreturn]] void unsupported(nb::handle data) {
  // The message's text form goes to standard output through print, looked up
  // now as Python code would, so that redirected output sees it.
  kv::call(kv::global(C.builtins_dict, N.print), {data});
  kv::raise_with_type(PyExc_ValueError, "[Deserializer] Unsupported Type: ", data);
}

// Whether `v`, read from the scalar member `member` of a DataType, differs
// from that member's default. The message layer gives an unset member its
// default, so a member that reads otherwise is the one the oneof holds.
bool holds(int member, PyObject *v) {
  switch (member) {
    case kBool: return v == Py_True;
    case kInt32:
    case kInt64: return PyLong_CheckExact(v) && PyObject_IsTrue(v) == 1;
    case kFloat:
    case kDouble: {
      if (!PyFloat_CheckExact(v)) return false;
      double d = PyFloat_AS_DOUBLE(v), zero = 0.0;
      return std::memcmp(&d, &zero, sizeof d) != 0;  // -0.0 was set, +0.0 may be the default
    }
    case kString: return PyUnicode_CheckExact(v) && PyUnicode_GET_LENGTH(v) != 0;
    case kBytes: return PyBytes_CheckExact(v) && PyBytes_GET_SIZE(v) != 0;
  }
  return false;
}

// `hint`, when given, is the member that the previous element of the same
// container held: elements of one container mostly hold the same scalar
// member, and reading that member first settles most of them with one
// attribute read in place of asking the oneof.
nb::object deserialize_impl(nb::handle data, int *hint) {
  int member = -1;
  if (Py_TYPE(data.ptr()) == (PyTypeObject *)C.DataType.ptr()) {
    if (hint && *hint >= 0 && *hint <= kBytes) {
      nb::object v = kv::getattr(data, N.member[*hint]);
      if (holds(*hint, v.ptr())) return v;
    }
    // Every member sits in one oneof: the member it names is the first, and
    // only, one present.
    PyObject *args[2] = {data.ptr(), N.value_oneof.ptr()};
    nb::object name =
        kv::steal_or_throw(PyObject_Vectorcall(C.which_oneof.ptr(), args, 2, nullptr));
    if (!name.is_none()) member = member_of_name(name.ptr());
    if (hint) *hint = member;
  } else {
    for (int i = 0; i < kMembers && member < 0; ++i) {
      nb::object has = kv::call_method(data, N.has_field, {N.member[i]});
      if (kv::truth(has)) member = i;
    }
  }
  if (member < 0) unsupported(data);
  return read_member(data, member);
}

nb::object deserialize(nb::handle data) { return deserialize_impl(data); }

nb::object deserialize_ndarray(nb::handle msg) {
  nb::object raw = kv::getattr(msg, N.values);
  nb::object shape = kv::getattr(msg, N.shape);
  nb::object text = kv::getattr(msg, N.dtype);

  // Element count: the exact product of the dimensions (one element for the
  // empty shape of a zero-dimensional array).
  nb::object dims = shape_tuple(shape);
  nb::object count = nb::int_(1);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dims.ptr()); ++i)
    count = kv::steal_or_throw(PyNumber_Multiply(count.ptr(), PyTuple_GET_ITEM(dims.ptr(), i)));
  nb::object dt = dtype_of(text);
  nb::object itemsize = kv::getattr(dt, N.itemsize);
  Py_ssize_t size = PyLong_AsSsize_t(itemsize.ptr());
  if (size == -1 && PyErr_Occurred()) throw nb::python_error();
  if (size == 0) {
    PyErr_SetString(PyExc_ValueError, "itemsize cannot be zero in type");
    throw nb::python_error();
  }
  nb::object nbytes = kv::steal_or_throw(PyNumber_Multiply(count.ptr(), itemsize.ptr()));

  Py_ssize_t have = PyObject_Length(raw.ptr());
  if (have < 0) throw nb::python_error();
  if (have % size != 0) {
    PyErr_SetString(PyExc_ValueError, "buffer size must be a multiple of element size");
    throw nb::python_error();
  }
  // Bytes beyond the elements of the shape are left out of the view rather
  // than cut off in a copy; a shorter buffer is viewed whole and the reshape
  // refuses it.
  nb::object flat;
  int enough = PyObject_RichCompareBool(nbytes.ptr(), nb::int_(have).ptr(), Py_LE);
  if (enough < 0) throw nb::python_error();
  if (enough) {
    flat = kv::call_kw(C.np_frombuffer, {raw, dt, count}, N.kw_count);
  } else {
    flat = kv::call(C.np_frombuffer, {raw, dt});
  }
  return kv::call_method(flat, N.reshape, {dims});
}

nb::object deserialize_stringified(nb::handle msg) {
  nb::object json = kv::getitem(C.module_dict, N.json);
  return kv::call(kv::getattr(json, N.loads), {kv::getattr(msg, N.value)});
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  for (int i = 0; i < kMembers; ++i) N.member[i] = kv::intern(kMemberNames[i]);
  N.values = kv::intern("values");
  N.shape = kv::intern("shape");
  N.dtype = kv::intern("dtype");
  N.has_field = kv::intern("HasField");
  N.which_oneof = kv::intern("WhichOneof");
  N.value_oneof = kv::intern("value");
  N.itemsize = kv::intern("itemsize");
  N.reshape = kv::intern("reshape");
  N.loads = kv::intern("loads");
  N.json = kv::intern("json");
  N.value = kv::intern("value");
  N.print = kv::intern("print");
  N.cls_name = kv::intern("Valueunpacker");
  N.deserialize = kv::intern("deserialize");
  N.names_attr = kv::intern("names");
  N.keys = kv::intern("keys");
  N.nodes = kv::intern("nodes");
  N.edges = kv::intern("edges");
  N.edge_links = kv::intern("edge_links");
  N.kw_count = kv::names({"count"});

  // Module globals, in import order.
  nb::object proto = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("proto") = proto;
  m.attr("json") = kv::import("json");
  nb::object np = kv::import("numpy");
  m.attr("np") = np;

  kv::GraphParts::init();
  C.DataType = proto.attr("DataType");
  C.DataTypeMap = proto.attr("DataTypeMap");
  C.which_oneof = C.DataType.obj().attr("WhichOneof");
  C.np_frombuffer = np.attr("frombuffer");
  C.np_dtype = np.attr("dtype");
  C.module_dict = m.attr("__dict__");
  C.builtins_dict = kv::import("builtins").attr("__dict__");
  C.dtype_cache = nb::dict();

  // Static operations made as Python makes them from plain functions.
  auto op = [&](const char *name, const char *param, nb::object (*impl)(nb::handle)) {
    return kv::as_staticmethod(kv::static_operation(m, "Valueunpacker", name,
                                                    kv::unary_fn(name, param, impl), {{param}},
                                                    {}, impl));
  };
  nb::dict ns;
  ns["deserialize"] = op("deserialize", "data", deserialize);
  ns["deserialize_ndarray"] = op("deserialize_ndarray", "msg", deserialize_ndarray);
  ns["deserialize_stringified"] = op("deserialize_stringified", "msg", deserialize_stringified);
  nb::object cls = kv::make_plain_class(m, "Valueunpacker", ns);
  C.orig_deserialize = cls.attr("deserialize");
  kv::share_fn("korvantis.utils.valueunpacker.deserialize", &kv::shared_unary_body<deserialize>);
  kv::document(
      m, "Valueunpacker",
      "Turns `DataType`, `NumpyArray` and `Stringified` messages of the version-1 API back into\n"
      "Python values. Stateless; every operation is static, and nested messages go through the\n"
      "class's own operations, looked up at call time.",
      {{"deserialize",
        "Return the value that the `DataType` message `data` carries: a bool, int, float, str\n"
        "or bytes; a tuple; a read-only numpy array viewing the message's bytes (also for what\n"
        "was sent as a list); a dict; a gymnasium `GraphInstance`; None.\n"
        "A message with no member set is printed on standard output, then refused with\n"
        "ValueError \"[Deserializer] Unsupported Type: ...\". For an array, numpy's errors pass\n"
        "through: TypeError for an element type it does not know, ValueError for one it cannot\n"
        "read from bytes and for a byte count or shape that do not fit. RecursionError for a\n"
        "message nested deeper than the thread's stack allows."},
       {"deserialize_ndarray",
        "Return the `NumpyArray` message `msg` as a read-only numpy array of its element type and\n"
        "shape; bytes beyond the elements of the shape are left out. Raises ValueError \"buffer\n"
        "size must be a multiple of element size\" for a byte count that is not a whole number of\n"
        "elements; numpy's TypeError refuses an element type it does not know and ValueError\n"
        "too few bytes for the shape."},
       {"deserialize_stringified",
        "Return `json.loads` of the text that the `Stringified` message `msg` holds (a tuple\n"
        "that was sent comes back as a list). The JSON module's error for text that is not JSON\n"
        "reaches the caller."}});
}
