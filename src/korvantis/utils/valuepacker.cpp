// korvantis.utils.valuepacker: the value writer.
//
// `Valuepacker.serialize` turns one plain value (scalars, text, bytes, tuples,
// dictionaries, numpy arrays and lists, gymnasium graph instances, None) into
// a `DataType` message. Type tests are made as isinstance makes them, so a
// proxy or a mock that claims a class through `__class__` is taken as one.
// Messages are built in place: the writer creates one empty `DataType` and
// fills nested members directly (`values.add()`, `map.values[key]`), so a
// nested value is never deep-copied into its parent; plain arrays, and dicts
// and tuples of built-in types, are written in the wire format and parsed
// once instead (see "in the wire format" below). Recursive calls go through
// the class name looked up at call time; while the looked-up operation is
// still the original one, the C++ path is taken directly.
#include "dtypetext.h"
#include "graphparts.h"
#include "keyorder.h"
#include "kv.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

struct Names {
  kv::Ref bool_, int32, int64, float_, double_, string, bytes, tuple, array, map, none, graph;
  kv::Ref values, keys, shape, dtype, tobytes, items, class_, nodes, edges, edge_links;
  kv::Ref nbytes, itemsize, hasobject, dumps, json, numpy_ma_core, MaskedArray;
  kv::Ref cls_name, serialize, serialize_array;
  kv::Ref kw_ndarray;     // ("dtype", "shape", "values")
  kv::Ref kw_value;       // ("value",)
  kv::Ref kw_map_values;  // ("values", "keys")
};

struct Cache {
  kv::Ref DataType, DataTypeMap, NumpyArray, Stringified;
  kv::Ref np_int32, np_int64, np_float64, np_ndarray, np_array;
  kv::Ref GraphInstance;
  kv::Ref module_dict;
  kv::Ref orig_serialize, orig_serialize_array;
  // Unbound methods of the message layer. Message objects resolve attribute
  // names as fields first, so a method found through the instance costs a
  // field lookup and a bound-method object on every call.
  kv::Ref set_in_parent, copy_from, repeated_add, repeated_append, repeated_extend;
  kv::Ref from_string;  // DataType.FromString
  kv::Ref merge_from_string;  // DataType.MergeFromString, unbound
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
kv::GlobalSlot cls_slot;
kv::ClassAttrSlot serialize_slot, serialize_array_slot;
nb::object lookup(const kv::Ref &name) {
  kv::ClassAttrSlot &slot = name.ptr() == N.serialize.ptr() ? serialize_slot : serialize_array_slot;
  return slot.get(cls_slot.get(C.module_dict, N.cls_name), name);
}

// The rows of the writer's table, in the order in which they are tried. A
// gymnasium GraphInstance is a tuple too: its row comes before the tuple's.
enum Row {
  kBool, kInt, kNpInt32, kNpInt64, kNpFloat64, kFloat, kStr, kBytes, kGraph, kTuple,
  kNdarray, kList, kDict, kNone, kUnsupported
};

inline PyTypeObject *type_of(const kv::Ref &tp) { return (PyTypeObject *)tp.ptr(); }

// The class that `o` claims through `__class__` when it differs from its type
// (proxies, mocks), as isinstance consults it; null when it claims none.
PyTypeObject *claimed_class(PyObject *o, nb::object &holder) {
  PyObject *c = PyObject_GetAttr(o, N.class_.ptr());
  if (!c) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nullptr;
  }
  holder = nb::steal(c);
  if (c == (PyObject *)Py_TYPE(o) || !PyType_Check(c)) return nullptr;
  return (PyTypeObject *)c;
}

Row row_of(PyObject *o) {
  // Exact types first: the common case costs a few comparisons.
  PyTypeObject *t = Py_TYPE(o);
  if (t == &PyBool_Type) return kBool;
  if (t == &PyLong_Type) return kInt;
  if (t == &PyFloat_Type) return kFloat;
  if (t == &PyUnicode_Type) return kStr;
  if (t == &PyTuple_Type) return kTuple;
  if (t == &PyDict_Type) return kDict;
  if (t == type_of(C.np_ndarray)) return kNdarray;
  if (o == Py_None) return kNone;
  if (t == type_of(C.np_int64)) return kNpInt64;
  if (t == type_of(C.np_float64)) return kNpFloat64;
  if (t == type_of(C.np_int32)) return kNpInt32;
  if (t == &PyBytes_Type) return kBytes;
  if (t == &PyList_Type) return kList;
  if (t == type_of(C.GraphInstance)) return kGraph;
  // The table in order, each test made as isinstance makes it: the value's
  // type and its subclasses, then the class that the value claims.
  nb::object holder;
  PyTypeObject *claimed = claimed_class(o, holder);
  auto is = [&](PyTypeObject *tp) {
    return PyType_IsSubtype(t, tp) || (claimed && PyType_IsSubtype(claimed, tp));
  };
  if (is(&PyBool_Type)) return kBool;
  if (is(&PyLong_Type)) return kInt;
  if (is(type_of(C.np_int32))) return kNpInt32;
  if (is(type_of(C.np_int64))) return kNpInt64;
  if (is(type_of(C.np_float64))) return kNpFloat64;
  if (is(&PyFloat_Type)) return kFloat;
  if (is(&PyUnicode_Type)) return kStr;
  if (is(&PyBytes_Type)) return kBytes;
  if (is(type_of(C.GraphInstance))) return kGraph;
  if (is(&PyTuple_Type)) return kTuple;
  if (is(type_of(C.np_ndarray))) return kNdarray;
  if (is(&PyList_Type)) return kList;
  if (is(&PyDict_Type)) return kDict;
  return kUnsupported;
}

