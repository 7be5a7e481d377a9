// korvantis.utils.formpacker: the writer of the space side of the wire.
//
// `Formpacker` turns gymnasium spaces, plain constants and scenario objects
// into messages of the version-1 API and wraps a bare kind message into a
// `Space`. It is a plain class of static operations that reach one another
// through the class bound to the module global `Formpacker`, looked up at
// call time, so that a replaced operation is honoured everywhere. When the
// looked-up operation is still the one made here, the C++ body is called
// directly.
//
// Module globals (`proto`, `gym_space`, `np`, `Valuepacker`) are read from
// the module at call time as well; while they are the modules imported at
// init, their attributes are read straight from those modules' dictionaries.
#include "classops.h"
#include "dtypetext.h"
#include "keyorder.h"

namespace {

// ------------------------------------------------------------------ lookups

kv::Globals global;  // this module's globals, read at call time

kv::ModuleGlobal g_proto, g_gym, g_np;
kv::Ref s_Valuepacker;

// Interned names.
kv::Ref n_Box, n_Discrete, n_MultiBinary, n_MultiDiscrete, n_Text, n_Dict, n_Tuple, n_Sequence,
    n_Graph, n_Space;
kv::Ref n_int32, n_int64, n_float64, n_float32, n_ascontiguousarray, n_asarray, n_ndarray,
    n_bool;
kv::Ref n_SpaceBox, n_SpaceDict, n_SpaceDiscrete, n_SpaceGraph, n_SpaceMultiBinary,
    n_SpaceMultiDiscrete, n_SpaceSequence, n_SpaceText, n_SpaceTuple, n_SpaceConstant,
    n_SpaceInfo, n_GraphNode, n_Scenario;
kv::Ref a_np_random, a_seed, a_low, a_high, a_shape, a_values, a_extend, a_n, a_start, a_spaces,
    a_items, a_CopyFrom, a_nvec, a_max_length, a_min_length, a_characters,
    a_feature_space, a_stack, a_FromString, a_SerializeToString, a_nodes, a_node_space,
    a_edge_space, a_edges, a_kwargs, a_space, a_text, a_state, a_serialize, a_ravel, a_tolist,
    a_add, a_size, a_vocab_path, a_vocab_size, a_length, a_charset, a_SetInParent, a_constant,
    a_dtype, a_hasobject, a_raw, a_tobytes, a_keys, a_character_list, a_charset_order,
    a_bounded, a_bounded_below, a_bounded_above, a_sort_keys;
kv::Ref k_name, k_input_spaces, k_output_spaces, k_kwargs;  // node mapping keys
kv::Ref kw_dtype;
kv::Ref member_name[10];  // the ten members of Space, in wrap order
kv::Ref s_empty, s_Scenario_text, s_int64;
kv::Ref default_shape;  // [1, 1]

// ------------------------------------------------------------------ operations

enum OpId {
  OP_WRAP,
  OP_SERIALIZE,
  OP_GENERIC,
  OP_BOX,
  OP_DISCRETE,
  OP_TUPLE,
  OP_DICT,
  OP_SCENARIO,
  OP_MULTI_BINARY,
  OP_MULTI_DISCRETE,
  OP_TEXT,
  OP_SEQUENCE,
  OP_GRAPH,
  OP_CONSTANT,
  OP_ACTION_SPACE,
  OP_COUNT
};
kv::ClassOps<OP_COUNT> ops;  // Formpacker.<op>, looked up at each call

nb::object wrap_in_space(nb::handle space);
nb::object serialize(nb::handle data);
nb::object serialize_space_generic(nb::handle msg, nb::handle shape);
nb::object serialize_space_box(nb::handle box);
nb::object serialize_space_discrete(nb::handle discrete);
nb::object serialize_space_tuple(nb::handle tuple);
nb::object serialize_space_dict(nb::handle dict);
nb::object serialize_scenario_dict(nb::handle dict);
nb::object serialize_space_multi_binary(nb::handle mb);
nb::object serialize_space_multi_discrete(nb::handle md);
nb::object serialize_space_text(nb::handle text);
nb::object serialize_space_sequence(nb::handle seq);
nb::object serialize_space_graph(nb::handle graph);
nb::object serialize_space_constant(nb::handle constant);
nb::object serialize_action_space(nb::handle space);

// Formpacker.<op>(arg), with the class operation looked up now.
nb::object call_op(OpId id, nb::handle arg) { return ops.call(id, arg); }

nb::object call_generic(nb::handle msg, nb::handle space) {
  nb::object f = ops.get(OP_GENERIC);
  if (ops.is_original(OP_GENERIC, f)) return serialize_space_generic(msg, space);
  return kv::call(f, {msg, space});
}

// ------------------------------------------------------------------ helpers

// The flat float32 values of `bounds` (row-major) as a list of Python floats.
nb::object float32_list(nb::handle bounds) {
  nb::object arr = kv::call_kw(g_np.attr(n_ascontiguousarray),
                               {bounds, g_np.attr(n_float32)}, kw_dtype);
  Py_buffer view;
  if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
    throw nb::python_error();
  bool is_f32 = view.itemsize == 4 && view.format &&
                (std::strcmp(view.format, "f") == 0 || std::strcmp(view.format, "=f") == 0 ||
                 std::strcmp(view.format, "<f") == 0);
  if (!is_f32) {
    PyBuffer_Release(&view);
    // Not a plain float32 buffer (should not happen): let numpy do it.
    nb::object flat = kv::call(kv::getattr(arr, a_ravel), {});
    return kv::call(kv::getattr(flat, a_tolist), {});
  }
  Py_ssize_t n = view.len / 4;
  PyObject *list = PyList_New(n);
  if (!list) {
    PyBuffer_Release(&view);
    throw nb::python_error();
  }
  const float *p = static_cast<const float *>(view.buf);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *f = PyFloat_FromDouble((double)p[i]);
    if (!f) {
      Py_DECREF(list);
      PyBuffer_Release(&view);
      throw nb::python_error();
    }
    PyList_SET_ITEM(list, i, f);
  }
  PyBuffer_Release(&view);
  return nb::steal(list);
}

