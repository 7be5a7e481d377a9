// korvantis.utils.valuepacker: the value writer.
//
// `Valuepacker.serialize` turns one plain value (scalars, text, bytes, tuples,
// dictionaries, numpy arrays and lists, None) into a `DataType` message.
// Messages are built in place: the writer creates one empty `DataType` and
// fills nested members directly (`values.add()`, `map.values[key]`), so a
// nested value is never deep-copied into its parent. Recursive calls go
// through the class name looked up at call time; while the looked-up
// operation is still the original one, the C++ path is taken directly.
#include "kv.h"

#include <vector>

namespace {

struct Names {
  kv::Ref bool_, int32, int64, float_, double_, string, bytes, tuple, array, map, none;
  kv::Ref values, shape, dtype, tobytes, items;
  kv::Ref nbytes, itemsize, hasobject, names_attr, metadata, dumps, json;
  kv::Ref cls_name, serialize, serialize_array;
  kv::Ref kw_ndarray;     // ("dtype", "shape", "values")
  kv::Ref kw_value;       // ("value",)
  kv::Ref kw_map_values;  // ("values",)
};

struct Cache {
  kv::Ref DataType, DataTypeMap, NumpyArray, Stringified;
  kv::Ref np_int32, np_int64, np_float64, np_ndarray, np_array;
  kv::Ref module_dict;
  kv::Ref orig_serialize, orig_serialize_array;
  // Unbound methods of the message layer. Message objects resolve attribute
  // names as fields first, so a method found through the instance costs a
  // field lookup and a bound-method object on every call.
  kv::Ref set_in_parent, copy_from, repeated_add, repeated_append, repeated_extend;
};

Names N;
Cache C;

// ------------------------------------------------------------------ helpers

inline nb::object call_unbound(const kv::Ref &method, nb::handle self) {
  PyObject *args[1] = {self.ptr()};
  return kv::steal_or_throw(PyObject_Vectorcall(method.ptr(), args, 1, nullptr));
}

inline nb::object call_unbound(const kv::Ref &method, nb::handle self, nb::handle a) {
  PyObject *args[2] = {self.ptr(), a.ptr()};
  return kv::steal_or_throw(PyObject_Vectorcall(method.ptr(), args, 2, nullptr));
}

inline nb::object new_datatype() {
  return kv::steal_or_throw(PyObject_CallNoArgs(C.DataType.ptr()));
}

// `Valuepacker.<name>` as Python code in this module would see it now.
nb::object lookup(const kv::Ref &name) {
  return kv::getattr(kv::global(C.module_dict, N.cls_name), name);
}

// The rows of the writer's table, in the order in which they are tried.
enum Row {
  kBool, kInt, kNpInt32, kNpInt64, kNpFloat64, kFloat, kStr, kBytes, kTuple,
  kNdarray, kList, kDict, kNone, kUnsupported
};

inline bool is_inst(PyObject *o, const kv::Ref &tp) {
  return PyObject_TypeCheck(o, (PyTypeObject *)tp.ptr());
}

Row row_of(PyObject *o) {
  // Exact built-in types first: the common case costs one comparison.
  PyTypeObject *t = Py_TYPE(o);
  if (t == &PyBool_Type) return kBool;
  if (t == &PyLong_Type) return kInt;
  if (t == &PyFloat_Type) return kFloat;
  if (t == &PyUnicode_Type) return kStr;
  if (t == &PyTuple_Type) return kTuple;
  if (t == &PyDict_Type) return kDict;
  if (t == (PyTypeObject *)C.np_ndarray.ptr()) return kNdarray;
  if (o == Py_None) return kNone;
  // The table in order, with subclasses.
  if (PyBool_Check(o)) return kBool;
  if (PyLong_Check(o)) return kInt;
  if (is_inst(o, C.np_int32)) return kNpInt32;
  if (is_inst(o, C.np_int64)) return kNpInt64;
  if (is_inst(o, C.np_float64)) return kNpFloat64;
  if (PyFloat_Check(o)) return kFloat;
  if (PyUnicode_Check(o)) return kStr;
  if (PyBytes_Check(o)) return kBytes;
  if (PyTuple_Check(o)) return kTuple;
  if (is_inst(o, C.np_ndarray)) return kNdarray;
  if (PyList_Check(o)) return kList;
  if (PyDict_Check(o)) return kDict;
  return kUnsupported;
}

[[noreturn]] void unsupported(nb::handle value) {
  kv::raise_with_type(PyExc_ValueError, "[Serializer] Unsupported Type: ", value);
}

// ------------------------------------------------------------------ dtype text

// str(dtype) is computed by Python code inside numpy and costs microseconds;
// plain dtypes are immutable and shared, so their text is remembered by
// identity (the cache holds its dtypes, so an identity is never reused).
struct DtypeText {
  PyObject *dtype;
  PyObject *text;
};
constexpr size_t kDtypeCacheMax = 64;
DtypeText g_dtype_cache[kDtypeCacheMax];
size_t g_dtype_cache_len = 0;

// The text form of `dtype`; refuses element types that hold object references,
// whose bytes are addresses in this process and mean nothing to a reader.
nb::object dtype_text(nb::handle dtype) {
  for (size_t i = 0; i < g_dtype_cache_len; ++i)
    if (g_dtype_cache[i].dtype == dtype.ptr()) return nb::borrow(g_dtype_cache[i].text);

  nb::object hasobject = nb::steal(PyObject_GetAttr(dtype.ptr(), N.hasobject.ptr()));
  if (!hasobject.is_valid()) {
    // Not a numpy dtype: objects that only look like arrays are accepted as
    // they are by serialize_ndarray.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
  } else {
    if (kv::truth(hasobject)) {
      nb::object t = kv::steal_or_throw(PyObject_Str(dtype.ptr()));
      PyErr_Format(PyExc_ValueError,
                   "[Serializer] Cannot serialize an array whose elements are Python object "
                   "references (dtype %U): their bytes are memory addresses, not values",
                   t.ptr());
      throw nb::python_error();
    }
  }
  nb::object text = kv::steal_or_throw(PyObject_Str(dtype.ptr()));

  if (hasobject.is_valid() && g_dtype_cache_len < kDtypeCacheMax) {
    // Only plain dtypes: structured ones can be renamed in place, and
    // metadata is a mutable mapping.
    nb::object names = nb::steal(PyObject_GetAttr(dtype.ptr(), N.names_attr.ptr()));
    nb::object meta = nb::steal(PyObject_GetAttr(dtype.ptr(), N.metadata.ptr()));
    if (names.is_valid() && meta.is_valid() && names.is_none() && meta.is_none() &&
        PyUnicode_CheckExact(text.ptr())) {
      g_dtype_cache[g_dtype_cache_len++] = {dtype.inc_ref().ptr(), text.inc_ref().ptr()};
    }
    PyErr_Clear();
  }
  return text;
}

// ------------------------------------------------------------------ writer

void fill(nb::handle target, nb::handle data);

// Fill the `array` member of the empty DataType `target` from an array or list.
void fill_array(nb::handle target, nb::handle data) {
  nb::object arr;
  if (is_inst(data.ptr(), C.np_ndarray)) {
    arr = nb::borrow(data);
  } else {
    arr = kv::call(C.np_array, {data});
  }
  nb::object dtype = kv::getattr(arr, N.dtype);
  nb::object text = dtype_text(dtype);
  nb::object raw = kv::call_method(arr, N.tobytes);
  nb::object shape = kv::getattr(arr, N.shape);
  nb::object a = kv::getattr(target, N.array);
  kv::setattr(a, N.values, raw);
  call_unbound(C.repeated_extend, kv::getattr(a, N.shape), shape);
  kv::setattr(a, N.dtype, text);
}

// Put the result of a replaced `Valuepacker.<op>` into `target`.
inline void copy_into(nb::handle target, nb::handle result) {
  call_unbound(C.copy_from, target, result);
}

// The value of row 10/11 at any depth: through `Valuepacker.serialize_array`.
void fill_array_row(nb::handle target, nb::handle data) {
  nb::object f = lookup(N.serialize_array);
  if (f.ptr() == C.orig_serialize_array.ptr()) {
    fill_array(target, data);
  } else {
    copy_into(target, kv::call(f, {data}));
  }
}

// One nested element through `Valuepacker.serialize`, written into the new
// element that `make_slot` creates.
template <typename MakeSlot, typename Place>
void fill_nested(nb::handle value, MakeSlot make_slot, Place place) {
  nb::object f = lookup(N.serialize);
  if (f.ptr() == C.orig_serialize.ptr()) {
    fill(make_slot(), value);
  } else {
    place(kv::call(f, {value}));
  }
}

void fill_tuple(nb::handle target, nb::handle data) {
  kv::RecursionGuard guard(" while serializing a value");
  nb::object tup = kv::getattr(target, N.tuple);
  Py_ssize_t n = PyTuple_GET_SIZE(data.ptr());
  if (n == 0) {
    call_unbound(C.set_in_parent, tup);
    return;
  }
  nb::object vals = kv::getattr(tup, N.values);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PyTuple_GET_ITEM(data.ptr(), i);
    fill_nested(
        item, [&] { return call_unbound(C.repeated_add, vals); },
        [&](nb::handle r) { call_unbound(C.repeated_append, vals, r); });
  }
}