[[noreturn]] void unsupported(nb::handle value) {
  kv::raise_with_type(PyExc_ValueError, "[Serializer] Unsupported Type: ", value);
}

// ------------------------------------------------------------------ dtype text

kv::DtypeTextCache g_dtype_texts;

// The text form of `dtype`; refuses element types whose text a reader cannot
// turn back into them (see dtypetext.h).
nb::object dtype_text(nb::handle dtype) {
  if (nb::object text = g_dtype_texts.find(dtype)) return text;
  PyObject *hasobject = PyObject_GetAttr(dtype.ptr(), N.hasobject.ptr());
  if (!hasobject) {
    // Not a numpy dtype: objects that only look like arrays are accepted as
    // they are by serialize_ndarray.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return kv::steal_or_throw(PyObject_Str(dtype.ptr()));
  }
  Py_DECREF(hasobject);
  return g_dtype_texts.text(dtype, "an array");
}

// ------------------------------------------------------------------ writer

void fill(nb::handle target, nb::handle data);

// How deep the field-by-field writer nests what it writes, in message levels
// as protobuf's parser counts them (the target DataType is level 1; a
// submessage, a map's entry and a map's value each take one more). Kept for
// the writer's in-place entry point, whose caller must not send what a
// client's parser cannot read: while `t_levels` points at one, the writer
// notes in it the level of every message it makes, and that it cannot tell
// the depth of a part that a replaced operation made. Each entry point of the
// writer sets the pointer for its own walk and puts back the one before it,
// so that user code that serializes on the same thread counts apart.
struct Levels {
  int level = 1;      // of the DataType being written
  int deepest = 0;
  bool unknown = false;

  void note(int l) { deepest = std::max(deepest, l); }
};
thread_local Levels *t_levels = nullptr;

class LevelsScope {
 public:
  explicit LevelsScope(Levels *levels) : saved_(t_levels) { t_levels = levels; }
  ~LevelsScope() { t_levels = saved_; }
  LevelsScope(const LevelsScope &) = delete;
  LevelsScope &operator=(const LevelsScope &) = delete;

 private:
  Levels *saved_;
};

// A part made by a replaced operation: its depth is not known here.
inline void levels_unknown() {
  if (t_levels) t_levels->unknown = true;
}

// Refuses a numpy masked array: its bytes (tobytes fills the masked elements
// with the fill value) would arrive as a plain array without its mask. Only a
// subclass of ndarray can be one, and none exists while numpy.ma is not
// imported (numpy 2 imports it on first use).
void refuse_masked(nb::handle arr) {
  if (Py_TYPE(arr.ptr()) == type_of(C.np_ndarray)) return;
  PyObject *core = PyImport_GetModule(N.numpy_ma_core.ptr());
  if (!core) {
    if (PyErr_Occurred()) throw nb::python_error();
    return;
  }
  nb::object masked = kv::getattr(nb::steal(core), N.MaskedArray);
  if (!kv::isinstance(arr, masked)) return;
  PyErr_SetString(PyExc_ValueError,
                  "[Serializer] Cannot serialize a masked array (numpy.ma.MaskedArray): the "
                  "wire carries neither its mask nor its fill value; send its data and its "
                  "mask as two arrays");
  throw nb::python_error();
}

// Refuses a list that holds a masked array in any list or tuple of it:
// numpy.array would take the array's data and drop its mask. Each list or
// tuple is walked once however often it is held (a list may hold itself);
// past numpy's own limit of dimensions, numpy.array refuses the list itself.
constexpr int kMaxListDepth = 64;

struct Walked {
  std::unordered_set<PyObject *> seen;
  std::vector<nb::object> held;  // keeps what `seen` names alive
};

void refuse_masked_items(nb::handle seq, int depth, Walked &walked) {
  if (depth > kMaxListDepth) return;
  if (depth > 1) {
    if (!walked.seen.insert(seq.ptr()).second) return;
    walked.held.push_back(nb::borrow(seq));
  }
  nb::object fast = kv::steal_or_throw(PySequence_Fast(seq.ptr(), "expected a sequence"));
  // The size read at every step and the item held: refuse_masked may run
  // Python (an instance test), which could change a list being walked.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    PyTypeObject *t = Py_TYPE(item.ptr());
    if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) continue;
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
      refuse_masked_items(item, depth + 1, walked);
    } else if (PyObject_TypeCheck(item.ptr(), (PyTypeObject *)C.np_ndarray.ptr())) {
      refuse_masked(item);
    }
  }
}

