// korvantis.utils.formunpacker: the reader of the space side of the wire.
//
// `Formunpacker` turns a `Space` message, or a bare kind message, back into a
// gymnasium space. Its static operations reach one another through the class
// bound to the module global `Formunpacker`, and every message class and
// gymnasium class through the module globals `proto`, `gym_space` and `np`,
// all looked up at the moment of each call. While a looked-up operation is
// still the one made here its C++ body is called directly, and while a global
// still holds the module imported at init its attributes are read from that
// module's dictionary.
#include "classops.h"
#include "dtypetext.h"
#include "keyorder.h"

namespace {

// ------------------------------------------------------------------ lookups

kv::Globals global;  // this module's globals, read at call time

kv::ModuleGlobal g_proto, g_gym, g_np;
kv::Ref s_default_shape;

kv::Ref n_Space, n_SpaceBox, n_SpaceDict, n_SpaceDiscrete, n_SpaceGraph, n_SpaceMultiBinary,
    n_SpaceMultiDiscrete, n_SpaceSequence, n_SpaceText, n_SpaceTuple;
kv::Ref n_Box, n_Discrete, n_Tuple, n_Dict, n_Sequence, n_Graph, n_MultiBinary, n_MultiDiscrete,
    n_Text, n_float32, n_frombuffer, n_array, n_dtype, n_bool;
kv::Ref a_HasField, a_shape, a_low, a_high, a_values, a_reshape, a_n, a_start, a_spaces, a_items,
    a_space, a_stack, a_node_space, a_edges, a_size, a_nvec, a_length, a_min_length, a_charset,
    a_dtype, a_raw, a_keys, a_charset_order, a_bounded, a_bounded_below, a_bounded_above,
    a_itemsize, a_kind, a_sort_keys, a_WhichOneof, a_parameters, a_int64;
kv::Ref OrderedDict, inspect_signature, param_positional_or_keyword, param_keyword_only;
kv::Ref m_members[9];  // "box", "dict", ... in the order they are tested
kv::Ref kw_start, kw_spaces, kw_stack, kw_dtype, kw_min_length_charset, kw_dtype_start,
    kw_start_dtype, kw_sort_keys;
kv::Ref s_edges;

// ------------------------------------------------------------------ operations

enum OpId {
  OP_UNWRAP,
  OP_DESERIALIZE,
  OP_BOX,
  OP_DISCRETE,
  OP_TUPLE,
  OP_DICT,
  OP_SEQUENCE,
  OP_GRAPH,
  OP_MULTI_BINARY,
  OP_MULTI_DISCRETE,
  OP_TEXT,
  OP_SPACE_INFO,
  OP_COUNT
};

kv::ClassOps<OP_COUNT> ops;  // Formunpacker.<op>, looked up at each call

// Formunpacker.<op>(arg), with the class operation looked up now.
nb::object call_op(OpId id, nb::handle arg) { return ops.call(id, arg); }

nb::object deserialize_space(nb::handle info);

bool has_field(nb::handle msg, const kv::Ref &name) {
  return kv::truth(kv::call(kv::getattr(msg, a_HasField), {name}));
}

// Whether `msg` is a message of the class `cls`, whose extra fields (added to
// the wire later) are then read; other objects are read by the fields that
// every writer sends.
bool is_message(nb::handle msg, const kv::Ref &cls) {
  return kv::isinstance(msg, g_proto.attr(cls));
}

// Whether `msg` is a message of the class `cls` (see is_message) whose field
// `name` is set; false for an object that stands in for one without the
// message layer's HasField.
bool has_extra(nb::handle msg, const kv::Ref &cls, const kv::Ref &name) {
  if (!is_message(msg, cls)) return false;
  PyObject *test = PyObject_GetAttr(msg.ptr(), a_HasField.ptr());
  if (!test) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  return kv::truth(kv::call(nb::steal(test), {name}));
}

// Whether the gymnasium class `cls` takes the argument `name` by keyword
// (gymnasium 1.x added some that 0.29 lacks; an argument that 0.29's Dict
// does not name would be taken there for a space of that name).
bool accepts_keyword(nb::handle cls, const kv::Ref &name) {
  PyObject *args[1] = {cls.ptr()};
  PyObject *sig = PyObject_Vectorcall(inspect_signature.ptr(), args, 1, nullptr);
  if (!sig) {
    // A callable without a signature that inspect can read takes no keyword
    // of ours.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  nb::object params = kv::getattr(nb::steal(sig), a_parameters);
  PyObject *param = PyObject_GetItem(params.ptr(), name.ptr());
  if (!param) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  nb::object kind = kv::getattr(nb::steal(param), a_kind);
  return kind.ptr() == param_positional_or_keyword.ptr() ||
         kind.ptr() == param_keyword_only.ptr();
}

// numpy's dtype for the text `text` of the message field `field`, refused
// with ValueError unless it is an integer type (or, with `bools`, bool).
nb::object integer_dtype(nb::handle text, const char *field, bool bools) {
  nb::object dtype = kv::dtype_from_text(g_np.attr(n_dtype), text, field, a_itemsize);
  nb::object kind = kv::getattr(dtype, a_kind);
  Py_UCS4 k = PyUnicode_GetLength(kind.ptr()) == 1 ? PyUnicode_ReadChar(kind.ptr(), 0) : 0;
  if (k != 'i' && k != 'u' && !(bools && k == 'b')) {
    PyErr_Format(PyExc_ValueError, "%s: %R is not an integer type", field, text.ptr());
    throw nb::python_error();
  }
  return dtype;
}

// The dimensions in the repeated field `field` as a tuple of integers;
// ValueError naming `name` for a negative one (numpy takes -1 as "infer").
nb::object dims_of(nb::handle field, const char *name) {
  nb::object given = kv::steal_or_throw(PySequence_Tuple(field.ptr()));
  Py_ssize_t n = PyTuple_GET_SIZE(given.ptr());
  nb::object dims = kv::steal_or_throw(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *d = PyNumber_Index(PyTuple_GET_ITEM(given.ptr(), i));
    if (!d) throw nb::python_error();
    PyTuple_SET_ITEM(dims.ptr(), i, d);
    int negative = PyObject_RichCompareBool(d, nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    if (negative) {
      PyErr_Format(PyExc_ValueError, "%s: negative dimensions are not allowed: %R", name,
                   given.ptr());
      throw nb::python_error();
    }
  }
  return dims;
}

// The number of elements of an array of the dimensions `dims`.
Py_ssize_t count_of(nb::handle dims, const char *name) {
  Py_ssize_t count = 1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dims.ptr()); ++i) {
    Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(dims.ptr(), i));
    if (d == -1 && PyErr_Occurred()) throw nb::python_error();
    if (d != 0 && count > PY_SSIZE_T_MAX / d) {
      PyErr_Format(PyExc_ValueError, "%s: %R holds too many elements", name, dims.ptr());
      throw nb::python_error();
    }
    count *= d;
  }
  return count;
}