void fill_dict(nb::handle target, nb::handle data) {
  kv::RecursionGuard guard(" while serializing a value");
  // A snapshot of the items, each held, so that nothing called below can free
  // them under us.
  std::vector<nb::object> pairs;
  if (PyDict_CheckExact(data.ptr())) {
    pairs.reserve(2 * (size_t)PyDict_GET_SIZE(data.ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data.ptr(), &pos, &k, &v)) {
      pairs.push_back(nb::borrow(k));
      pairs.push_back(nb::borrow(v));
    }
  } else {
    nb::object it = kv::iter(kv::call_method(data, N.items));
    while (nb::object pair = kv::next(it)) {
      // `for key, value in data.items()`, with the interpreter's texts
      nb::object seq = nb::steal(PySequence_Tuple(pair.ptr()));
      if (!seq.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(pair.ptr())->tp_name);
        throw nb::python_error();
      }
      Py_ssize_t len = PyTuple_GET_SIZE(seq.ptr());
      if (len > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
      }
      if (len < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", len);
        throw nb::python_error();
      }
      pairs.push_back(nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)));
      pairs.push_back(nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1)));
    }
  }

  // Keys the map certainly accepts allow writing each value straight into its
  // entry. Otherwise every value is written first and the map is built from
  // them, so that a value error is still reported before a key error.
  bool keys_ok = true;
  for (size_t i = 0; i < pairs.size() && keys_ok; i += 2) {
    PyObject *k = pairs[i].ptr();
    if (!PyUnicode_CheckExact(k)) {
      keys_ok = false;
    } else if (!PyUnicode_AsUTF8AndSize(k, nullptr)) {
      PyErr_Clear();
      keys_ok = false;
    }
  }

  nb::object mapmsg = kv::getattr(target, N.map);
  if (keys_ok) {
    if (pairs.empty()) {
      call_unbound(C.set_in_parent, mapmsg);
      return;
    }
    nb::object vals = kv::getattr(mapmsg, N.values);
    for (size_t i = 0; i < pairs.size(); i += 2) {
      nb::handle key = pairs[i];
      fill_nested(
          pairs[i + 1], [&] { return kv::getitem(vals, key); },
          [&](nb::handle r) {
            copy_into(kv::getitem(vals, key), r);
          });
    }
    return;
  }
  nb::dict written;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    nb::handle value = pairs[i + 1];
    nb::object f = lookup(N.serialize);
    nb::object r;
    if (f.ptr() == C.orig_serialize.ptr()) {
      r = new_datatype();
      fill(r, value);
    } else {
      r = kv::call(f, {value});
    }
    if (PyDict_SetItem(written.ptr(), pairs[i].ptr(), r.ptr()) < 0) throw nb::python_error();
  }
  nb::object built = kv::call_kw(C.DataTypeMap, {written}, N.kw_map_values);
  copy_into(mapmsg, built);
}