void refuse_masked_items(nb::handle seq) {
  Walked walked;
  refuse_masked_items(seq, 1, walked);
}

// Fill the `array` member of the empty DataType `target` from an array or list.
void fill_array(nb::handle target, nb::handle data) {
  nb::object arr;
  if (kv::isinstance(data, C.np_ndarray)) {
    refuse_masked(data);
    arr = nb::borrow(data);
  } else {
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) refuse_masked_items(data);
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

// ------------------------------------------------------------------ arrays in the wire format
//
// A small array costs more in the message layer's per-field calls than in its
// bytes: a new DataType, the `array` member, three field writes. A plain
// C-contiguous ndarray (its buffer holds exactly what tobytes() gives) has its
// message written in the wire format here instead and parsed once by the
// message layer, which gives the same message (the same fields, the same
// values); for a large array this copies its bytes as often as tobytes() and
// the field write do. Anything else, and a message past the wire format's
// 2 GiB, takes the path above.

constexpr size_t kMaxWire = 0x7fffffff;

inline char *put_varint(char *out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = (char)(v | 0x80);
    v >>= 7;
  }
  *out++ = (char)v;
  return out;
}

inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The tag and length of the length-delimited field `field`.
inline char *put_length(char *out, unsigned field, size_t len) {
  return put_varint(put_varint(out, (uint64_t)field << 3 | 2), len);
}

inline size_t length_size(unsigned field, size_t len) {
  return varint_size((uint64_t)field << 3 | 2) + varint_size(len) + len;
}

// An exact ndarray ready to be written as the `array` member of a DataType:
// its buffer (held until the part is destroyed) and its element type text.
struct ArrayPart {
  Py_buffer view{};
  nb::object text;
  const char *text_utf8 = nullptr;
  Py_ssize_t text_len = 0;
  size_t values = 0, dims = 0, body = 0;  // DataTypeArray's fields and its whole size

  ArrayPart() = default;
  ArrayPart(const ArrayPart &) = delete;
  ArrayPart &operator=(const ArrayPart &) = delete;
  ~ArrayPart() {
    if (view.obj) PyBuffer_Release(&view);
  }

  // False when `data` is not an array this path takes. `known_text_only`:
  // take it only when its element type text is already remembered (finding
  // it otherwise runs Python code inside numpy).
  bool prepare(PyObject *data, bool known_text_only) {
    if (Py_TYPE(data) != type_of(C.np_ndarray)) return false;
    nb::object dtype = kv::getattr(data, N.dtype);
    if (known_text_only) {
      text = g_dtype_texts.find(dtype);
      if (!text) return false;
    } else {
      text = dtype_text(dtype);  // refuses object references first
    }
    if (!(text_utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &text_len))) {
      PyErr_Clear();
      return false;
    }
    if (PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS | PyBUF_ND) < 0) {
      PyErr_Clear();  // not a plain buffer (datetimes, ...): the general path
      view.obj = nullptr;
      return false;
    }
    // DataTypeArray{values = 1, shape = 2, dtype = 3}, its empty fields left
    // out as the message layer leaves them out.
    values = (size_t)view.len;
    for (int i = 0; i < view.ndim; ++i) dims += varint_size((uint64_t)view.shape[i]);
    body = (values ? length_size(1, values) : 0) + (dims ? length_size(2, dims) : 0) +
           (text_len ? length_size(3, (size_t)text_len) : 0);
    return body <= kMaxWire;
  }

  // The `array` member (field 9) of a DataType.
  size_t size() const { return length_size(9, body); }

  char *write(char *out) const {
    out = put_length(out, 9, body);
    if (values) {
      out = put_length(out, 1, values);
      std::memcpy(out, view.buf, values);
      out += values;
    }
    if (dims) {
      out = put_length(out, 2, dims);
      for (int i = 0; i < view.ndim; ++i) out = put_varint(out, (uint64_t)view.shape[i]);
    }
    if (text_len) {
      out = put_length(out, 3, (size_t)text_len);
      std::memcpy(out, text_utf8, (size_t)text_len);
      out += text_len;
    }
    return out;
  }
};

// That the writer filled `wire` up to `filled` (null: the writer found its
// measures wrong).
void check_filled(nb::handle wire, const char *filled) {
  if (filled != PyBytes_AS_STRING(wire.ptr()) + PyBytes_GET_SIZE(wire.ptr())) {
    PyErr_SetString(PyExc_SystemError, "the wire writer's size and bytes disagree");
    throw nb::python_error();
  }
}

// The DataType of the array `data` (an exact ndarray), parsed from its wire
// form; an empty object when the array is not one this path takes.
nb::object wire_array(nb::handle data) {
  ArrayPart part;
  if (!part.prepare(data.ptr(), false)) return nb::object();
  size_t total = part.size();
  if (total > kMaxWire) return nb::object();
  nb::object wire = kv::steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)total));
  check_filled(wire, part.write(PyBytes_AS_STRING(wire.ptr())));
  return kv::call(C.from_string, {wire});
}