// numpy.asarray(x).ravel().tolist() and the shape of the array.
nb::object flat_list(nb::handle x, nb::object *shape_out) {
  nb::object arr = kv::call(g_np.attr(n_asarray), {x});
  if (shape_out) *shape_out = kv::getattr(arr, a_shape);
  nb::object flat = kv::call(kv::getattr(arr, a_ravel), {});
  return kv::call(kv::getattr(flat, a_tolist), {});
}

void extend(nb::handle repeated, nb::handle values) {
  kv::call(kv::getattr(repeated, a_extend), {values});
}

// target.CopyFrom(source). Messages are copied with CopyFrom throughout: the
// message layer's merge (behind append, extend and keyword construction)
// fails on a message nested deeper than its parse limit, CopyFrom does not.
void copy_from(nb::handle target, nb::handle source) {
  kv::call(kv::getattr(target, a_CopyFrom), {source});
}

bool contains(nb::handle text, const kv::Ref &needle) {
  int r = PyUnicode_Contains(text.ptr(), needle.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object new_message(const kv::Ref &cls) { return kv::call(g_proto.attr(cls), {}); }

void set_in_parent(nb::handle msg) { kv::call(kv::getattr(msg, a_SetInParent), {}); }

// o.<name>, or an empty object when `o` has no such attribute: what the
// extra fields of the wire are made from, which objects that only look like
// spaces may lack.
nb::object optional_attr(nb::handle o, const kv::Ref &name) {
  PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}

// Whether `Formpacker.<op>` is still the operation made here.
bool is_original(OpId id) { return ops.is_original(id); }

// ------------------------------------------------------------------ routing

constexpr OpId OP_NONE = OP_COUNT;

// The writer that `serialize` hands `data` to, or OP_NONE.
OpId route(nb::handle data) {
  struct Route {
    const kv::Ref *cls;
    OpId op;
  };
  static const Route routes[9] = {{&n_Box, OP_BOX},
                                  {&n_Discrete, OP_DISCRETE},
                                  {&n_MultiBinary, OP_MULTI_BINARY},
                                  {&n_MultiDiscrete, OP_MULTI_DISCRETE},
                                  {&n_Text, OP_TEXT},
                                  {&n_Dict, OP_DICT},
                                  {&n_Tuple, OP_TUPLE},
                                  {&n_Sequence, OP_SEQUENCE},
                                  {&n_Graph, OP_GRAPH}};
  for (const Route &r : routes) {
    if (kv::isinstance(data, g_gym.attr(*r.cls))) return r.op;
  }
  // Constants: int (bool included), str, float, then numpy's 32/64-bit kinds.
  if (kv::isinstance(data, (PyObject *)&PyLong_Type) ||
      kv::isinstance(data, (PyObject *)&PyUnicode_Type) ||
      kv::isinstance(data, (PyObject *)&PyFloat_Type) ||
      kv::isinstance(data, g_np.attr(n_int32)) || kv::isinstance(data, g_np.attr(n_int64)) ||
      kv::isinstance(data, g_np.attr(n_float64)))
    return OP_CONSTANT;
  if (contains(kv::type_text(data), s_Scenario_text)) return OP_SCENARIO;
  return OP_NONE;
}

// ------------------------------------------------------------------ the writers
//
// Each kind is written by a fill_* function into a message of its kind that
// the caller gives: a new message for the public operations, or, inside a
// Tuple, Dict, Sequence, Graph or Scenario, the very member of the parent
// where the copy would land. Writing in place gives the same message as
// serializing the child, wrapping it and copying it in (what the writers are
// defined to do), as long as `serialize`, `wrap_in_space` and the child's
// writer are the class's own; otherwise the class operations are called.

void fill_box(nb::handle msg, nb::handle box);
void fill_discrete(nb::handle msg, nb::handle discrete);
void fill_tuple(nb::handle msg, nb::handle tuple);
void fill_dict(nb::handle msg, nb::handle dict);
void fill_multi_binary(nb::handle msg, nb::handle mb);
void fill_multi_discrete(nb::handle msg, nb::handle md);
void fill_text(nb::handle msg, nb::handle text);
void fill_sequence(nb::handle msg, nb::handle seq);
void fill_graph(nb::handle msg, nb::handle graph);
void fill_constant(nb::handle msg, nb::handle constant);

// The member of Space that each writer's kind goes into, and its filler.
struct Kind {
  int member;  // index into member_name
  void (*fill)(nb::handle, nb::handle);
};
bool kind_of(OpId id, Kind *out) {
  switch (id) {
    case OP_BOX: *out = {0, fill_box}; return true;
    case OP_DICT: *out = {1, fill_dict}; return true;
    case OP_DISCRETE: *out = {2, fill_discrete}; return true;
    case OP_GRAPH: *out = {3, fill_graph}; return true;
    case OP_MULTI_BINARY: *out = {4, fill_multi_binary}; return true;
    case OP_MULTI_DISCRETE: *out = {5, fill_multi_discrete}; return true;
    case OP_SEQUENCE: *out = {6, fill_sequence}; return true;
    case OP_TEXT: *out = {7, fill_text}; return true;
    case OP_TUPLE: *out = {8, fill_tuple}; return true;
    case OP_CONSTANT: *out = {9, fill_constant}; return true;
    default: return false;
  }
}

// slot.CopyFrom(Formpacker.wrap_in_space(Formpacker.serialize(child))) for a
// `slot` Space inside a parent message; with `space_as_is`, a result that is
// already a Space is copied without being handed to wrap_in_space.
void fill_space(nb::handle slot, nb::handle child, bool space_as_is = false) {
  if (is_original(OP_SERIALIZE) && is_original(OP_WRAP)) {
    kv::RecursionGuard guard(" while serializing a space", kv::kEncodeReserve);
    OpId id = route(child);
    Kind kind;
    if (kind_of(id, &kind) && is_original(id)) {
      kind.fill(kv::getattr(slot, member_name[kind.member]), child);
      return;
    }
    nb::object result = id == OP_NONE ? nb::none() : call_op(id, child);
    copy_from(slot, wrap_in_space(result));
    return;
  }
  nb::object result = call_op(OP_SERIALIZE, child);
  if (space_as_is && kv::isinstance(result, g_proto.attr(n_Space))) {
    copy_from(slot, result);
    return;
  }
  copy_from(slot, call_op(OP_WRAP, result));
}

// The SpaceInfo that SpaceInfo.FromString parses from
// Formpacker.serialize_action_space(space), written into `info`. While that
// operation is the one made here the SpaceInfo is written directly: the same
// message without the trip through bytes, whose parse would refuse a space
// nested deeper than protobuf's parse limit although it can be built.
void fill_info(nb::handle info, nb::handle space) {
  nb::object f = ops.get(OP_ACTION_SPACE);
  if (ops.is_original(OP_ACTION_SPACE, f)) {
    kv::RecursionGuard guard(" while serializing a SpaceInfo", kv::kEncodeReserve);
    set_in_parent(info);
    fill_space(kv::getattr(info, a_space), space);
    return;
  }
  nb::object bytes = kv::call(f, {space});
  copy_from(info, kv::call(kv::getattr(g_proto.attr(n_SpaceInfo), a_FromString), {bytes}));
}

kv::DtypeTextCache g_dtype_texts;

// The bytes of `bounds` as an array of `dtype`, in row-major order.
nb::object bound_bytes(nb::handle bounds, nb::handle dtype) {
  nb::object arr = kv::call_kw(g_np.attr(n_asarray), {bounds, dtype}, kw_dtype);
  return kv::call(kv::getattr(arr, a_tobytes), {});
}

// The bytes of the boundedness array `flags` of a box of the shape `shape`,
// one per element (0 or 1) in row-major order; ValueError, naming `name`,
// for anything but a bool array of that shape (a numpy bool for a
// zero-dimensional box, as gymnasium makes it).
nb::object bounded_bytes(nb::handle flags, nb::handle shape, const char *name) {
  bool ok =
      kv::isinstance(flags, g_np.attr(n_ndarray)) || kv::isinstance(flags, g_np.attr(n_bool));
  if (ok) {
    nb::object dtype = kv::getattr(flags, a_dtype);
    nb::object flags_shape = kv::getattr(flags, a_shape);
    int is_bool = PyObject_RichCompareBool(dtype.ptr(), g_np.attr(n_bool).ptr(), Py_EQ);
    int same_shape = PyObject_RichCompareBool(flags_shape.ptr(), shape.ptr(), Py_EQ);
    if (is_bool < 0 || same_shape < 0) throw nb::python_error();
    ok = is_bool && same_shape;
  }
  if (!ok) {
    nb::object shown = kv::steal_or_throw(PyObject_Repr(flags.ptr()));
    PyErr_Format(PyExc_ValueError,
                 "[Serializer] Box.%s must be a bool array of the box's shape %R, not %U", name,
                 shape.ptr(), shown.ptr());
    throw nb::python_error();
  }
  return bound_bytes(flags, g_np.attr(n_bool));
}

void fill_box(nb::handle msg, nb::handle box) {
  set_in_parent(msg);
  call_generic(msg, box);
  nb::object low = kv::getattr(box, a_low);
  nb::object high = kv::getattr(box, a_high);
  nb::object low_msg = kv::getattr(msg, a_low);
  nb::object high_msg = kv::getattr(msg, a_high);
  extend(kv::getattr(low_msg, a_values), float32_list(low));
  extend(kv::getattr(high_msg, a_values), float32_list(high));
  nb::object shape = kv::getattr(box, a_shape);
  extend(kv::getattr(msg, a_shape), shape.is_none() ? default_shape.obj() : shape);
  // The element type, the exact bounds and which elements are bounded, for
  // readers that know them; the shape is then exact too. An element type
  // whose text a reader cannot read back is refused.
  nb::object dtype = optional_attr(box, a_dtype);
  if (shape.is_none() || !dtype || !optional_attr(dtype, a_hasobject)) return;
  nb::object text = g_dtype_texts.text(dtype, "a Box space");
  kv::setattr(low_msg, a_raw, bound_bytes(low, dtype));
  kv::setattr(high_msg, a_raw, bound_bytes(high, dtype));
  kv::setattr(msg, a_dtype, text);
  nb::object below = optional_attr(box, a_bounded_below);
  nb::object above = optional_attr(box, a_bounded_above);
  if (below) kv::setattr(low_msg, a_bounded, bounded_bytes(below, shape, "bounded_below"));
  if (above) kv::setattr(high_msg, a_bounded, bounded_bytes(above, shape, "bounded_above"));
}

void fill_discrete(nb::handle msg, nb::handle discrete) {
  set_in_parent(msg);
  call_generic(msg, discrete);
  kv::setattr(msg, a_n, kv::getattr(discrete, a_n));
  kv::setattr(msg, a_start, kv::getattr(discrete, a_start));
  // The element type (gymnasium 1.x), for readers that know it, unless it is
  // int64: gymnasium's default, which a message without it stands for.
  nb::object dtype = optional_attr(discrete, a_dtype);
  if (!dtype || !optional_attr(dtype, a_hasobject)) return;
  nb::object text = g_dtype_texts.text(dtype, "a Discrete space");
  int is_default = PyObject_RichCompareBool(text.ptr(), s_int64.ptr(), Py_EQ);
  if (is_default < 0) throw nb::python_error();
  if (!is_default) kv::setattr(msg, a_dtype, text);
}

void fill_tuple(nb::handle msg, nb::handle tuple) {
  kv::RecursionGuard guard(" while serializing a Tuple space", kv::kEncodeReserve);
  set_in_parent(msg);
  call_generic(msg, tuple);
  nb::object add = kv::getattr(kv::getattr(msg, a_spaces), a_add);
  nb::object it = kv::iter(kv::getattr(tuple, a_spaces));
  while (nb::object child = kv::next(it)) fill_space(kv::call(add, {}), child);
}

// for key, value in mapping.items(): fn(key, value)
template <typename F>
void for_items(nb::handle mapping, F &&fn) {
  nb::object items = kv::call(kv::getattr(mapping, a_items), {});
  nb::object it = kv::iter(items);
  while (nb::object p = kv::next(it)) {
    auto [key, value] = kv::unpack_pair(p);
    fn(key, value);
  }
}

void fill_dict(nb::handle msg, nb::handle dict) {
  kv::RecursionGuard guard(" while serializing a Dict space", kv::kEncodeReserve);
  set_in_parent(msg);
  nb::object target = kv::getattr(msg, a_spaces);
  // The map keeps no order: the keys go beside it in the space's order.
  nb::object keys = kv::steal_or_throw(PyList_New(0));
  for_items(kv::getattr(dict, a_spaces), [&](nb::handle key, nb::handle child) {
    kv::refuse_non_text_key(key, "Unsupported Dict space key type: ");
    fill_space(kv::getitem(target, key), child);
    if (PyList_Append(keys.ptr(), key.ptr()) < 0) throw nb::python_error();
  });
  extend(kv::getattr(msg, a_keys), keys);
  // A space that keeps a plain mapping's order (gymnasium 1.x's sort_keys
  // false) says so; a message without the field stands for the default.
  nb::object sort_keys = optional_attr(dict, a_sort_keys);
  if (sort_keys && !kv::truth(sort_keys)) kv::setattr(msg, a_sort_keys, Py_False);
}

void fill_multi_binary(nb::handle msg, nb::handle mb) {
  nb::object shape = kv::getattr(mb, a_shape);
  nb::object n = kv::getattr(mb, a_n);
  set_in_parent(msg);
  extend(kv::getattr(msg, a_size), shape);
  // gymnasium keeps `n` an integer only for a space built from one integer.
  if (PyLong_Check(n.ptr()) && !PyBool_Check(n.ptr())) kv::setattr(msg, a_n, n);
}

void fill_multi_discrete(nb::handle msg, nb::handle md) {
  nb::object shape;
  nb::object nvec = flat_list(kv::getattr(md, a_nvec), &shape);
  nb::object start = flat_list(kv::getattr(md, a_start), nullptr);
  set_in_parent(msg);
  extend(kv::getattr(msg, a_nvec), nvec);
  extend(kv::getattr(msg, a_shape), shape);
  extend(kv::getattr(msg, a_start), start);
  nb::object dtype = optional_attr(md, a_dtype);
  if (dtype && optional_attr(dtype, a_hasobject))
    kv::setattr(msg, a_dtype, g_dtype_texts.text(dtype, "a MultiDiscrete space"));
}

void fill_text(nb::handle msg, nb::handle text) {
  nb::object max_length = kv::getattr(text, a_max_length);
  nb::object min_length = kv::getattr(text, a_min_length);
  nb::object chars = kv::steal_or_throw(PyObject_Str(kv::getattr(text, a_characters).ptr()));
  Py_ssize_t count = PyUnicode_GetLength(chars.ptr());
  if (count < 0) throw nb::python_error();
  // `characters` is sorted; the order in which the space draws them is not.
  // Both are carried as text, one character each: gymnasium 0.29 and 1.1
  // take a charset of longer (or empty) strings, which the text would split.
  nb::object list = optional_attr(text, a_character_list);
  nb::object order;
  if (list) {
    nb::object elements = kv::steal_or_throw(PySequence_Tuple(list.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elements.ptr()); ++i) {
      PyObject *e = PyTuple_GET_ITEM(elements.ptr(), i);
      if (!PyUnicode_Check(e) || PyUnicode_GetLength(e) != 1) {
        PyErr_Format(PyExc_ValueError,
                     "[Serializer] Cannot serialize a Text space whose charset holds %R: the "
                     "wire carries a charset of single characters",
                     e);
        throw nb::python_error();
      }
    }
    order = kv::steal_or_throw(PyUnicode_Join(s_empty.ptr(), elements.ptr()));
  }
  set_in_parent(msg);
  kv::setattr(msg, a_vocab_path, s_empty);  // gymnasium has no vocabulary file
  kv::setattr(msg, a_vocab_size, nb::int_(count));
  kv::setattr(msg, a_length, max_length);
  kv::setattr(msg, a_min_length, min_length);
  kv::setattr(msg, a_charset, chars);
  if (order) kv::setattr(msg, a_charset_order, order);
}

void fill_sequence(nb::handle msg, nb::handle seq) {
  kv::RecursionGuard guard(" while serializing a Sequence space", kv::kEncodeReserve);
  set_in_parent(msg);
  fill_info(kv::getattr(msg, a_space), kv::getattr(seq, a_feature_space));
  kv::setattr(msg, a_max_length, nb::int_(0));
  kv::setattr(msg, a_stack, kv::getattr(seq, a_stack));
}

// One GraphNode from a node mapping.
void fill_node(nb::handle gn, nb::handle node) {
  kv::setattr(gn, k_name, kv::getitem(node, k_name));
  extend(kv::getattr(gn, k_input_spaces), kv::getitem(node, k_input_spaces));
  extend(kv::getattr(gn, k_output_spaces), kv::getitem(node, k_output_spaces));
  nb::object target = kv::getattr(gn, k_kwargs);
  for_items(kv::getitem(node, k_kwargs), [&](nb::handle key, nb::handle value) {
    kv::refuse_non_text_key(key, "Unsupported graph node keyword type: ");
    nb::object entry = kv::getitem(target, key);
    if (kv::isinstance(value, g_gym.attr(n_Space))) {
      fill_info(kv::getattr(entry, a_space), value);
    } else {
      kv::setattr(entry, a_text, kv::steal_or_throw(PyObject_Str(value.ptr())));
    }
  });
}

void fill_graph(nb::handle msg, nb::handle graph) {
  kv::RecursionGuard guard(" while serializing a Graph space", kv::kEncodeReserve);
  set_in_parent(msg);
  // A graph described by node mappings, or gymnasium's Graph with its node
  // and edge spaces (or an object that has both).
  int has_node_space = PyObject_HasAttr(graph.ptr(), a_node_space.ptr());
  if (!has_node_space || PyObject_HasAttr(graph.ptr(), a_nodes.ptr())) {
    nb::object add = kv::getattr(kv::getattr(msg, a_nodes), a_add);
    nb::object it = kv::iter(kv::getattr(graph, a_nodes));
    while (nb::object node = kv::next(it)) fill_node(kv::call(add, {}), node);
  }
  if (has_node_space) {
    fill_info(kv::getattr(msg, a_node_space), kv::getattr(graph, a_node_space));
    nb::object edge_space = kv::getattr(graph, a_edge_space);
    if (!edge_space.is_none()) fill_info(kv::getattr(msg, a_edges), edge_space);
  }
}

void fill_constant(nb::handle msg, nb::handle constant) {
  nb::object vp = global(s_Valuepacker);
  nb::object value = kv::call(kv::getattr(vp, a_serialize), {constant});
  set_in_parent(msg);
  copy_from(kv::getattr(msg, a_constant), value);
}

// ------------------------------------------------------------------ operations

// Kind message classes in the order wrap_in_space tests them; the i-th goes
// into member_name[i].
const kv::Ref *wrap_order[10] = {&n_SpaceBox,         &n_SpaceDict,          &n_SpaceDiscrete,
                                 &n_SpaceGraph,       &n_SpaceMultiBinary,   &n_SpaceMultiDiscrete,
                                 &n_SpaceSequence,    &n_SpaceText,          &n_SpaceTuple,
                                 &n_SpaceConstant};

nb::object wrap_in_space(nb::handle space) {
  for (int i = 0; i < 10; ++i) {
    if (kv::isinstance(space, g_proto.attr(*wrap_order[i]))) {
      nb::object result = new_message(n_Space);
      copy_from(kv::getattr(result, member_name[i]), space);
      return result;
    }
  }
  if (kv::isinstance(space, g_proto.attr(n_Space))) return nb::borrow(space);
  kv::raise_with_type(PyExc_ValueError, "Unsupported action space type: ", space);
}

nb::object serialize(nb::handle data) {
  kv::RecursionGuard guard(" while serializing a space", kv::kEncodeReserve);
  OpId id = route(data);
  if (id == OP_NONE) return nb::none();
  return call_op(id, data);
}

nb::object serialize_space_generic(nb::handle msg, nb::handle shape) {
  nb::object rng = kv::getattr(shape, a_np_random);
  if (rng.is_none()) return nb::borrow(msg);
  // The seed is not drawn from the space's generator: a draw in [0, 1) always
  // converts to 0, and drawing would change what the space samples later.
  kv::setattr(msg, a_seed, nb::int_(0));
  return nb::borrow(msg);
}

// A new bare kind message written by `fill`.
nb::object bare(const kv::Ref &cls, void (*fill)(nb::handle, nb::handle), nb::handle space) {
  nb::object msg = new_message(cls);
  fill(msg, space);
  return msg;
}

// A new Space whose member `member` is written by `fill`.
nb::object wrapped(int member, void (*fill)(nb::handle, nb::handle), nb::handle space) {
  nb::object result = new_message(n_Space);
  fill(kv::getattr(result, member_name[member]), space);
  return result;
}

nb::object serialize_space_box(nb::handle box) { return bare(n_SpaceBox, fill_box, box); }

nb::object serialize_space_discrete(nb::handle discrete) {
  return bare(n_SpaceDiscrete, fill_discrete, discrete);
}

nb::object serialize_space_tuple(nb::handle tuple) { return bare(n_SpaceTuple, fill_tuple, tuple); }

nb::object serialize_space_dict(nb::handle dict) { return bare(n_SpaceDict, fill_dict, dict); }

nb::object serialize_scenario_dict(nb::handle dict) {
  kv::RecursionGuard guard(" while serializing a Scenario", kv::kEncodeReserve);
  nb::object msg = new_message(n_Scenario);
  nb::object target = kv::getattr(msg, a_spaces);
  for_items(kv::getattr(dict, a_state), [&](nb::handle key, nb::handle entry) {
    nb::object space = kv::getattr(entry, a_space);
    kv::refuse_non_text_key(key, "Unsupported scenario key type: ");
    fill_space(kv::getitem(target, key), space, true);
  });
  return msg;
}

nb::object serialize_space_multi_binary(nb::handle mb) {
  return wrapped(4, fill_multi_binary, mb);
}

nb::object serialize_space_multi_discrete(nb::handle md) {
  return wrapped(5, fill_multi_discrete, md);
}

nb::object serialize_space_text(nb::handle text) { return wrapped(7, fill_text, text); }

nb::object serialize_space_sequence(nb::handle seq) { return wrapped(6, fill_sequence, seq); }

nb::object serialize_space_graph(nb::handle graph) { return wrapped(3, fill_graph, graph); }

nb::object serialize_space_constant(nb::handle constant) {
  return wrapped(9, fill_constant, constant);
}

nb::object serialize_action_space(nb::handle space) {
  kv::RecursionGuard guard(" while serializing a SpaceInfo", kv::kEncodeReserve);
  nb::object info = new_message(n_SpaceInfo);
  fill_space(kv::getattr(info, a_space), space);
  return kv::call(kv::getattr(info, a_SerializeToString), {});
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  ops.bind(m, "Formpacker");

  g_proto = kv::ModuleGlobal::bind(m, "proto", kv::import("korvantis.proto.korvantis.v1.main_pb2"));
  g_gym = kv::ModuleGlobal::bind(m, "gym_space", kv::import("gymnasium.spaces"));
  g_np = kv::ModuleGlobal::bind(m, "np", kv::import("numpy"));
  m.attr("Valuepacker") = kv::import_sibling(m, "valuepacker", "Valuepacker");

  s_Valuepacker = kv::intern("Valuepacker");

  n_Box = kv::intern("Box");
  n_Discrete = kv::intern("Discrete");
  n_MultiBinary = kv::intern("MultiBinary");
  n_MultiDiscrete = kv::intern("MultiDiscrete");
  n_Text = kv::intern("Text");
  n_Dict = kv::intern("Dict");
  n_Tuple = kv::intern("Tuple");
  n_Sequence = kv::intern("Sequence");
  n_Graph = kv::intern("Graph");
  n_Space = kv::intern("Space");
  n_int32 = kv::intern("int32");
  n_int64 = kv::intern("int64");
  n_float64 = kv::intern("float64");
  n_float32 = kv::intern("float32");
  n_ascontiguousarray = kv::intern("ascontiguousarray");
  n_asarray = kv::intern("asarray");
  n_SpaceBox = kv::intern("SpaceBox");
  n_SpaceDict = kv::intern("SpaceDict");
  n_SpaceDiscrete = kv::intern("SpaceDiscrete");
  n_SpaceGraph = kv::intern("SpaceGraph");
  n_SpaceMultiBinary = kv::intern("SpaceMultiBinary");
  n_SpaceMultiDiscrete = kv::intern("SpaceMultiDiscrete");
  n_SpaceSequence = kv::intern("SpaceSequence");
  n_SpaceText = kv::intern("SpaceText");
  n_SpaceTuple = kv::intern("SpaceTuple");
  n_SpaceConstant = kv::intern("SpaceConstant");
  n_SpaceInfo = kv::intern("SpaceInfo");
  n_GraphNode = kv::intern("GraphNode");
  n_Scenario = kv::intern("Scenario");

  a_np_random = kv::intern("_np_random");
  a_seed = kv::intern("seed");
  a_low = kv::intern("low");
  a_high = kv::intern("high");
  a_shape = kv::intern("shape");
  a_values = kv::intern("values");
  a_extend = kv::intern("extend");
  a_n = kv::intern("n");
  a_start = kv::intern("start");
  a_spaces = kv::intern("spaces");
  a_items = kv::intern("items");
  a_CopyFrom = kv::intern("CopyFrom");
  a_nvec = kv::intern("nvec");
  a_max_length = kv::intern("max_length");
  a_min_length = kv::intern("min_length");
  a_characters = kv::intern("characters");
  a_feature_space = kv::intern("feature_space");
  a_stack = kv::intern("stack");
  a_FromString = kv::intern("FromString");
  a_SerializeToString = kv::intern("SerializeToString");
  a_nodes = kv::intern("nodes");
  a_node_space = kv::intern("node_space");
  a_edge_space = kv::intern("edge_space");
  a_edges = kv::intern("edges");
  a_kwargs = kv::intern("kwargs");
  a_space = kv::intern("space");
  a_text = kv::intern("text");
  a_state = kv::intern("state");
  a_serialize = kv::intern("serialize");
  a_ravel = kv::intern("ravel");
  a_tolist = kv::intern("tolist");
  a_add = kv::intern("add");
  a_size = kv::intern("size");
  a_SetInParent = kv::intern("SetInParent");
  a_constant = kv::intern("constant");
  a_vocab_path = kv::intern("vocab_path");
  a_vocab_size = kv::intern("vocab_size");
  a_length = kv::intern("length");
  a_charset = kv::intern("charset");
  a_dtype = kv::intern("dtype");
  kv::DtypeTextCache::init();
  a_hasobject = kv::intern("hasobject");
  a_raw = kv::intern("raw");
  a_tobytes = kv::intern("tobytes");
  a_keys = kv::intern("keys");
  a_character_list = kv::intern("character_list");
  a_charset_order = kv::intern("charset_order");
  a_bounded = kv::intern("bounded");
  a_bounded_below = kv::intern("bounded_below");
  a_bounded_above = kv::intern("bounded_above");
  a_sort_keys = kv::intern("sort_keys");
  s_int64 = kv::intern("int64");
  n_ndarray = kv::intern("ndarray");
  n_bool = kv::intern("bool_");
  k_name = kv::intern("name");
  k_input_spaces = kv::intern("input_spaces");
  k_output_spaces = kv::intern("output_spaces");
  k_kwargs = kv::intern("kwargs");
  kw_dtype = kv::names({"dtype"});
  const char *members[10] = {"box",      "dict", "discrete", "graph", "multi_binary",
                             "multi_discrete", "sequence", "text", "tuple", "constant"};
  for (int i = 0; i < 10; ++i) member_name[i] = kv::intern(members[i]);
  s_empty = kv::intern("");
  s_Scenario_text = kv::intern("Scenario");
  default_shape = nb::make_tuple(1, 1);

  nb::dict ns;
  ns["wrap_in_space"] = ops.make(m, OP_WRAP, "wrap_in_space", "space", wrap_in_space);
  ns["serialize"] = ops.make(m, OP_SERIALIZE, "serialize", "data", serialize);
  ns["serialize_space_generic"] = ops.make(
      m, OP_GENERIC, "serialize_space_generic",
      kv::native_fn(
          [](nb::handle msg, nb::handle shape) { return serialize_space_generic(msg, shape); },
          nb::name("serialize_space_generic"), nb::arg("msg").none(), nb::arg("shape").none()),
      {{"msg"}, {"shape"}});
  ns["serialize_space_box"] =
      ops.make(m, OP_BOX, "serialize_space_box", "box", serialize_space_box,
               {{"box", "gym_space.Box"}, {"return", "proto.SpaceBox"}});
  ns["serialize_space_discrete"] =
      ops.make(m, OP_DISCRETE, "serialize_space_discrete", "discrete", serialize_space_discrete,
               {{"discrete", "gym_space.Discrete"}, {"return", "proto.SpaceDiscrete"}});
  ns["serialize_space_tuple"] =
      ops.make(m, OP_TUPLE, "serialize_space_tuple", "tuple", serialize_space_tuple,
               {{"tuple", "gym_space.Tuple"}, {"return", "proto.SpaceTuple"}});
  ns["serialize_space_dict"] =
      ops.make(m, OP_DICT, "serialize_space_dict", "dict", serialize_space_dict);
  ns["serialize_scenario_dict"] =
      ops.make(m, OP_SCENARIO, "serialize_scenario_dict", "dict", serialize_scenario_dict);
  ns["serialize_space_multi_binary"] =
      ops.make(m, OP_MULTI_BINARY, "serialize_space_multi_binary", "multi_binary",
               serialize_space_multi_binary);
  ns["serialize_space_multi_discrete"] =
      ops.make(m, OP_MULTI_DISCRETE, "serialize_space_multi_discrete", "multi_discrete",
               serialize_space_multi_discrete);
  ns["serialize_space_text"] =
      ops.make(m, OP_TEXT, "serialize_space_text", "text", serialize_space_text);
  ns["serialize_space_sequence"] =
      ops.make(m, OP_SEQUENCE, "serialize_space_sequence", "sequence", serialize_space_sequence);
  ns["serialize_space_graph"] =
      ops.make(m, OP_GRAPH, "serialize_space_graph", "graph", serialize_space_graph);
  ns["serialize_space_constant"] =
      ops.make(m, OP_CONSTANT, "serialize_space_constant", "constant", serialize_space_constant);
  ns["serialize_action_space"] =
      ops.make(m, OP_ACTION_SPACE, "serialize_action_space", "space", serialize_action_space);
  kv::make_plain_class(m, "Formpacker", ns);
  kv::document(
      m, "Formpacker",
      "Writes gymnasium spaces, scenario objects and constants as `Space`-family messages of the\n"
      "version-1 API, and wraps a kind message into a `Space`. Stateless; every operation is\n"
      "static and reaches the others through the class, looked up at call time.\n"
      "Nesting deeper than the thread's stack allows raises RecursionError.",
      {{"wrap_in_space",
        "Return a new `Space` holding a copy of the kind message `space` (a `SpaceBox`,\n"
        "`SpaceDict`, `SpaceDiscrete`, `SpaceGraph`, `SpaceMultiBinary`, `SpaceMultiDiscrete`,\n"
        "`SpaceSequence`, `SpaceText`, `SpaceTuple` or `SpaceConstant`), or `space` itself when\n"
        "it is a `Space`. Raises ValueError \"Unsupported action space type: ...\" for anything\n"
        "else, None included."},
       {"serialize",
        "Return the message for `data`: a bare kind message for a `Box`, `Discrete`, `Tuple` or\n"
        "`Dict` space; a `Space` for a `MultiBinary`, `MultiDiscrete`, `Text`, `Sequence` or\n"
        "`Graph` space and for a constant (an int, bool, str, float, or numpy int32, int64 or\n"
        "float64); a protobuf `Scenario` for a value whose type text holds \"Scenario\".\n"
        "Returns None, without an error, for anything else. The writer's errors reach the\n"
        "caller: a child space of no supported kind, for which this operation gives None,\n"
        "raises ValueError \"Unsupported action space type: <class 'NoneType'>\"."},
       {"serialize_space_generic",
        "Return `msg` (a `SpaceBox`, `SpaceDiscrete` or `SpaceTuple` being written for the space\n"
        "`shape`), its `seed` set to 0 when the space has a random generator. The space's\n"
        "generator is not drawn from; no reader uses the seed."},
       {"serialize_space_box",
        "Return the `Box` space `box` as a bare `SpaceBox`: its bounds as float32 values\n"
        "(row-major) and its shape ([1, 1] for a box without one), and, for readers that know\n"
        "them, its element type, exact bounds and which elements are bounded. Raises ValueError\n"
        "for an element type whose text numpy does not read back (object references,\n"
        "structured types) and for boundedness flags that are not a bool array of its shape."},
       {"serialize_space_discrete",
        "Return the `Discrete` space `discrete` as a bare `SpaceDiscrete` (`n`, `start`, and its\n"
        "element type when it is not int64)."},
       {"serialize_space_tuple",
        "Return the `Tuple` space `tuple` as a bare `SpaceTuple`: one `Space` per child, in order\n"
        "(`wrap_in_space` of `serialize` of the child). A child of no supported kind raises\n"
        "ValueError \"Unsupported action space type: <class 'NoneType'>\"."},
       {"serialize_space_dict",
        "Return the `Dict` space `dict` as a bare `SpaceDict`: one `Space` per child under its\n"
        "key, the keys in the space's order, and `sort_keys` when it is False. Raises TypeError\n"
        "for a key that is not text, and ValueError\n"
        "\"Unsupported action space type: <class 'NoneType'>\" for a child of no supported kind."},
       {"serialize_scenario_dict",
        "Return the scenario object `dict` as a protobuf `Scenario` message: for each key and\n"
        "entry of its `state`, the entry's `space` (a `Box`, a `Discrete` or a constant) as a\n"
        "`Space` under the key. Raises AttributeError for an object without `state` (a protobuf\n"
        "message, say) or an entry without `space`, TypeError for a key that is not text, and\n"
        "ValueError \"Unsupported action space type: <class 'NoneType'>\" for a space of no\n"
        "supported kind."},
       {"serialize_space_multi_binary",
        "Return the `MultiBinary` space `multi_binary` as a `Space` holding a `SpaceMultiBinary`:\n"
        "its shape, and `n` for a space built from one integer."},
       {"serialize_space_multi_discrete",
        "Return the `MultiDiscrete` space `multi_discrete` as a `Space` holding a\n"
        "`SpaceMultiDiscrete`: `nvec`, its shape, `start` and the element type. Raises ValueError\n"
        "for an element type whose text numpy does not read back."},
       {"serialize_space_text",
        "Return the `Text` space `text` as a `Space` holding a `SpaceText`: its maximum and\n"
        "minimum length, its characters and the order in which it draws them. Raises\n"
        "ValueError for a charset element that is not a single character (the wire's charset\n"
        "is one text of characters)."},
       {"serialize_space_sequence",
        "Return the `Sequence` space `sequence` as a `Space` holding a `SpaceSequence`: its\n"
        "feature space as a `SpaceInfo`, and whether it stacks."},
       {"serialize_space_graph",
        "Return the graph `graph` as a `Space` holding a `SpaceGraph`: for a gymnasium `Graph`\n"
        "space, its node space and edge space as `SpaceInfo` messages; for an object whose\n"
        "`nodes` are mappings (keys \"name\", \"input_spaces\", \"output_spaces\", \"kwargs\"),\n"
        "one `GraphNode` per node, a keyword's value as a `SpaceInfo` when it is a gymnasium\n"
        "space and as its text otherwise. Raises KeyError for a node mapping that lacks one of\n"
        "those keys and TypeError for a keyword that is not text."},
       {"serialize_space_constant",
        "Return the constant `constant` as a `Space` holding a `SpaceConstant` whose `constant`\n"
        "is `Valuepacker.serialize(constant)`; that writer's errors reach the caller."},
       {"serialize_action_space",
        "Return the bytes of a `SpaceInfo` message that describes the space `space` (what\n"
        "`Formunpacker.deserialize_space` reads back). A space of no supported kind raises\n"
        "ValueError \"Unsupported action space type: <class 'NoneType'>\"."}});
}