// ------------------------------------------------------------------ what a message makes gymnasium build
//
// A few spaces make gymnasium build more than their message carries: a
// stacked Sequence builds the batched form of its feature space, and a Graph
// (on the releases that batch them, 1.x's newer ones) the batched forms of
// its node and edge spaces. The batched form of a MultiBinary is a Box of as
// many elements as the MultiBinary declares, which its message holds in one
// integer; that of a Sequence, Text or Graph is a copy of the whole space, so
// that each stacked Sequence around another doubles what is built. Before a
// space is read, what its message would make gymnasium build beyond what the
// message carries is added up (a Graph counted as batching on every release),
// and a message that asks for more than kMaxBuiltElements array elements or
// kMaxBuiltSpaces spaces is refused with ValueError, naming the field where
// the sum passes the limit. Real environments' spaces stay far inside: a
// stacked Sequence of Atari frames (210x160x3) asks for some 100,000
// elements.

constexpr uint64_t kMaxBuiltElements = uint64_t(1) << 24;  // 16,777,216
constexpr uint64_t kMaxBuiltSpaces = 4096;

inline uint64_t add_capped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t mul_capped(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// A number of spaces and of array elements.
struct Amount {
  uint64_t spaces = 0, elements = 0;
  Amount &operator+=(const Amount &o) {
    spaces = add_capped(spaces, o.spaces);
    elements = add_capped(elements, o.elements);
    return *this;
  }
};

// What gymnasium holds for a space read from a message.
struct Weight {
  Amount own;    // the space as its message describes it
  Amount extra;  // what building it adds beyond that
  Amount batch;  // its batched form (gymnasium's batch_space of one)
};

// ValueError naming `field` when `extra` passes a limit.
void check_extra(const Amount &extra, const char *field) {
  const char *what = nullptr;
  uint64_t asked = 0, limit = 0;
  if (extra.elements > kMaxBuiltElements) {
    what = "array elements", asked = extra.elements, limit = kMaxBuiltElements;
  } else if (extra.spaces > kMaxBuiltSpaces) {
    what = "spaces", asked = extra.spaces, limit = kMaxBuiltSpaces;
  }
  if (!what) return;
  PyErr_Format(PyExc_ValueError,
               "%s: the space would make gymnasium build %s%llu %s that the message does not "
               "carry; a space message may ask for %llu at most",
               field, asked == UINT64_MAX ? "at least " : "", (unsigned long long)asked, what,
               (unsigned long long)limit);
  throw nb::python_error();
}

// The number of elements of the dimensions in the repeated field `dims` (a
// negative one counts as none: the reader refuses it).
uint64_t count_dims(nb::handle dims) {
  nb::object seq = kv::steal_or_throw(PySequence_Fast(dims.ptr(), "expected a sequence"));
  uint64_t count = 1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(PySequence_Fast_GET_ITEM(seq.ptr(), i), &overflow);
    if (d == -1 && PyErr_Occurred()) throw nb::python_error();
    count = mul_capped(count, overflow > 0 ? UINT64_MAX : d < 0 || overflow < 0 ? 0 : (uint64_t)d);
  }
  return count;
}

uint64_t length_of(nb::handle field) {
  Py_ssize_t n = PyObject_Length(field.ptr());
  if (n < 0) throw nb::python_error();
  return (uint64_t)n;
}

// The message classes of the generated module as imported at init, which are
// what the wire gives; objects of other classes are read as they are given
// and weigh nothing here.
enum WireKind { W_SPACE, W_INFO, W_BOX, W_DISCRETE, W_MULTI_BINARY, W_MULTI_DISCRETE, W_TEXT,
                W_TUPLE, W_DICT, W_SEQUENCE, W_GRAPH, W_COUNT };