// ------------------------------------------------------------------ values in the wire format
//
// The same holds for a whole value built of exact built-in types, where the
// message layer's calls cost far more than the bytes: a dict of 100 floats
// takes some 300 calls to build field by field. A value made only of bools,
// ints within int32, floats (numpy's float64 too), str, bytes, None, tuples,
// dicts with str keys and plain arrays of a remembered element type is
// measured, written in the wire format and parsed once. The walk runs no
// Python code, so the looked-up operations seen before it are the ones each
// nested element would see. Anything else anywhere in the value (a subclass,
// an int past int32, text that is not valid UTF-8, nesting deeper than the
// parser's limit allows) leaves the whole value to the field-by-field path,
// which then does what it always does, its errors included.

// Message levels the wire path takes; the message layer's parser refuses
// messages nested deeper than 100.
constexpr int kWireDepth = 90;

class WireValue {
 public:
  // The wire form of the DataType of `data`, or an empty object when this
  // path does not take it.
  nb::object write(nb::handle data) {
    size_t total;
    if (!measure(data.ptr(), 1, total) || total > kMaxWire) return nb::object();
    nb::object wire = kv::steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)total));
    out_ = PyBytes_AS_STRING(wire.ptr());
    end_ = out_ + total;
    emit(data.ptr());
    bool all_taken = next_size_ == sizes_.size() && next_entry_ == entries_.size();
    check_filled(wire, ok_ && all_taken ? out_ : nullptr);
    return wire;
  }

  // The message levels of the DataType written (1 for a scalar).
  int levels() const { return deepest_; }

 private:
  // A dict's entry as measured: its key's UTF-8 and the sizes of the entry
  // message and of its value's DataType.
  struct Entry {
    PyObject *value;
    const char *key;
    size_t key_len, entry, value_size;
  };
  // In the order emit takes them: a tuple's size, then the size of each of
  // its elements; a dict's size and its number of entries.
  std::vector<size_t> sizes_;
  size_t next_size_ = 0;
  // Each dict's entries, one block per dict in the order emit meets them.
  std::vector<Entry> entries_;
  size_t next_entry_ = 0;
  std::vector<std::unique_ptr<ArrayPart>> arrays_;
  size_t next_array_ = 0;
  // The keys and values taken from dicts, held: emit writes what was
  // measured even if something changed a dict in between.
  std::vector<nb::object> held_;
  char *out_ = nullptr, *end_ = nullptr;
  bool ok_ = true;
  int deepest_ = 0;

  static bool utf8(PyObject *s, const char *&p, Py_ssize_t &n) {
    if ((p = PyUnicode_AsUTF8AndSize(s, &n))) return true;
    PyErr_Clear();
    return false;
  }

  // The wire size of the DataType of `o` into `size`; false when the path
  // does not take `o`. `depth` counts the message levels down to `o`. Each
  // container is guarded as on the field-by-field path: a thread too short
  // of stack for the message gets the same RecursionError.
  bool measure(PyObject *o, int depth, size_t &size) {
    if (depth > kWireDepth) return false;
    PyTypeObject *t = Py_TYPE(o);
    // A scalar is a member of its DataType; None, an array, a tuple or a
    // dict is a message inside it (whose contents go deeper still).
    deepest_ = std::max(deepest_, t == &PyBool_Type || t == &PyLong_Type ||
                                          t == &PyFloat_Type || t == type_of(C.np_float64) ||
                                          t == &PyUnicode_Type || t == &PyBytes_Type
                                      ? depth
                                      : depth + 1);
    if (t == &PyBool_Type || o == Py_None) {
      size = 2;
      return true;
    }
    if (t == &PyLong_Type) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow || v < INT32_MIN || v > INT32_MAX) return false;
      size = 1 + varint_size((uint64_t)v);
      return true;
    }
    if (t == &PyFloat_Type || t == type_of(C.np_float64)) {
      size = 9;
      return true;
    }
    if (t == &PyUnicode_Type) {
      const char *p;
      Py_ssize_t n;
      if (!utf8(o, p, n)) return false;
      size = length_size(6, (size_t)n);
      return true;
    }
    if (t == &PyBytes_Type) {
      size = length_size(7, (size_t)PyBytes_GET_SIZE(o));
      return true;
    }
    if (t == &PyTuple_Type) {
      kv::RecursionGuard guard(" while serializing a value", kv::kEncodeReserve);
      size_t body_at = sizes_.size(), body = 0;
      sizes_.push_back(0);
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
        size_t elem_at = sizes_.size(), elem;
        sizes_.push_back(0);
        if (!measure(PyTuple_GET_ITEM(o, i), depth + 2, elem)) return false;
        sizes_[elem_at] = elem;
        body += length_size(1, elem);
        if (body > kMaxWire) return false;
      }
      sizes_[body_at] = body;
      size = length_size(8, body);
      return true;
    }
    if (t == &PyDict_Type) {
      kv::RecursionGuard guard(" while serializing a value", kv::kEncodeReserve);
      size_t n = (size_t)PyDict_GET_SIZE(o), first = entries_.size(), body = 0, i = 0;
      size_t body_at = sizes_.size();
      sizes_.push_back(0);
      sizes_.push_back(n);
      entries_.resize(first + n);
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        const char *p;
        Py_ssize_t len;
        if (i == n || !PyUnicode_CheckExact(k) || !utf8(k, p, len)) return false;
        held_.push_back(nb::borrow(k));
        held_.push_back(nb::borrow(v));
        size_t value;
        if (!measure(v, depth + 3, value)) return false;
        size_t entry = length_size(1, (size_t)len) + length_size(2, value);
        entries_[first + i++] = {v, p, (size_t)len, entry, value};
        body += length_size(1, entry) + length_size(2, (size_t)len);  // the entry; the key in `keys`
        if (body > kMaxWire) return false;
      }
      if (i != n) return false;
      sizes_[body_at] = body;
      size = length_size(10, body);
      return true;
    }
    if (t == type_of(C.np_ndarray)) {
      arrays_.push_back(std::make_unique<ArrayPart>());
      if (!arrays_.back()->prepare(o, true)) return false;
      size = arrays_.back()->size();
      return true;
    }
    return false;
  }

  // Room for `n` more bytes; a walk that would write past what was measured
  // stops writing, and build refuses the result.
  bool room(size_t n) {
    if (ok_ && (size_t)(end_ - out_) >= n) return true;
    ok_ = false;
    return false;
  }

  size_t next_size() {
    if (next_size_ < sizes_.size()) return sizes_[next_size_++];
    ok_ = false;
    return 0;
  }

  void put_head(unsigned field, size_t len) {
    if (room(varint_size((uint64_t)field << 3 | 2) + varint_size(len)))
      out_ = put_length(out_, field, len);
  }

  void put_bytes(unsigned field, const char *p, size_t n) {
    put_head(field, n);
    if (!room(n)) return;
    std::memcpy(out_, p, n);
    out_ += n;
  }

  // The length-delimited part of `len` bytes that `write` writes.
  template <typename Write>
  void put_part(unsigned field, size_t len, Write write) {
    put_head(field, len);
    const char *start = out_;
    write();
    if ((size_t)(out_ - start) != len) ok_ = false;
  }

  void emit(PyObject *o) {
    if (!ok_) return;
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyBool_Type) {
      if (!room(2)) return;
      *out_++ = 1 << 3;  // bool = 1, a varint
      *out_++ = o == Py_True;
    } else if (o == Py_None) {
      put_head(11, 0);
    } else if (t == &PyLong_Type) {
      // int32 = 2, a varint; a negative value is sign-extended to ten bytes
      uint64_t v = (uint64_t)PyLong_AsLongLong(o);
      if (!room(1 + varint_size(v))) return;
      *out_++ = 2 << 3;
      out_ = put_varint(out_, v);
    } else if (t == &PyFloat_Type || t == type_of(C.np_float64)) {
      if (!room(9)) return;
      *out_++ = (char)((t == &PyFloat_Type ? 4 : 5) << 3 | 1);  // float = 4, double = 5: fixed64
      uint64_t bits;
      double d = PyFloat_AS_DOUBLE(o);
      std::memcpy(&bits, &d, sizeof bits);
      for (int i = 0; i < 8; ++i) *out_++ = (char)(bits >> (8 * i));
    } else if (t == &PyUnicode_Type) {
      const char *p;
      Py_ssize_t n;
      if (!utf8(o, p, n)) {
        ok_ = false;
        return;
      }
      put_bytes(6, p, (size_t)n);
    } else if (t == &PyBytes_Type) {
      put_bytes(7, PyBytes_AS_STRING(o), (size_t)PyBytes_GET_SIZE(o));
    } else if (t == &PyTuple_Type) {
      put_part(8, next_size(), [&] {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o) && ok_; ++i)
          put_part(1, next_size(), [&] { emit(PyTuple_GET_ITEM(o, i)); });
      });
    } else if (t == &PyDict_Type) {
      size_t body = next_size(), n = next_size(), first = next_entry_;
      if (n > entries_.size() - first) {
        ok_ = false;
        return;
      }
      next_entry_ += n;
      put_part(10, body, [&] {
        for (size_t i = first; i < first + n && ok_; ++i) {
          const Entry e = entries_[i];
          put_part(1, e.entry, [&] {  // the entry {key = 1, value = 2}
            put_bytes(1, e.key, e.key_len);
            put_part(2, e.value_size, [&] { emit(e.value); });
          });
        }
        for (size_t i = first; i < first + n; ++i)  // keys = 2, in the dict's order
          put_bytes(2, entries_[i].key, entries_[i].key_len);
      });
    } else if (t == type_of(C.np_ndarray) && next_array_ < arrays_.size() &&
               arrays_[next_array_]->view.obj == o) {
      const ArrayPart &part = *arrays_[next_array_++];
      if (room(part.size())) out_ = part.write(out_);
    } else {
      ok_ = false;
    }
  }
};