void fill_row(nb::handle target, nb::handle data, Row row) {
  switch (row) {
    case kBool: kv::setattr(target, N.bool_, data); return;
    case kInt:
    case kNpInt32: kv::setattr(target, N.int32, data); return;
    case kNpInt64: kv::setattr(target, N.int64, data); return;
    case kNpFloat64: kv::setattr(target, N.double_, data); return;
    case kFloat: kv::setattr(target, N.float_, data); return;
    case kStr: kv::setattr(target, N.string, data); return;
    case kBytes: kv::setattr(target, N.bytes, data); return;
    case kTuple: fill_tuple(target, data); return;
    case kNdarray:
    case kList: fill_array_row(target, data); return;
    case kDict: fill_dict(target, data); return;
    case kNone: call_unbound(C.set_in_parent, kv::getattr(target, N.none)); return;
    case kUnsupported: unsupported(data);
  }
}

void fill(nb::handle target, nb::handle data) { fill_row(target, data, row_of(data.ptr())); }

// ------------------------------------------------------------------ operations

nb::object serialize(nb::handle data) {
  Row row = row_of(data.ptr());
  if (row == kUnsupported) unsupported(data);
  if (row == kNdarray || row == kList) {
    nb::object f = lookup(N.serialize_array);
    if (f.ptr() != C.orig_serialize_array.ptr()) return kv::call(f, {data});
    nb::object m = new_datatype();
    fill_array(m, data);
    return m;
  }
  nb::object m = new_datatype();
  fill_row(m, data, row);
  return m;
}