const char *const kWireClassNames[W_COUNT] = {
    "Space",    "SpaceInfo",  "SpaceBox",  "SpaceDiscrete", "SpaceMultiBinary", "SpaceMultiDiscrete",
    "SpaceText", "SpaceTuple", "SpaceDict", "SpaceSequence", "SpaceGraph"};
kv::Ref wire_class[W_COUNT];

int wire_kind(nb::handle msg) {
  PyObject *type = (PyObject *)Py_TYPE(msg.ptr());
  for (int i = 0; i < W_COUNT; ++i)
    if (type == wire_class[i].ptr()) return i;
  return W_COUNT;
}

Weight weigh(nb::handle msg) {
  kv::RecursionGuard guard(" while reading a space");
  Weight w;
  const Amount one{1, 0};
  int kind = wire_kind(msg);
  switch (kind) {
    case W_SPACE: {
      nb::object member = kv::call(kv::getattr(msg, a_WhichOneof), {a_kind});
      return member.is_none() ? w : weigh(kv::getattr(msg, member));
    }
    case W_INFO: return weigh(kv::getattr(msg, a_space));
    case W_BOX: w.own = w.batch = {1, count_dims(kv::getattr(msg, a_shape))}; break;
    case W_DISCRETE:
      w.own = one;
      w.batch = {1, 1};
      break;
    case W_MULTI_BINARY: {
      uint64_t count;
      if (has_field(msg, a_n)) {
        long long n = PyLong_AsLongLong(kv::getattr(msg, a_n).ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        count = n < 0 ? 0 : (uint64_t)n;
      } else {
        count = count_dims(kv::getattr(msg, a_size));
      }
      w.own = one;
      w.batch = {1, count};
      break;
    }
    case W_MULTI_DISCRETE: w.own = w.batch = {1, length_of(kv::getattr(msg, a_nvec))}; break;
    case W_TEXT:
      w.own = {1, length_of(kv::getattr(msg, a_charset))};
      w.batch = one;
      w.batch += w.own;
      break;
    case W_TUPLE:
    case W_DICT: {
      bool tuple = kind == W_TUPLE;
      nb::object children = kv::getattr(msg, a_spaces);
      if (!tuple) children = kv::call(kv::getattr(children, a_values), {});
      w.own = w.batch = one;
      nb::object it = kv::iter(children);
      while (nb::object child = kv::next(it)) {
        Weight c = weigh(child);
        w.own += c.own;
        w.extra += c.extra;
        w.batch += c.batch;
      }
      check_extra(w.extra, tuple ? "SpaceTuple.spaces" : "SpaceDict.spaces");
      break;
    }
    case W_SEQUENCE: {
      Weight f = weigh(kv::getattr(msg, a_space));
      w.own = one;
      w.own += f.own;
      w.extra = f.extra;
      if (kv::truth(kv::getattr(msg, a_stack))) w.extra += f.batch;
      check_extra(w.extra, "SpaceSequence.stack");
      w.batch = one;
      w.batch += w.own;
      w.batch += w.extra;
      break;
    }
    case W_GRAPH: {
      Weight node = weigh(kv::getattr(msg, a_node_space));
      Weight edge = has_field(msg, s_edges) ? weigh(kv::getattr(msg, a_edges)) : Weight{};
      w.own = one;
      w.own += node.own;
      w.own += edge.own;
      w.extra = node.extra;
      w.extra += edge.extra;
      w.extra += node.batch;
      check_extra(w.extra, "SpaceGraph.node_space");
      w.extra += edge.batch;
      check_extra(w.extra, "SpaceGraph.edges");
      w.batch = one;
      w.batch += w.own;
      w.batch += w.extra;
      break;
    }
    default: break;
  }
  return w;
}

// Marks the reading of a message on this thread. The outermost read weighs
// the whole message first, before anything is built; the reads that it makes
// of the parts are inside it. An object that is not a message of the wire is
// read as it is given, and the messages read from it are weighed each alone.
class ReadScope {
 public:
  explicit ReadScope(nb::handle msg) {
    if (depth() == 0) {
      if (wire_kind(msg) == W_COUNT) return;
      weigh(msg);
    }
    ++depth();
    counted_ = true;
  }
  ~ReadScope() {
    if (counted_) --depth();
  }
  ReadScope(const ReadScope &) = delete;
  ReadScope &operator=(const ReadScope &) = delete;

 private:
  static int &depth() {
    static thread_local int d = 0;
    return d;
  }
  bool counted_ = false;
};

// A writable float32 array of the repeated numbers `values`, reshaped to `shape`.
nb::object float32_array(nb::handle values, nb::handle shape) {
  nb::object seq = kv::steal_or_throw(PySequence_Fast(values.ptr(), "bounds must be a sequence"));
  // A tuple of its own: an element's __float__ may change the list it came from.
  if (PyList_Check(seq.ptr())) seq = kv::steal_or_throw(PyList_AsTuple(seq.ptr()));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  nb::object buf = kv::steal_or_throw(PyByteArray_FromStringAndSize(nullptr, n * 4));
  float *out = reinterpret_cast<float *>(PyByteArray_AS_STRING(buf.ptr()));
  PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    double d = PyFloat_AsDouble(items[i]);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    out[i] = (float)d;
  }
  nb::object arr = kv::call_kw(g_np.attr(n_frombuffer), {buf, g_np.attr(n_float32)},
                               kw_dtype);
  return kv::call(kv::getattr(arr, a_reshape), {shape});
}