// Whether `Valuepacker.serialize` and `serialize_array` are the originals now,
// as the wire path needs for every element it writes.
bool originals() {
  return lookup(N.serialize).ptr() == C.orig_serialize.ptr() &&
         lookup(N.serialize_array).ptr() == C.orig_serialize_array.ptr();
}

// Put the result of a replaced `Valuepacker.<op>` into `target`.
inline void copy_into(nb::handle target, nb::handle result) {
  call_unbound(C.copy_from, target, result);
}

// vals.append(result) for the result of a replaced `Valuepacker.serialize`.
// The message layer's append merges through a parse of the message's bytes,
// which refuses a DataType nested deeper than its parse limit (about 50
// tuples) and then reports the refusal as a SystemError; a DataType is
// copied into a new element instead, which has no such limit. Anything else
// goes to append, whose own TypeError refuses it.
inline void append_message(nb::handle vals, nb::handle result) {
  if (Py_TYPE(result.ptr()) == (PyTypeObject *)C.DataType.ptr()) {
    copy_into(call_unbound(C.repeated_add, vals), result);
  } else {
    call_unbound(C.repeated_append, vals, result);
  }
}

// The value of row 10/11 at any depth: through `Valuepacker.serialize_array`.
KV_NOINLINE void fill_array_row(nb::handle target, nb::handle data) {
  nb::object f = lookup(N.serialize_array);
  if (f.ptr() == C.orig_serialize_array.ptr()) {
    fill_array(target, data);
  } else {
    levels_unknown();
    copy_into(target, kv::call(f, {data}));
  }
}