// What `Valuepacker.serialize(data)` gives, written into `target` (an empty
// DataType that is a member of a message being built) instead of a new
// message, so that the caller need not copy it into its place. False, with
// nothing done, where a replaced `Valuepacker.serialize_array` would make the
// message: the caller then calls `Valuepacker.serialize` itself.
bool serialize_into(nb::handle target, nb::handle data) {
  Row row = row_of(data.ptr());
  if (row == kUnsupported) unsupported(data);
  if ((row == kNdarray || row == kList) &&
      lookup(N.serialize_array).ptr() != C.orig_serialize_array.ptr())
    return false;
  fill_row(target, data, row);
  return true;
}

nb::object serialize_array(nb::handle data) {
  nb::object m = new_datatype();
  fill_array(m, data);
  return m;
}

nb::object serialize_ndarray(nb::handle arr) {
  nb::object dtype = kv::getattr(arr, N.dtype);
  nb::object text = dtype_text(dtype);  // refuses object references first
  nb::object nbytes = kv::getattr(arr, N.nbytes);
  nb::object itemsize = kv::getattr(arr, N.itemsize);
  nb::object raw = kv::call_method(arr, N.tobytes);
  nb::object rem = kv::steal_or_throw(PyNumber_Remainder(nbytes.ptr(), itemsize.ptr()));
  if (kv::truth(rem)) {
    nb::object pad = kv::steal_or_throw(PyNumber_Subtract(itemsize.ptr(), rem.ptr()));
    Py_ssize_t n = PyNumber_AsSsize_t(pad.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object zeros = kv::steal_or_throw(PyBytes_FromStringAndSize(nullptr, n < 0 ? 0 : n));
    if (n > 0) std::memset(PyBytes_AS_STRING(zeros.ptr()), 0, (size_t)n);
    raw = kv::steal_or_throw(PyNumber_Add(raw.ptr(), zeros.ptr()));
  }
  nb::object shape = kv::getattr(arr, N.shape);
  return kv::call_kw(C.NumpyArray, {text, shape, raw}, N.kw_ndarray);
}

nb::object serialize_stringify(nb::handle data) {
  nb::object json = kv::getitem(C.module_dict, N.json);
  nb::object text = kv::call(kv::getattr(json, N.dumps), {data});
  return kv::call_kw(C.Stringified, {text}, N.kw_value);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  N.bool_ = kv::intern("bool");
  N.int32 = kv::intern("int32");
  N.int64 = kv::intern("int64");
  N.float_ = kv::intern("float");
  N.double_ = kv::intern("double");
  N.string = kv::intern("string");
  N.bytes = kv::intern("bytes");
  N.tuple = kv::intern("tuple");
  N.array = kv::intern("array");
  N.map = kv::intern("map");
  N.none = kv::intern("none");
  N.values = kv::intern("values");
  N.shape = kv::intern("shape");
  N.dtype = kv::intern("dtype");
  N.tobytes = kv::intern("tobytes");
  N.items = kv::intern("items");
  N.nbytes = kv::intern("nbytes");
  N.itemsize = kv::intern("itemsize");
  N.hasobject = kv::intern("hasobject");
  N.names_attr = kv::intern("names");
  N.metadata = kv::intern("metadata");
  N.dumps = kv::intern("dumps");
  N.json = kv::intern("json");
  N.cls_name = kv::intern("Valuepacker");
  N.serialize = kv::intern("serialize");
  N.serialize_array = kv::intern("serialize_array");
  N.kw_ndarray = kv::names({"dtype", "shape", "values"});
  N.kw_value = kv::names({"value"});
  N.kw_map_values = kv::names({"values"});

  // Module globals, in import order.
  nb::object proto = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("proto") = proto;
  m.attr("json") = kv::import("json");
  nb::object np = kv::import("numpy");
  m.attr("np") = np;
  m.attr("gym_space") = kv::import("gymnasium.spaces");

  C.DataType = proto.attr("DataType");
  C.DataTypeMap = proto.attr("DataTypeMap");
  C.NumpyArray = proto.attr("NumpyArray");
  C.Stringified = proto.attr("Stringified");
  C.np_int32 = np.attr("int32");
  C.np_int64 = np.attr("int64");
  C.np_float64 = np.attr("float64");
  C.np_ndarray = np.attr("ndarray");
  C.np_array = np.attr("array");
  C.module_dict = m.attr("__dict__");
  {
    nb::object dt = C.DataType.obj();
    C.set_in_parent = dt.attr("SetInParent");
    C.copy_from = dt.attr("CopyFrom");
    nb::object composite = nb::borrow((PyObject *)Py_TYPE(dt().attr("tuple").attr("values").ptr()));
    C.repeated_add = composite.attr("add");
    C.repeated_append = composite.attr("append");
    nb::object scalar =
        nb::borrow((PyObject *)Py_TYPE(proto.attr("DataTypeArray")().attr("shape").ptr()));
    C.repeated_extend = scalar.attr("extend");
  }

  // Static operations made as Python makes them from plain functions.
  auto op = [&](const char *name, const char *param, nb::object (*impl)(nb::handle)) {
    return kv::as_staticmethod(kv::static_operation(m, "Valuepacker", name,
                                                    kv::unary_fn(name, param, impl), {{param}}));
  };
  nb::dict ns;
  ns["serialize"] = op("serialize", "data", serialize);
  ns["serialize_array"] = op("serialize_array", "data", serialize_array);
  ns["serialize_ndarray"] = op("serialize_ndarray", "arr", serialize_ndarray);
  ns["serialize_stringify"] = op("serialize_stringify", "data", serialize_stringify);
  nb::object cls = kv::make_plain_class(m, "Valuepacker", ns);
  kv::share_fn("korvantis.utils.valuepacker.serialize_into",
               &kv::shared_fn_body<serialize_into>);
  C.orig_serialize = cls.attr("serialize");
  C.orig_serialize_array = cls.attr("serialize_array");
}