// ------------------------------------------------------------------ the readers

nb::object unwrap_space(nb::handle space) {
  kv::RecursionGuard guard(" while reading a Space");
  ReadScope scope(space);
  for (const kv::Ref &member : m_members) {
    if (has_field(space, member)) return call_op(OP_DESERIALIZE, kv::getattr(space, member));
  }
  kv::raise_with_type(PyExc_ValueError, "Unsupported space type: ", space);
}

nb::object deserialize(nb::handle data) {
  kv::RecursionGuard guard(" while reading a space");
  ReadScope scope(data);
  struct Route {
    const kv::Ref *cls;
    OpId op;
  };
  static const Route routes[10] = {
      {&n_Space, OP_UNWRAP},          {&n_SpaceBox, OP_BOX},
      {&n_SpaceDict, OP_DICT},        {&n_SpaceDiscrete, OP_DISCRETE},
      {&n_SpaceGraph, OP_GRAPH},      {&n_SpaceMultiBinary, OP_MULTI_BINARY},
      {&n_SpaceMultiDiscrete, OP_MULTI_DISCRETE}, {&n_SpaceSequence, OP_SEQUENCE},
      {&n_SpaceText, OP_TEXT},        {&n_SpaceTuple, OP_TUPLE}};
  for (const Route &r : routes) {
    if (kv::isinstance(data, g_proto.attr(*r.cls))) return call_op(r.op, data);
  }
  kv::raise_with_type(PyExc_ValueError, "[Deserializer] Unsupported type: ", data);
}

// A bound of the element type `dtype` from its bytes, reshaped to `shape`
// (of `count` elements).
nb::object exact_bound(nb::handle bounds, nb::handle dtype, nb::handle shape, Py_ssize_t count,
                       const char *name) {
  nb::object raw = kv::getattr(bounds, a_raw);
  Py_ssize_t have = PyObject_Length(raw.ptr());
  if (have < 0) throw nb::python_error();
  Py_ssize_t size = PyLong_AsSsize_t(kv::getattr(dtype, a_itemsize).ptr());
  if (size == -1 && PyErr_Occurred()) throw nb::python_error();
  if (size == 0 || have % size != 0 || have / size != count) {
    PyErr_Format(PyExc_ValueError, "%s: %zd bytes for %zd elements of %S", name, have, count,
                 dtype.ptr());
    throw nb::python_error();
  }
  nb::object arr = kv::call_kw(g_np.attr(n_frombuffer), {raw, dtype}, kw_dtype);
  return kv::call(kv::getattr(arr, a_reshape), {shape});
}

// A Box whose message carries its element type: exact shape, exact bounds.
nb::object exact_box(nb::handle msg) {
  nb::object dtype =
      kv::dtype_from_text(g_np.attr(n_dtype), kv::getattr(msg, a_dtype), "SpaceBox.dtype",
                          a_itemsize);
  nb::object shape = dims_of(kv::getattr(msg, a_shape), "SpaceBox.shape");
  Py_ssize_t count = count_of(shape, "SpaceBox.shape");
  nb::object low = exact_bound(kv::getattr(msg, a_low), dtype, shape, count, "SpaceBox.low.raw");
  nb::object high =
      exact_bound(kv::getattr(msg, a_high), dtype, shape, count, "SpaceBox.high.raw");
  return kv::call_kw(g_gym.attr(n_Box), {low, high, shape, dtype}, kw_dtype);
}

// box.<attr> = the boundedness that `bounds` carries (it has the field): one
// byte, 0 or 1, per element of the box (of the dimensions `shape`, and
// `count` elements), in row-major order. gymnasium derives it from the bounds
// before they are cast to the element type, which the cast bounds alone do
// not tell.
void restore_bounded(nb::handle box, nb::handle shape, Py_ssize_t count, nb::handle bounds,
                     const kv::Ref &attr, const char *name) {
  nb::object raw = kv::getattr(bounds, a_bounded);
  char *p;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(raw.ptr(), &p, &n) < 0) throw nb::python_error();
  if (n != count) {
    PyErr_Format(PyExc_ValueError, "%s: %zd flags for %zd elements", name, n, count);
    throw nb::python_error();
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if ((unsigned char)p[i] > 1) {
      PyErr_Format(PyExc_ValueError, "%s: flag %d is neither 0 nor 1", name,
                   (int)(unsigned char)p[i]);
      throw nb::python_error();
    }
  }
  // A writable array (over a copy of the bytes of its own), or for a
  // zero-dimensional box a numpy bool, as gymnasium makes them.
  nb::object own = kv::steal_or_throw(PyByteArray_FromStringAndSize(p, n));
  nb::object flat = kv::call_kw(g_np.attr(n_frombuffer), {own, g_np.attr(n_bool)}, kw_dtype);
  nb::object arr = kv::call(kv::getattr(flat, a_reshape), {shape});
  if (PyTuple_GET_SIZE(shape.ptr()) == 0) arr = kv::getitem(arr, shape);
  kv::setattr(box, attr, arr);
}