// One nested element through `Valuepacker.serialize`, written into the new
// element that `make_slot` creates, `step` levels below the DataType being
// written.
template <typename MakeSlot, typename Place>
void fill_nested(nb::handle value, int step, MakeSlot make_slot, Place place) {
  nb::object f = lookup(N.serialize);
  if (f.ptr() == C.orig_serialize.ptr()) {
    struct Down {  // `step` levels down while the element is written
      Levels *levels;
      int step;
      Down(Levels *l, int s) : levels(l), step(s) {
        if (levels) levels->level += step;
      }
      ~Down() {
        if (levels) levels->level -= step;
      }
    } down(t_levels, step);
    fill(make_slot(), value);
  } else {
    levels_unknown();
    place(kv::call(f, {value}));
  }
}

KV_NOINLINE void fill_tuple(nb::handle target, nb::handle data) {
  kv::RecursionGuard guard(" while serializing a value", kv::kEncodeReserve);
  nb::object tup = kv::getattr(target, N.tuple);
  // A value that only claims to be a tuple is iterated, as a loop over it would.
  nb::object items = PyTuple_Check(data.ptr())
                         ? nb::borrow(data)
                         : kv::steal_or_throw(PySequence_Tuple(data.ptr()));
  Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  if (n == 0) {
    call_unbound(C.set_in_parent, tup);
    return;
  }
  nb::object vals = kv::getattr(tup, N.values);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
    fill_nested(
        item, 2, [&] { return call_unbound(C.repeated_add, vals); },
        [&](nb::handle r) { append_message(vals, r); });
  }
}

KV_NOINLINE void fill_dict(nb::handle target, nb::handle data) {
  kv::RecursionGuard guard(" while serializing a value", kv::kEncodeReserve);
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
  if (pairs.empty()) {
    call_unbound(C.set_in_parent, mapmsg);
    return;
  }
  // The map keeps no order: the keys go beside it in the dictionary's order.
  nb::object keys = kv::steal_or_throw(PyList_New((Py_ssize_t)(pairs.size() / 2)));
  for (size_t i = 0; i < pairs.size(); i += 2)
    PyList_SET_ITEM(keys.ptr(), (Py_ssize_t)(i / 2), pairs[i].inc_ref().ptr());
  if (keys_ok) {
    nb::object vals = kv::getattr(mapmsg, N.values);
    for (size_t i = 0; i < pairs.size(); i += 2) {
      nb::handle key = pairs[i];
      fill_nested(
          pairs[i + 1], 3, [&] { return kv::getitem(vals, key); },
          [&](nb::handle r) {
            copy_into(kv::getitem(vals, key), r);
          });
    }
    call_unbound(C.repeated_extend, kv::getattr(mapmsg, N.keys), keys);
    return;
  }
  std::vector<nb::object> written;
  written.reserve(pairs.size() / 2);
  for (size_t i = 0; i < pairs.size(); i += 2) {
    nb::handle value = pairs[i + 1];
    nb::object f = lookup(N.serialize);
    if (f.ptr() == C.orig_serialize.ptr()) {
      written.push_back(new_datatype());
      fill(written.back(), value);
    } else {
      written.push_back(kv::call(f, {value}));
    }
  }
  // Then the first key that is not text decides the error.
  for (size_t i = 0; i < pairs.size(); i += 2)
    kv::refuse_non_text_key(pairs[i], "[Serializer] Unsupported map key type: ");
  // Every key is a str here: the map refuses one that is not valid UTF-8.
  nb::dict values;
  for (size_t i = 0; i < pairs.size(); i += 2)
    if (PyDict_SetItem(values.ptr(), pairs[i].ptr(), written[i / 2].ptr()) < 0)
      throw nb::python_error();
  nb::object built = kv::call_kw(C.DataTypeMap, {values, keys}, N.kw_map_values);
  copy_into(mapmsg, built);
}