nb::object deserialize_space_box(nb::handle msg) {
  bool extras = is_message(msg, n_SpaceBox);
  nb::object box;
  if (extras && has_field(msg, a_dtype)) {
    box = exact_box(msg);
  } else {
    nb::object shape_field = kv::getattr(msg, a_shape);
    Py_ssize_t dims = PyObject_Length(shape_field.ptr());
    if (dims < 0) throw nb::python_error();
    nb::object shape =
        dims > 0 ? dims_of(shape_field, "SpaceBox.shape") : global(s_default_shape);
    nb::object low = float32_array(kv::getattr(kv::getattr(msg, a_low), a_values), shape);
    nb::object high = float32_array(kv::getattr(kv::getattr(msg, a_high), a_values), shape);
    box = kv::call(g_gym.attr(n_Box), {low, high, shape});
  }
  if (!extras) return box;
  nb::object low = kv::getattr(msg, a_low), high = kv::getattr(msg, a_high);
  bool below = has_field(low, a_bounded), above = has_field(high, a_bounded);
  if (below || above) {
    // The box's own dimensions, read once for both sides.
    nb::object shape = kv::steal_or_throw(PySequence_Tuple(kv::getattr(box, a_shape).ptr()));
    Py_ssize_t count = count_of(shape, "SpaceBox.shape");
    if (below) restore_bounded(box, shape, count, low, a_bounded_below, "SpaceBox.low.bounded");
    if (above) restore_bounded(box, shape, count, high, a_bounded_above, "SpaceBox.high.bounded");
  }
  return box;
}

nb::object deserialize_space_discrete(nb::handle discrete) {
  nb::object n = kv::getattr(discrete, a_n);
  nb::object start = kv::getattr(discrete, a_start);
  nb::object cls = g_gym.attr(n_Discrete);
  // The element type, when the message carries one other than int64
  // (gymnasium's default, and its only one before 1.x): a gymnasium whose
  // Discrete takes none builds its int64 space of the same values.
  if (has_extra(discrete, n_SpaceDiscrete, a_dtype)) {
    nb::object dtype = integer_dtype(kv::getattr(discrete, a_dtype), "SpaceDiscrete.dtype", false);
    int is_default = PyObject_RichCompareBool(dtype.ptr(), g_np.attr(a_int64).ptr(), Py_EQ);
    if (is_default < 0) throw nb::python_error();
    if (!is_default && accepts_keyword(cls, a_dtype))
      return kv::call_kw(cls, {n, start, dtype}, kw_start_dtype);
  }
  return kv::call_kw(cls, {n, start}, kw_start);
}

nb::object deserialize_space_tuple(nb::handle msg) {
  kv::RecursionGuard guard(" while reading a Tuple space");
  ReadScope scope(msg);
  nb::object list = kv::steal_or_throw(PyList_New(0));
  nb::object it = kv::iter(kv::getattr(msg, a_spaces));
  while (nb::object element = kv::next(it)) {
    if (PyList_Append(list.ptr(), call_op(OP_UNWRAP, element).ptr()) < 0) throw nb::python_error();
  }
  return kv::call_kw(g_gym.attr(n_Tuple), {list}, kw_spaces);
}

// gym_space.Dict(mapping), or with sort_keys=False for a message that
// carries it and a gymnasium that takes it (1.x: a space that keeps a plain
// mapping's order); a gymnasium without it keeps the order of an ordered
// mapping all the same.
nb::object make_dict(nb::handle msg, nb::handle mapping) {
  nb::object cls = g_gym.attr(n_Dict);
  if (has_extra(msg, n_SpaceDict, a_sort_keys) && !kv::truth(kv::getattr(msg, a_sort_keys)) &&
      accepts_keyword(cls, a_sort_keys))
    return kv::call_kw(cls, {mapping, Py_False}, kw_sort_keys);
  return kv::call(cls, {mapping});
}

nb::object deserialize_space_dict(nb::handle msg) {
  kv::RecursionGuard guard(" while reading a Dict space");
  ReadScope scope(msg);
  nb::object spaces = kv::getattr(msg, a_spaces);
  // With the sender's key order, an ordered mapping keeps it (the Dict space
  // sorts the keys of a plain one).
  nb::object entries;
  if (is_message(msg, n_SpaceDict))
    entries = kv::entries_in_order(spaces, kv::getattr(msg, a_keys));
  if (entries) {
    nb::object mapping = kv::call(OrderedDict, {});
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(entries.ptr(), &pos, &k, &v)) {
      nb::object key = nb::borrow(k), space = nb::borrow(v);
      nb::object value = call_op(OP_UNWRAP, space);
      if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return make_dict(msg, mapping);
  }
  nb::object mapping = kv::steal_or_throw(PyDict_New());
  nb::object items = kv::call(kv::getattr(spaces, a_items), {});
  nb::object it = kv::iter(items);
  while (nb::object p = kv::next(it)) {
    auto [key, space] = kv::unpack_pair(p);
    nb::object value = call_op(OP_UNWRAP, space);
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
  }
  return make_dict(msg, mapping);
}