// A GraphInstance: its three arrays (or None) through `Valuepacker.serialize`,
// once they are known to make a graph that the reader takes (a list is
// checked as the array it is written as).
KV_NOINLINE void fill_graph(nb::handle target, nb::handle data) {
  kv::RecursionGuard guard(" while serializing a value", kv::kEncodeReserve);
  const kv::Ref *fields[3] = {&N.nodes, &N.edges, &N.edge_links};
  nb::object parts[3], arrays[3];
  for (int i = 0; i < 3; ++i) {
    parts[i] = kv::getattr(data, *fields[i]);
    arrays[i] = PyList_Check(parts[i].ptr()) ? kv::call(C.np_array, {parts[i]}) : parts[i];
  }
  kv::GraphParts::check(arrays[0], arrays[1], arrays[2], "[Serializer] GraphInstance");
  nb::object graph = kv::getattr(target, N.graph);
  call_unbound(C.set_in_parent, graph);
  for (int i = 0; i < 3; ++i) {
    const kv::Ref &field = *fields[i];
    fill_nested(
        parts[i], 2, [&] { return kv::getattr(graph, field); },
        [&](nb::handle r) { copy_into(kv::getattr(graph, field), r); });
  }
}

void fill_row(nb::handle target, nb::handle data, Row row) {
  if (Levels *levels = t_levels) {
    bool scalar = row == kBool || row == kInt || row == kNpInt32 || row == kNpInt64 ||
                  row == kNpFloat64 || row == kFloat || row == kStr || row == kBytes;
    levels->note(scalar ? levels->level : levels->level + 1);
  }
  switch (row) {
    case kBool: kv::setattr(target, N.bool_, data); return;
    case kInt:
    case kNpInt32: kv::setattr(target, N.int32, data); return;
    case kNpInt64: kv::setattr(target, N.int64, data); return;
    case kNpFloat64: kv::setattr(target, N.double_, data); return;
    case kFloat: kv::setattr(target, N.float_, data); return;
    case kStr: kv::setattr(target, N.string, data); return;
    case kBytes: kv::setattr(target, N.bytes, data); return;
    case kGraph: fill_graph(target, data); return;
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
  LevelsScope scope(nullptr);
  Row row = row_of(data.ptr());
  if (row == kUnsupported) unsupported(data);
  if (row == kNdarray || row == kList) {
    nb::object f = lookup(N.serialize_array);
    if (f.ptr() != C.orig_serialize_array.ptr()) return kv::call(f, {data});
    if (row == kNdarray)
      if (nb::object m = wire_array(data)) return m;
    nb::object m = new_datatype();
    fill_array(m, data);
    return m;
  }
  if ((row == kDict || row == kTuple) && originals())
    if (nb::object wire = WireValue().write(data)) return kv::call(C.from_string, {wire});
  nb::object m = new_datatype();
  fill_row(m, data, row);
  return m;
}

// What `Valuepacker.serialize(data)` gives, written into `target` (an empty
// DataType that is a member of a message being built) instead of a new
// message, so that the caller need not copy it into its place. 0, with
// nothing done, where a replaced `Valuepacker.serialize_array` would make the
// message: the caller then calls `Valuepacker.serialize` itself. Otherwise
// the message levels of what was written (1 for a scalar; see Levels), or
// kv::kLevelsUnknown where a replaced operation made a part of it.
int serialize_into(nb::handle target, nb::handle data) {
  Levels levels;
  LevelsScope scope(&levels);
  Row row = row_of(data.ptr());
  if (row == kUnsupported) unsupported(data);
  if ((row == kNdarray || row == kList) &&
      lookup(N.serialize_array).ptr() != C.orig_serialize_array.ptr())
    return 0;
  // The wire form parsed straight into the (empty) target.
  if ((row == kNdarray || row == kDict || row == kTuple) &&
      Py_TYPE(target.ptr()) == type_of(C.DataType) && originals()) {
    WireValue value;
    if (nb::object wire = value.write(data)) {
      call_unbound(C.merge_from_string, target, wire);
      return value.levels();
    }
  }
  fill_row(target, data, row);
  return levels.unknown ? kv::kLevelsUnknown : levels.deepest;
}

nb::object serialize_array(nb::handle data) {
  nb::object m = new_datatype();
  fill_array(m, data);
  return m;
}

nb::object serialize_ndarray(nb::handle arr) {
  refuse_masked(arr);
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
  N.graph = kv::intern("graph");
  N.values = kv::intern("values");
  N.keys = kv::intern("keys");
  N.class_ = kv::intern("__class__");
  N.nodes = kv::intern("nodes");
  N.edges = kv::intern("edges");
  N.edge_links = kv::intern("edge_links");
  N.shape = kv::intern("shape");
  N.dtype = kv::intern("dtype");
  N.tobytes = kv::intern("tobytes");
  N.items = kv::intern("items");
  N.nbytes = kv::intern("nbytes");
  N.itemsize = kv::intern("itemsize");
  N.hasobject = kv::intern("hasobject");
  N.dumps = kv::intern("dumps");
  N.json = kv::intern("json");
  N.numpy_ma_core = kv::intern("numpy.ma.core");
  N.MaskedArray = kv::intern("MaskedArray");
  N.cls_name = kv::intern("Valuepacker");
  N.serialize = kv::intern("serialize");
  N.serialize_array = kv::intern("serialize_array");
  N.kw_ndarray = kv::names({"dtype", "shape", "values"});
  N.kw_value = kv::names({"value"});
  N.kw_map_values = kv::names({"values", "keys"});

  // Module globals, in import order.
  nb::object proto = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("proto") = proto;
  m.attr("json") = kv::import("json");
  nb::object np = kv::import("numpy");
  m.attr("np") = np;
  nb::object gym_space = kv::import("gymnasium.spaces");
  m.attr("gym_space") = gym_space;

  kv::DtypeTextCache::init();
  kv::GraphParts::init();
  C.DataType = proto.attr("DataType");
  C.DataTypeMap = proto.attr("DataTypeMap");
  C.NumpyArray = proto.attr("NumpyArray");
  C.Stringified = proto.attr("Stringified");
  C.np_int32 = np.attr("int32");
  C.np_int64 = np.attr("int64");
  C.np_float64 = np.attr("float64");
  C.np_ndarray = np.attr("ndarray");
  C.np_array = np.attr("array");
  C.GraphInstance = gym_space.attr("GraphInstance");
  C.module_dict = m.attr("__dict__");
  {
    nb::object dt = C.DataType.obj();
    C.set_in_parent = dt.attr("SetInParent");
    C.copy_from = dt.attr("CopyFrom");
    C.from_string = dt.attr("FromString");
    C.merge_from_string = dt.attr("MergeFromString");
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
                                                    kv::unary_fn(name, param, impl), {{param}},
                                                    {}, impl));
  };
  nb::dict ns;
  ns["serialize"] = op("serialize", "data", serialize);
  ns["serialize_array"] = op("serialize_array", "data", serialize_array);
  ns["serialize_ndarray"] = op("serialize_ndarray", "arr", serialize_ndarray);
  ns["serialize_stringify"] = op("serialize_stringify", "data", serialize_stringify);
  nb::object cls = kv::make_plain_class(m, "Valuepacker", ns);
  kv::share_fn("korvantis.utils.valuepacker.serialize_into",
               &kv::shared_fn_body<serialize_into>);
  kv::share_fn("korvantis.utils.valuepacker.serialize", &kv::shared_unary_body<serialize>);
  C.orig_serialize = cls.attr("serialize");
  C.orig_serialize_array = cls.attr("serialize_array");
  kv::document(
      m, "Valuepacker",
      "Turns plain Python values and numpy data into version-1 API messages: `DataType` (the\n"
      "form of every value the server and the client exchange), `NumpyArray` and `Stringified`.\n"
      "Stateless; every operation is static, and nested values go through the class's own\n"
      "operations, looked up at call time.",
      {{"serialize",
        "Return `data` as a new `DataType` message with the one member its kind takes: a bool;\n"
        "an int or numpy int32 (`int32`), a numpy int64 (`int64`); a float (`float`), a numpy\n"
        "float64 (`double`); a str; bytes; a tuple, element by element; a numpy array as one\n"
        "array (bytes, shape and element type), a list as the array numpy makes of it, of one\n"
        "element type for all (it comes back as an array: `[1, 'a']` as text); a dict,\n"
        "value by value (text keys); a gymnasium `GraphInstance`; None.\n"
        "Raises ValueError \"[Serializer] Unsupported Type: ...\" for a value of any other kind\n"
        "(a numpy float32 or bool scalar, a set, ...) at any depth, ValueError for an array of\n"
        "Python objects or of a structured element type and for a numpy masked array (also\n"
        "inside a list), TypeError for a dict key that is not\n"
        "text, the message layer's ValueError for an int beyond 32 bits, and RecursionError\n"
        "for a value nested deeper than the thread's stack allows."},
       {"serialize_array",
        "Return `data`, a numpy array or a list (made an array by `numpy.array`), as a new\n"
        "`DataType` whose `array` member holds its bytes (row-major), shape and element type.\n"
        "Raises ValueError for an array of Python objects or of a structured element type and\n"
        "for a masked array (also inside the list), and numpy's error for a list it cannot\n"
        "make an array of."},
       {"serialize_ndarray",
        "Return `arr`, a numpy array, as a new `NumpyArray` message: its element type, shape and\n"
        "bytes (row-major). Raises ValueError for an array of Python objects or of a structured\n"
        "element type, and for a masked array."},
       {"serialize_stringify",
        "Return `data` as a new `Stringified` message holding `json.dumps(data)`. The JSON\n"
        "module's TypeError for a value it cannot encode reaches the caller."}});
}