nb::object deserialize_space_sequence(nb::handle seq) {
  kv::RecursionGuard guard(" while reading a Sequence space");
  ReadScope scope(seq);
  nb::object cls = g_gym.attr(n_Sequence);
  nb::object read = ops.get(OP_SPACE_INFO);
  nb::object info = kv::getattr(seq, a_space);
  nb::object feature =
      ops.is_original(OP_SPACE_INFO, read) ? deserialize_space(info) : kv::call(read, {info});
  nb::object stack = kv::getattr(seq, a_stack);
  return kv::call_kw(cls, {feature, stack}, kw_stack);
}

nb::object deserialize_space_graph(nb::handle graph) {
  kv::RecursionGuard guard(" while reading a Graph space");
  ReadScope scope(graph);
  nb::object cls = g_gym.attr(n_Graph);
  nb::object node_space = call_op(OP_SPACE_INFO, kv::getattr(graph, a_node_space));
  nb::object edge_space = has_field(graph, s_edges)
                              ? call_op(OP_SPACE_INFO, kv::getattr(graph, a_edges))
                              : nb::none();
  return kv::call(cls, {node_space, edge_space});
}

nb::object deserialize_space_multi_binary(nb::handle multi_binary) {
  nb::object cls = g_gym.attr(n_MultiBinary);
  if (has_field(multi_binary, a_n)) return kv::call(cls, {kv::getattr(multi_binary, a_n)});
  nb::object size = dims_of(kv::getattr(multi_binary, a_size), "SpaceMultiBinary.size");
  return kv::call(cls, {size});
}

// numpy.array(list(values)) reshaped to `shape` (left flat when shape is None,
// else `count` values are wanted).
nb::object int_array(nb::handle values, nb::handle shape, Py_ssize_t count, const char *name) {
  nb::object list = kv::steal_or_throw(PySequence_List(values.ptr()));
  if (!shape.is_none() && PyList_GET_SIZE(list.ptr()) != count) {
    PyErr_Format(PyExc_ValueError, "%s: %zd values for the shape %R", name,
                 PyList_GET_SIZE(list.ptr()), shape.ptr());
    throw nb::python_error();
  }
  nb::object arr = kv::call(g_np.attr(n_array), {list});
  if (shape.is_none()) return arr;
  return kv::call(kv::getattr(arr, a_reshape), {shape});
}

nb::object deserialize_space_multi_discrete(nb::handle multi_discrete) {
  nb::object cls = g_gym.attr(n_MultiDiscrete);
  nb::object shape_field = kv::getattr(multi_discrete, a_shape);
  Py_ssize_t dims = PyObject_Length(shape_field.ptr());
  if (dims < 0) throw nb::python_error();
  // A message without a shape carries a flat nvec.
  nb::object shape =
      dims > 0 ? dims_of(shape_field, "SpaceMultiDiscrete.shape") : nb::none();
  Py_ssize_t count = dims > 0 ? count_of(shape, "SpaceMultiDiscrete.shape") : 0;
  nb::object nvec =
      int_array(kv::getattr(multi_discrete, a_nvec), shape, count, "SpaceMultiDiscrete.nvec");
  nb::object start_field = kv::getattr(multi_discrete, a_start);
  Py_ssize_t starts = PyObject_Length(start_field.ptr());
  if (starts < 0) throw nb::python_error();
  nb::object start =
      starts > 0 ? int_array(start_field, shape, count, "SpaceMultiDiscrete.start") : nb::none();
  // The element type, when the message carries it (an integer type; int64,
  // gymnasium's default, otherwise).
  if (is_message(multi_discrete, n_SpaceMultiDiscrete) && has_field(multi_discrete, a_dtype)) {
    nb::object dtype =
        integer_dtype(kv::getattr(multi_discrete, a_dtype), "SpaceMultiDiscrete.dtype", true);
    return kv::call_kw(cls, {nvec, dtype, start}, kw_dtype_start);
  }
  return kv::call_kw(cls, {nvec, start}, kw_start);
}

nb::object deserialize_space_text(nb::handle text) {
  nb::object cls = g_gym.attr(n_Text);
  nb::object length = kv::getattr(text, a_length);
  nb::object min_length = kv::getattr(text, a_min_length);
  nb::object charset = kv::getattr(text, a_charset);
  // The characters in the sender's order: the same characters, each as often.
  if (is_message(text, n_SpaceText) && has_field(text, a_charset_order)) {
    nb::object order = kv::getattr(text, a_charset_order);
    nb::object mine = kv::steal_or_throw(PySequence_List(order.ptr()));
    nb::object theirs = kv::steal_or_throw(PySequence_List(charset.ptr()));
    if (PyList_Sort(mine.ptr()) < 0 || PyList_Sort(theirs.ptr()) < 0) throw nb::python_error();
    int same = PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) {
      PyErr_Format(PyExc_ValueError,
                   "SpaceText.charset_order: %R is not an order of the characters of "
                   "SpaceText.charset %R",
                   order.ptr(), charset.ptr());
      throw nb::python_error();
    }
    charset = order;
  }
  return kv::call_kw(cls, {length, min_length, charset}, kw_min_length_charset);
}

nb::object deserialize_space(nb::handle info) {
  kv::RecursionGuard guard(" while reading a SpaceInfo");
  ReadScope scope(info);
  return call_op(OP_UNWRAP, kv::getattr(info, a_space));
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  ops.bind(m, "Formunpacker");

  g_proto = kv::ModuleGlobal::bind(m, "proto", kv::import("korvantis.proto.korvantis.v1.main_pb2"));
  g_gym = kv::ModuleGlobal::bind(m, "gym_space", kv::import("gymnasium.spaces"));
  g_np = kv::ModuleGlobal::bind(m, "np", kv::import("numpy"));
  for (int i = 0; i < W_COUNT; ++i) wire_class[i] = m.attr("proto").attr(kWireClassNames[i]);
  // The shape of a Box whose message carries none.
  m.attr("DEFAULT_BOX_SHAPE") = nb::make_tuple(1, 1);

  s_default_shape = kv::intern("DEFAULT_BOX_SHAPE");
  n_Space = kv::intern("Space");
  n_SpaceBox = kv::intern("SpaceBox");
  n_SpaceDict = kv::intern("SpaceDict");
  n_SpaceDiscrete = kv::intern("SpaceDiscrete");
  n_SpaceGraph = kv::intern("SpaceGraph");
  n_SpaceMultiBinary = kv::intern("SpaceMultiBinary");
  n_SpaceMultiDiscrete = kv::intern("SpaceMultiDiscrete");
  n_SpaceSequence = kv::intern("SpaceSequence");
  n_SpaceText = kv::intern("SpaceText");
  n_SpaceTuple = kv::intern("SpaceTuple");
  n_Box = kv::intern("Box");
  n_Discrete = kv::intern("Discrete");
  n_Tuple = kv::intern("Tuple");
  n_Dict = kv::intern("Dict");
  n_Sequence = kv::intern("Sequence");
  n_Graph = kv::intern("Graph");
  n_MultiBinary = kv::intern("MultiBinary");
  n_MultiDiscrete = kv::intern("MultiDiscrete");
  n_Text = kv::intern("Text");
  n_float32 = kv::intern("float32");
  n_frombuffer = kv::intern("frombuffer");
  n_array = kv::intern("array");
  a_HasField = kv::intern("HasField");
  a_shape = kv::intern("shape");
  a_low = kv::intern("low");
  a_high = kv::intern("high");
  a_values = kv::intern("values");
  a_reshape = kv::intern("reshape");
  a_n = kv::intern("n");
  a_start = kv::intern("start");
  a_spaces = kv::intern("spaces");
  a_items = kv::intern("items");
  a_space = kv::intern("space");
  a_stack = kv::intern("stack");
  a_node_space = kv::intern("node_space");
  a_edges = kv::intern("edges");
  a_size = kv::intern("size");
  a_nvec = kv::intern("nvec");
  a_length = kv::intern("length");
  a_min_length = kv::intern("min_length");
  a_charset = kv::intern("charset");
  a_dtype = kv::intern("dtype");
  a_raw = kv::intern("raw");
  a_keys = kv::intern("keys");
  a_charset_order = kv::intern("charset_order");
  a_bounded = kv::intern("bounded");
  a_bounded_below = kv::intern("bounded_below");
  a_bounded_above = kv::intern("bounded_above");
  a_itemsize = kv::intern("itemsize");
  a_kind = kv::intern("kind");
  a_sort_keys = kv::intern("sort_keys");
  a_WhichOneof = kv::intern("WhichOneof");
  a_parameters = kv::intern("parameters");
  a_int64 = kv::intern("int64");
  n_bool = kv::intern("bool_");
  n_dtype = kv::intern("dtype");
  OrderedDict = kv::import_attr("collections", "OrderedDict");
  inspect_signature = kv::import_attr("inspect", "signature");
  {
    nb::object parameter = kv::import_attr("inspect", "Parameter");
    param_positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    param_keyword_only = parameter.attr("KEYWORD_ONLY");
  }
  s_edges = kv::intern("edges");
  const char *members[9] = {"box",           "dict",     "discrete", "graph", "multi_binary",
                            "multi_discrete", "sequence", "text",     "tuple"};
  for (int i = 0; i < 9; ++i) m_members[i] = kv::intern(members[i]);
  kw_start = kv::names({"start"});
  kw_spaces = kv::names({"spaces"});
  kw_stack = kv::names({"stack"});
  kw_dtype = kv::names({"dtype"});
  kw_dtype_start = kv::names({"dtype", "start"});
  kw_start_dtype = kv::names({"start", "dtype"});
  kw_sort_keys = kv::names({"sort_keys"});
  kw_min_length_charset = kv::names({"min_length", "charset"});

  nb::dict ns;
  ns["unwrap_space"] = ops.make(m, OP_UNWRAP, "unwrap_space", "space", unwrap_space);
  ns["deserialize"] = ops.make(m, OP_DESERIALIZE, "deserialize", "data", deserialize);
  ns["deserialize_space_box"] =
      ops.make(m, OP_BOX, "deserialize_space_box", "msg", deserialize_space_box,
               {{"msg", "proto.SpaceBox"}, {"return", "gym_space.Box"}});
  ns["deserialize_space_discrete"] = ops.make(m, OP_DISCRETE, "deserialize_space_discrete",
                                              "discrete", deserialize_space_discrete);
  ns["deserialize_space_tuple"] =
      ops.make(m, OP_TUPLE, "deserialize_space_tuple", "msg", deserialize_space_tuple,
               {{"msg", "proto.SpaceTuple"}, {"return", "gym_space.Tuple"}});
  ns["deserialize_space_dict"] =
      ops.make(m, OP_DICT, "deserialize_space_dict", "msg", deserialize_space_dict);
  ns["deserialize_space_sequence"] =
      ops.make(m, OP_SEQUENCE, "deserialize_space_sequence", "seq", deserialize_space_sequence);
  ns["deserialize_space_graph"] =
      ops.make(m, OP_GRAPH, "deserialize_space_graph", "graph", deserialize_space_graph);
  ns["deserialize_space_multi_binary"] =
      ops.make(m, OP_MULTI_BINARY, "deserialize_space_multi_binary", "multi_binary",
               deserialize_space_multi_binary);
  ns["deserialize_space_multi_discrete"] =
      ops.make(m, OP_MULTI_DISCRETE, "deserialize_space_multi_discrete", "multi_discrete",
               deserialize_space_multi_discrete);
  ns["deserialize_space_text"] =
      ops.make(m, OP_TEXT, "deserialize_space_text", "text", deserialize_space_text);
  ns["deserialize_space"] =
      ops.make(m, OP_SPACE_INFO, "deserialize_space", "info", deserialize_space);
  kv::make_plain_class(m, "Formunpacker", ns);
  kv::document(
      m, "Formunpacker",
      "Reads `Space`-family messages of the version-1 API back into gymnasium spaces. Stateless;\n"
      "every operation is static and reaches the others through the class, looked up at call\n"
      "time. A failure anywhere in a nested space fails the whole (no partial space), and\n"
      "nesting deeper than the thread's stack allows raises RecursionError.",
      {{"unwrap_space",
        "Return the gymnasium space of the member set in the `Space` message `space` (tested in\n"
        "the order box, dict, discrete, graph, multi_binary, multi_discrete, sequence, text,\n"
        "tuple). Raises ValueError \"Unsupported space type: ...\" when none of them is set (also\n"
        "for a `Space` that holds a constant)."},
       {"deserialize",
        "Return the gymnasium space of the message `data`: a `Space`, or a bare kind message of\n"
        "one of the nine space kinds. Raises ValueError \"[Deserializer] Unsupported type: ...\"\n"
        "for any other message or value; the kind readers' errors (ValueError for values that do\n"
        "not fit their shape, gymnasium's own refusals) reach the caller. Before anything is\n"
        "built, a message that would make gymnasium build more than 2**24 array elements or\n"
        "4096 spaces beyond what it carries (the batched forms of a stacked Sequence's feature\n"
        "space and of a Graph's spaces) is refused with ValueError naming the field."},
       {"deserialize_space_box",
        "Return the `SpaceBox` message `msg` as a gymnasium `Box`: of its element type, exact\n"
        "bounds and shape when the message carries them, else of float32 bounds in its shape\n"
        "((1, 1) when it has none); with its boundedness when carried. Raises ValueError for\n"
        "bounds that do not fit the shape and for a negative dimension."},
       {"deserialize_space_discrete",
        "Return the `SpaceDiscrete` message `discrete` as a gymnasium `Discrete` of `n` values\n"
        "from `start`, of the element type the message carries (int64 without one, and on a\n"
        "gymnasium whose `Discrete` takes none). Raises ValueError for an element type that is\n"
        "not an integer type; gymnasium's refusal of an `n` below 1 reaches the caller."},
       {"deserialize_space_tuple",
        "Return the `SpaceTuple` message `msg` as a gymnasium `Tuple` of its spaces, in order."},
       {"deserialize_space_dict",
        "Return the `SpaceDict` message `msg` as a gymnasium `Dict` of its spaces under their\n"
        "keys, in the sender's key order when the message carries it, and with\n"
        "`sort_keys=False` when the message says so and the installed `Dict` takes it."},
       {"deserialize_space_sequence",
        "Return the `SpaceSequence` message `seq` as a gymnasium `Sequence` of the feature space\n"
        "that its `SpaceInfo` describes, stacked as sent. Raises ValueError naming the field\n"
        "when stacking would build more than the reader's limit (see `deserialize`)."},
       {"deserialize_space_graph",
        "Return the `SpaceGraph` message `graph` as a gymnasium `Graph` of its node space and its\n"
        "edge space (None when the message carries none). Raises ValueError naming the field\n"
        "when their batched forms would pass the reader's limit (see `deserialize`)."},
       {"deserialize_space_multi_binary",
        "Return the `SpaceMultiBinary` message `multi_binary` as a gymnasium `MultiBinary` of its\n"
        "`n` when it carries one, else of its shape."},
       {"deserialize_space_multi_discrete",
        "Return the `SpaceMultiDiscrete` message `multi_discrete` as a gymnasium `MultiDiscrete`\n"
        "of its `nvec` (in its shape), with its `start` and element type when carried. Raises\n"
        "ValueError for values that do not fit the shape and for an element type that is not\n"
        "an integer type."},
       {"deserialize_space_text",
        "Return the `SpaceText` message `text` as a gymnasium `Text` of its maximum and minimum\n"
        "length and its characters, in the sender's order when carried. Raises ValueError when\n"
        "that order is not an order of the characters."},
       {"deserialize_space",
        "Return the gymnasium space that the `SpaceInfo` message `info` describes (its `space`,\n"
        "through `unwrap_space`)."}});
}
