// Shared helpers of the korvantis extension modules.
//
// Every module of the package is a nanobind extension module that does at
// init what a Python module body would do: import what it needs, bind module
// globals and create its classes. The classes are real Python classes made by
// calling a metaclass (kv::make_class), so they print, subclass, pickle and
// route exactly like classes written in Python.
//
// Objects cached for the life of the interpreter are held as leaked
// references (kv::Ref): their destructors never run, so nothing is released
// after the interpreter has been finalised.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <Python.h>
#include <pthread.h>
#include <structmember.h>
#include <unistd.h>

#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <functional>
#include <utility>
#include <vector>

namespace nb = nanobind;

// A function kept out of line. For the growth path of a small function that is
// called everywhere (it stays small enough to inline), and for the handlers of
// a recursive writer, one per kind of value: a level of the recursion then
// holds the frame of the one kind it passes through, not the locals of every
// kind inlined into one frame (which the optimizer would do, and
// AddressSanitizer's redzones make several KiB).
#define KV_NOINLINE __attribute__((noinline))

// ------------------------------------------------------------------ compatibility
// Everything that differs between the CPython versions supported (3.8 and
// newer) is bridged here, so the code below is written against one API.
//
// 3.8 has the vectorcall protocol under its provisional names only.
#if PY_VERSION_HEX < 0x03090000
#ifndef PyObject_Vectorcall
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif
inline PyObject *PyObject_CallNoArgs(PyObject *func) { return _PyObject_CallNoArg(func); }
// name(args[0], *args[1:]) looked up on args[0], as 3.9's function does
// (without its shortcut of not binding a plain function).
inline PyObject *PyObject_VectorcallMethod(PyObject *name, PyObject *const *args, size_t nargsf,
                                           PyObject *kwnames) {
  PyObject *meth = PyObject_GetAttr(args[0], name);
  if (!meth) return nullptr;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *res = _PyObject_Vectorcall(meth, args + 1,
                                       (size_t)(nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames);
  Py_DECREF(meth);
  return res;
}
// The current interpreter (3.8 names it with a leading underscore).
inline PyInterpreterState *PyInterpreterState_Get() { return _PyInterpreterState_Get(); }
#endif
// staticmethod(f) copies f's __module__, __name__, __qualname__, __doc__ and
// __annotations__ and gives f as __wrapped__ from 3.10 on; on older versions
// kv_compat_staticmethod_wraps copies them into the staticmethod's __dict__.
inline int kv_compat_staticmethod_wraps(PyObject *sm, PyObject *f) {
#if PY_VERSION_HEX < 0x030A0000
  for (const char *attr : {"__module__", "__name__", "__qualname__", "__doc__",
                           "__annotations__"}) {
    PyObject *value = PyObject_GetAttrString(f, attr);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      continue;
    }
    int r = PyObject_SetAttrString(sm, attr, value);
    Py_DECREF(value);
    if (r < 0) return -1;
  }
  if (PyObject_SetAttrString(sm, "__wrapped__", f) < 0) return -1;
#else
  (void)sm;
  (void)f;
#endif
  return 0;
}
// PyType_FromSpec(spec), with the __dictoffset__ and __vectorcalloffset__
// members of the spec applied to the type: 3.8 reads no offsets from a spec.
inline PyObject *kv_compat_type_from_spec(PyType_Spec *spec) {
  PyObject *t = PyType_FromSpec(spec);
#if PY_VERSION_HEX < 0x03090000
  if (!t) return nullptr;
  for (PyType_Slot *slot = spec->slots; slot->slot; ++slot) {
    if (slot->slot != Py_tp_members) continue;
    for (PyMemberDef *m = (PyMemberDef *)slot->pfunc; m->name; ++m) {
      if (std::strcmp(m->name, "__dictoffset__") == 0)
        ((PyTypeObject *)t)->tp_dictoffset = m->offset;
      else if (std::strcmp(m->name, "__vectorcalloffset__") == 0)
        ((PyTypeObject *)t)->tp_vectorcall_offset = m->offset;
    }
  }
#endif
  return t;
}
// The type flag that says instances carry a vectorcall pointer.
#if PY_VERSION_HEX >= 0x030C0000
#define KV_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
#define KV_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

// ------------------------------------------------------------------ modules

// `KV_MODULE(KV_MODULE_NAME, m) { ... }` defines the module's init, as
// NB_MODULE does (multi-phase init, the body run by the Py_mod_exec slot), but
// an error raised by the body reaches the importer unchanged, as an error
// raised by a Python module body does: no ImportError is chained onto it. A
// C++ exception that is not a Python error still becomes an ImportError.
#define KV_MODULE(name, variable) KV_MODULE_IMPL(name, variable)
#define KV_MODULE_IMPL(name, variable)                                         \
  static void korvantis_##name##_exec_impl(nanobind::module_);               \
  static int korvantis_##name##_exec(PyObject *m) {                          \
    try {                                                                    \
      if (kv::detail::refuse_subinterpreter(m) < 0) return -1;               \
      nanobind::detail::init(NB_DOMAIN_STR);                                 \
      kv::NativeEntry entry;                                                 \
      korvantis_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));  \
      return 0;                                                              \
    } catch (abi::__forced_unwind &) {                                       \
      throw; /* a thread ended by the interpreter at exit: let it unwind */  \
    } catch (nanobind::python_error &e) {                                    \
      e.restore();                                                           \
    } catch (const std::exception &e) {                                      \
      PyErr_SetString(PyExc_ImportError, e.what());                          \
    } catch (...) {                                                          \
      PyErr_SetString(PyExc_ImportError,                                     \
                      "unknown error while initializing the module");        \
    }                                                                        \
    return -1;                                                               \
  }                                                                          \
  static PyModuleDef_Slot korvantis_##name##_slots[] = {                     \
      {Py_mod_exec, (void *)korvantis_##name##_exec}, NB_MODULE_SLOTS_2};    \
  static struct PyModuleDef korvantis_##name##_module = {                    \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                     \
      korvantis_##name##_slots, nullptr, nullptr, nullptr};                  \
  extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
  extern "C" PyObject *PyInit_##name(void) {                                 \
    return PyModuleDef_Init(&korvantis_##name##_module);                     \
  }                                                                          \
  void korvantis_##name##_exec_impl(nanobind::module_ variable)

namespace kv {

// ------------------------------------------------------------------ references

// A strong reference that is never released (for module-lifetime caches).
class Ref {
 public:
  Ref() = default;
  explicit Ref(nb::handle h) : p_(h.inc_ref().ptr()) {}
  Ref &operator=(nb::handle h) {
    p_ = h.inc_ref().ptr();
    return *this;
  }
  PyObject *ptr() const { return p_; }
  nb::handle h() const { return nb::handle(p_); }
  nb::object obj() const { return nb::borrow(p_); }
  operator nb::handle() const { return nb::handle(p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject *p_ = nullptr;
};

// Interned attribute or keyword name, made once.
inline Ref intern(const char *s) {
  PyObject *o = PyUnicode_InternFromString(s);
  if (!o) throw nb::python_error();
  Ref r;
  r = nb::handle(o);
  Py_DECREF(o);  // Ref took its own reference
  return r;
}

// Raise the pending Python error as a C++ exception if `p` is null.
inline nb::object steal_or_throw(PyObject *p) {
  if (!p) throw nb::python_error();
  return nb::steal(p);
}

// ------------------------------------------------------------------ exit

// Native code at interpreter exit. Before Python 3.14 the interpreter ends a
// daemon thread that wants the GIL back while it finalizes with pthread_exit,
// a forced unwind: through our frames that unwind would run C++ destructors
// (Py_DECREF, deallocation) without the GIL while the finalizing thread tears
// the interpreter down, and a frame that swallows it aborts the process.
// Python 3.14 instead leaves such a thread asleep for good where it waited for
// the GIL; a thread with native frames of the package on its stack gets that
// end here on every version.
//
// A thread registers, when it first enters native code (kv::NativeEntry), a
// handler in the C library's chain of thread-exit handlers. glibc's unwinder
// calls such a handler once the unwind leaves the frame that holds it: the
// handler lives on the heap, outside every stack, so the call comes at the
// unwind's first frame, before any frame's cleanup or catch clause has run.
// A thread inside native code (its depth in this module not zero; every
// module registers its own handler) never returns from the handler: it
// sleeps without the GIL, its frames and the objects they hold untouched. A
// thread outside native code returns from it and ends as before.
//
// Nothing is held back before the interpreter ends a thread: atexit handlers,
// whenever registered, and the threads they start or wait for enter and leave
// native code as at any other time. Other C libraries end a thread without
// unwinding it (musl) and need none of this.

namespace detail {

// Native frames of this module on the calling thread, and whether the thread
// has its exit handler.
struct ThreadNative {
  int depth = 0;
  bool guarded = false;
};

inline ThreadNative &thread_native() {
  static thread_local ThreadNative t;
  return t;
}

#if defined(__GLIBC__)
}  // namespace detail
}  // namespace kv
// The C library's own (binary-compatible) cleanup chain, which its headers
// no longer declare for C++.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *, void (*)(void *), void *);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *, int);
namespace kv {
namespace detail {

// Called at the first frame of the thread's unwind (pthread_exit): a thread
// inside native code sleeps for good instead.
inline void thread_end_handler(void *) {
  if (thread_native().depth > 0)
    for (;;) pause();
}

// The handler's record: on the heap, popped and freed when the thread ends
// normally (destructors of thread-locals run in reverse order of their
// construction, so the modules' records leave the chain in the order it
// holds them).
struct ThreadEndGuard {
  _pthread_cleanup_buffer *record = nullptr;
  ~ThreadEndGuard() {
    if (!record) return;
    _pthread_cleanup_pop(record, 0);
    delete record;
  }
};

[[gnu::noinline, gnu::cold]] inline void guard_thread(ThreadNative &t) {
  t.guarded = true;
  static thread_local ThreadEndGuard guard;
  guard.record = new _pthread_cleanup_buffer();
  _pthread_cleanup_push(guard.record, thread_end_handler, nullptr);
}
#else
inline void guard_thread(ThreadNative &t) { t.guarded = true; }
#endif

// Imports in a subinterpreter are refused before anything else: the modules
// keep process-wide state (caches of module globals, class operations, the
// binding library's own), which a second interpreter's objects would replace.
// (3.12 and later refuse such imports themselves where the interpreter checks
// its extensions; legacy subinterpreters still do not.)
inline int refuse_subinterpreter(PyObject *m) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
  const char *name = PyModule_GetName(m);
  if (!name) return -1;
  PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
  return -1;
}

}  // namespace detail

// The scope of one entry from Python into native code (made while holding
// the GIL): counts the frame on the calling thread for its exit handler.
class NativeEntry {
 public:
  __attribute__((always_inline)) NativeEntry() : t_(detail::thread_native()) {
    if (__builtin_expect(!t_.guarded, 0)) detail::guard_thread(t_);
    ++t_.depth;
  }
  __attribute__((always_inline)) ~NativeEntry() { --t_.depth; }
  NativeEntry(const NativeEntry &) = delete;
  NativeEntry &operator=(const NativeEntry &) = delete;

 private:
  detail::ThreadNative &t_;
};

// A C++ function bound for Python (nanobind's cpp_function, with `extra`),
// whose body runs inside a kv::NativeEntry however it is reached: through
// the kv::method that wraps it, as that method's __wrapped__, or from a
// closure of Python code. Every bound body of the package is made here;
// the name cpp_function is poisoned for whatever follows, so that a body
// made any other way fails to compile. (Nanobind converts the arguments
// before the entry: a body takes them as nb::handle, whose conversion runs no
// Python code.)
template <typename Func, typename... Extra>
nb::object native_fn(Func &&f, const Extra &...extra) {
  return nb::cpp_function(std::forward<Func>(f), nb::call_guard<NativeEntry>(), extra...);
}
#pragma GCC poison cpp_function

// ------------------------------------------------------------------ stack

namespace detail {

// The address range of the running thread's stack, found once per thread (as
// the interpreter itself does from 3.12 on). Empty when the platform does not
// tell.
struct StackBounds {
  uintptr_t low = 0, high = 0;
  bool probed = false;
};

inline const StackBounds &thread_stack_bounds() {
  static thread_local StackBounds b;
  if (!b.probed) {
    b.probed = true;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        b.low = (uintptr_t)addr;
        b.high = b.low + size;
      }
      pthread_attr_destroy(&attr);
    }
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    b.high = (uintptr_t)pthread_get_stackaddr_np(self);
    b.low = b.high - pthread_get_stacksize_np(self);
#endif
  }
  return b;
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif

// Stack that must remain free below a guarded level: room for what runs past
// the last check (the interpreter, numpy, the message layer, raising the
// error itself). Frames are several times larger under AddressSanitizer.
#ifdef KV_ASAN
constexpr size_t kStackMargin = 1024 * 1024;
#else
constexpr size_t kStackMargin = 256 * 1024;
#endif

// Whether the running thread has less than its margin of stack left (a
// quarter of the stack at most, for small stacks). False when the stack's
// bounds are unknown or the code runs on some other stack.
// `reserve`: stack to keep free beyond the margin.
inline bool stack_exhausted(size_t reserve = 0) {
  const StackBounds &b = thread_stack_bounds();
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  if (here <= b.low || here > b.high) return false;
  size_t size = b.high - b.low;
  size_t margin = size / 4 < kStackMargin ? size / 4 : kStackMargin;
  return here - b.low < margin + reserve;
}

}  // namespace detail

// Raise RecursionError when the running thread is near the end of its stack:
// checked where native code calls back into Python, so that recursion that
// passes through native frames stops in time whatever the recursion limit.
inline void check_stack() {
  if (detail::stack_exhausted()) {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
    throw nb::python_error();
  }
}

// ------------------------------------------------------------------ objects

// o.<name> (names are interned kv::Ref or str objects).
inline nb::object getattr(nb::handle o, nb::handle name) {
  return steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}

// o.<name> = value.
inline void setattr(nb::handle o, nb::handle name, nb::handle value) {
  if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// o[key].
inline nb::object getitem(nb::handle o, nb::handle key) {
  return steal_or_throw(PyObject_GetItem(o.ptr(), key.ptr()));
}

// isinstance(o, cls).
inline bool isinstance(nb::handle o, nb::handle cls) {
  int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

namespace detail {

// Classes found to answer a question the same way for as long as neither they
// nor a base is changed: a class is remembered with its version tag, which
// the interpreter replaces whenever the class or one of its bases changes
// (tags are never reused), and only while that tag is valid.
class ClassMemo {
 public:
  bool has(PyTypeObject *tp) const {
    const Entry &e = slots_[((uintptr_t)tp >> 4) % kSlots];
    return e.type == tp && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) &&
           e.tag == tp->tp_version_tag;
  }
  void add(PyTypeObject *tp) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
      slots_[((uintptr_t)tp >> 4) % kSlots] = {tp, tp->tp_version_tag};
  }

 private:
  static constexpr int kSlots = 16;
  struct Entry {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
  };
  Entry slots_[kSlots];
};

}  // namespace detail

// isinstance(o, cls), answered without the interpreter's generic path where no
// Python code can take part in the answer: `cls` is a class whose metaclass
// keeps type's own __instancecheck__, and (for a negative answer) no class in
// the MRO of o's type but `object` defines __class__, so that o.__class__ is
// its type. Both facts are remembered per class (detail::ClassMemo). The codec
// entry points test every value against message classes this way; the
// generic path builds a bound __instancecheck__ and reads o.__class__ for each
// negative answer.
inline bool isinstance_of_class(nb::handle o, nb::handle cls) {
  PyTypeObject *tp = Py_TYPE(o.ptr());
  if ((PyObject *)tp == cls.ptr()) return true;
  static PyObject *n_instancecheck = PyUnicode_InternFromString("__instancecheck__");
  static PyObject *n_class = PyUnicode_InternFromString("__class__");
  // type.__instancecheck__ (kept for the interpreter's life)
  static PyObject *type_instancecheck =
      n_instancecheck ? PyObject_GetAttr((PyObject *)&PyType_Type, n_instancecheck) : nullptr;
  static detail::ClassMemo plain_metas, plain_classes;
  if (!type_instancecheck) PyErr_Clear();
  auto generic = [&] {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
  };
  if (!PyType_Check(cls.ptr()) || !n_instancecheck || !n_class || !type_instancecheck)
    return generic();
  PyTypeObject *meta = Py_TYPE(cls.ptr());
  if (!plain_metas.has(meta)) {
    PyObject *check = PyObject_GetAttr((PyObject *)meta, n_instancecheck);
    if (!check) throw nb::python_error();
    bool plain_check = check == type_instancecheck;
    Py_DECREF(check);
    if (!plain_check) return generic();
    plain_metas.add(meta);
  }
  if (PyType_IsSubtype(tp, (PyTypeObject *)cls.ptr())) return true;
  if (plain_classes.has(tp)) return false;
  PyObject *mro = tp->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return generic();
  Py_ssize_t n = PyTuple_GET_SIZE(mro);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject *base = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
    if (base == &PyBaseObject_Type) continue;
#if PY_VERSION_HEX >= 0x030C0000
    nb::object dict = steal_or_throw(PyType_GetDict(base));
#else
    if (!base->tp_dict) return generic();
    nb::handle dict(base->tp_dict);
#endif
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), n_class);
    if (found) return generic();
    if (PyErr_Occurred()) throw nb::python_error();
  }
  plain_classes.add(tp);
  return false;
}

// bool(o).
inline bool truth(nb::handle o) {
  int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw nb::python_error();
  return t != 0;
}

// o.<name>(*args), the method found as the interpreter finds it for a call
// (a plain function is called with `o` first, no bound method is made).
inline nb::object call_method(nb::handle o, nb::handle name,
                              std::initializer_list<nb::handle> args = {}) {
  check_stack();
  PyObject *argv[8];
  size_t n = 0;
  argv[n++] = o.ptr();
  for (nb::handle a : args) argv[n++] = a.ptr();
  return steal_or_throw(
      PyObject_VectorcallMethod(name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// iter(o).
inline nb::object iter(nb::handle o) { return steal_or_throw(PyObject_GetIter(o.ptr())); }

// The next item of the iterator `it`, or a null object once it is exhausted:
// `while (nb::object item = kv::next(it))` is a for loop.
inline nb::object next(nb::handle it) {
  PyObject *item = PyIter_Next(it.ptr());
  if (!item && PyErr_Occurred()) throw nb::python_error();
  return nb::steal(item);
}

// `key, value = item`, with the interpreter's unpacking errors.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
  if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
    return {nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
            nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1))};
  }
  PyObject *it = PyObject_GetIter(item.ptr());
  if (!it) {
    // Reworded only when the type is no iterable at all, as the interpreter
    // does: an error of the type's own __iter__ is kept.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item.ptr())->tp_iter == nullptr &&
        !PySequence_Check(item.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(item.ptr())->tp_name);
    }
    throw nb::python_error();
  }
  nb::object iterator = nb::steal(it);
  nb::object first = kv::next(iterator);
  nb::object second = first ? kv::next(iterator) : nb::object();
  if (!second) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                 first ? 1 : 0);
    throw nb::python_error();
  }
  if (kv::next(iterator)) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw nb::python_error();
  }
  return {first, second};
}

// format(value, ""), the text an f-string shows for `value`.
inline nb::object text_form(nb::handle value) {
  return steal_or_throw(PyObject_Format(value.ptr(), nullptr));
}

// a + b, with the interpreter's errors for operands that do not add.
inline nb::object plus(nb::handle a, nb::handle b) {
  return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

// str(parts[0]) + str(parts[1]) + ..., joined one `+` at a time.
inline nb::str concat(std::initializer_list<nb::handle> parts) {
  nb::object out = nb::str("");
  for (nb::handle p : parts) {
    nb::object text = nb::str(p);
    out = steal_or_throw(PyUnicode_Concat(out.ptr(), text.ptr()));
  }
  return nb::borrow<nb::str>(out);
}

// ------------------------------------------------------------------ imports

inline nb::object import(const char *module) {
  return nb::module_::import_(module);
}

// `from module import name`. When the module has no such attribute the
// statement itself is run by the interpreter, so that a submodule not yet bound
// is imported as the statement imports it and a missing name fails with the
// interpreter's own error ("cannot import name ...").
inline nb::object import_attr(const char *module, const char *name) {
  nb::object mod = nb::module_::import_(module);
  PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  std::string code = std::string("from ") + module + " import " + name + " as value\n";
  nb::object compiled = steal_or_throw(Py_CompileString(code.c_str(), "<import>", Py_file_input));
  nb::dict ns;
  ns["__builtins__"] = nb::handle(PyEval_GetBuiltins());
  steal_or_throw(PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr()));
  return ns["value"];
}

// `from .sibling import Name` for a module of the package: resolved against the
// package of the module `m` being initialised.
inline nb::object import_sibling(nb::handle m, const char *sibling, const char *name) {
  nb::str modname = nb::borrow<nb::str>(m.attr("__name__"));
  std::string full = modname.c_str();
  full = full.substr(0, full.rfind('.') + 1) + sibling;
  return import_attr(full.c_str(), name);
}

// ------------------------------------------------------------------ Python code

// Runs `source`, Python code that defines `_make`, with the __dict__ of the
// module `m` being initialised as its globals, and returns `_make(*args)`; the
// module namespace keeps nothing of it. Functions made there read the module's
// globals at call time, as a Python module body's functions do.
//
// Loops, waits and blocking calls of the package live in such code, calling
// C++ only for short work: a daemon thread that the interpreter ends at exit
// outside native code ends as any Python thread does, rather than being
// stopped for good with what its native frames hold (see exit above).
inline nb::object python_code(nb::handle m, const char *source,
                              std::initializer_list<nb::handle> args) {
  nb::object globals = m.attr("__dict__");
  if (!PyDict_GetItemString(globals.ptr(), "__builtins__") &&
      PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0)
    throw nb::python_error();
  std::string filename = std::string("<") + nb::str(m.attr("__name__")).c_str() + ">";
  nb::object code = steal_or_throw(Py_CompileString(source, filename.c_str(), Py_file_input));
  nb::dict scope;
  steal_or_throw(PyEval_EvalCode(code.ptr(), globals.ptr(), scope.ptr()));
  PyObject *argv[8];
  size_t n = 0;
  for (nb::handle a : args) argv[n++] = a.ptr();
  return steal_or_throw(PyObject_Vectorcall(nb::object(scope["_make"]).ptr(), argv, n, nullptr));
}

// ------------------------------------------------------------------ module globals

// globals()[name] for the module whose __dict__ is `dict`, as a function body
// of that module reads a global: NameError when the name is not bound.
inline nb::object global(nb::handle dict, nb::handle name) {
  PyObject *v = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw nb::python_error();
  }
  return nb::borrow(v);
}

// The version of a dict: the interpreter gives a dict a new version, never
// used before by any dict, whenever it changes.
inline uint64_t dict_version(PyObject *dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return ((PyDictObject *)dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// kv::global(dict, name) for one name, remembered while the dict keeps the
// version it had when the name was read: an unchanged dict still holds the
// same value. One slot per call site (a namespace-scope object).
class GlobalSlot {
 public:
  nb::object get(nb::handle dict, nb::handle name) {
    nb::object v = find(dict, name);
    if (!v.is_valid()) kv::global(dict, name);  // raises the NameError
    return v;
  }

  // dict[name], or an empty object when the dict lacks it.
  nb::object find(nb::handle dict, nb::handle name) {
    if (value_ && dict_ == dict.ptr() && name_ == name.ptr() &&
        version_ == dict_version(dict.ptr()))
      return nb::borrow(value_);
    // The version before the read: should the read change the dict, the
    // slot is simply out of date next time.
    uint64_t version = dict_version(dict.ptr());
    value_ = nullptr;
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw nb::python_error();
      return nb::object();
    }
    dict_ = dict.ptr();
    name_ = name.ptr();
    version_ = version;
    value_ = v;
    return nb::borrow(v);
  }

  // The name last read through this slot.
  PyObject *name() const { return name_; }

 private:
  // Compared only (the dict and the name live as long as the module does);
  // `value_` is used only while the dict that holds it is unchanged.
  PyObject *dict_ = nullptr, *name_ = nullptr, *value_ = nullptr;
  uint64_t version_ = 0;
};

// cls.<name> for one name, remembered while the class keeps the version tag
// it had when the name was looked up: the interpreter replaces the tag
// whenever the class or one of its bases changes, and never reuses one. Only
// for classes whose metaclass is `type` itself, where a class attribute is
// what the class's MRO holds (bound by its __get__ for the class, as a
// staticmethod gives its function); `type` has no attribute of the name.
class ClassAttrSlot {
 public:
  nb::object get(nb::handle cls, nb::handle name) {
    PyTypeObject *tp = (PyTypeObject *)cls.ptr();
    if (raw_ && tp == type_ && name.ptr() == name_ && Py_TYPE(cls.ptr()) == &PyType_Type &&
        PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag == tag_) {
      descrgetfunc get = Py_TYPE(raw_)->tp_descr_get;
      if (!get) return nb::borrow(raw_);
      return steal_or_throw(get(raw_, nullptr, cls.ptr()));
    }
    raw_ = nullptr;
    nb::object v = kv::getattr(cls, name);
    if (Py_TYPE(cls.ptr()) == &PyType_Type && !_PyType_Lookup(&PyType_Type, name.ptr())) {
      PyObject *raw = _PyType_Lookup(tp, name.ptr());  // assigns a version tag if needed
      if (raw && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        raw_ = raw;
        name_ = name.ptr();
        type_ = tp;
        tag_ = tp->tp_version_tag;
      }
    }
    return v;
  }

 private:
  // `raw_` is used only while the class that holds it keeps its tag.
  PyTypeObject *type_ = nullptr;
  PyObject *raw_ = nullptr, *name_ = nullptr;
  unsigned int tag_ = 0;
};

// The globals of one module, read at call time: bind the module at init,
// then `globals(name)` is kv::global on its __dict__ (the module lives forever).
class Globals {
 public:
  void bind(nb::handle module) {
    nb::object d = module.attr("__dict__");
    dict_ = d;
  }
  nb::object operator()(nb::handle name) const { return kv::global(dict_, name); }
  nb::handle dict() const { return dict_; }

 private:
  Ref dict_;
};

// The globals of one module read as its attributes, at call time: a missing
// name raises the module's AttributeError rather than NameError. Bind the
// module at init; `globals(name)` reads, `globals.set(name, value)` writes.
class ModuleAttrs {
 public:
  void bind(nb::handle module) { module_ = module; }
  nb::object operator()(nb::handle name) const { return kv::getattr(module_, name); }
  void set(nb::handle name, nb::handle value) const { kv::setattr(module_, name, value); }

 private:
  Ref module_;
};

// A module global that holds an imported module (`np`, `proto`, ...), read at
// call time like any global. While it still holds the module bound at init,
// attributes are read straight from that module's __dict__ (a name the dict
// lacks goes through getattr); otherwise through getattr on what it holds.
class ModuleGlobal {
 public:
  // Bind `mod` as the global `name` of the module `m` being initialised.
  static ModuleGlobal bind(nb::module_ &m, const char *name, nb::handle mod) {
    m.attr(name) = mod;
    ModuleGlobal g;
    g.globals_.bind(m);
    g.name_ = intern(name);
    g.orig_ = mod;
    nb::object d = mod.attr("__dict__");
    g.orig_dict_ = d;
    return g;
  }

  // `<global>.<attr>`, read now.
  nb::object attr(nb::handle attr) const {
    nb::object mod = global_.get(globals_.dict(), name_);
    if (mod.ptr() == orig_.ptr()) {
      // The slot of this name, else one taken over in turn.
      GlobalSlot *slot = nullptr;
      for (GlobalSlot &s : attrs_)
        if (s.name() == attr.ptr()) slot = &s;
      if (!slot) slot = &attrs_[next_++ % kAttrSlots];
      if (nb::object v = slot->find(orig_dict_, attr)) return v;
    }
    return kv::getattr(mod, attr);
  }

 private:
  static constexpr int kAttrSlots = 6;
  Globals globals_;
  Ref name_, orig_, orig_dict_;
  mutable GlobalSlot global_, attrs_[kAttrSlots];
  mutable unsigned next_ = 0;
};

// ------------------------------------------------------------------ calls

// callable(*args) through vectorcall.
inline nb::object call(nb::handle callable, std::initializer_list<nb::handle> args) {
  check_stack();
  PyObject *argv[8];
  size_t n = 0;
  for (nb::handle a : args) argv[n++] = a.ptr();
  return steal_or_throw(PyObject_Vectorcall(callable.ptr(), argv, n, nullptr));
}

// callable(*args, **dict(zip(kwnames, kwargs))) through vectorcall; `kwnames`
// is a tuple of interned names made once (kv::names).
inline nb::object call_kw(nb::handle callable, std::initializer_list<nb::handle> args,
                          nb::handle kwnames) {
  check_stack();
  PyObject *argv[16];
  size_t n = 0;
  for (nb::handle a : args) argv[n++] = a.ptr();
  size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames.ptr()) : 0;
  return steal_or_throw(
      PyObject_Vectorcall(callable.ptr(), argv, n - nkw, kwnames ? kwnames.ptr() : nullptr));
}

inline Ref names(std::initializer_list<const char *> ns) {
  nb::object t = nb::steal(PyTuple_New((Py_ssize_t)ns.size()));
  if (!t) throw nb::python_error();
  Py_ssize_t i = 0;
  for (const char *s : ns) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    PyTuple_SET_ITEM(t.ptr(), i++, o);
  }
  return Ref(t);
}

// ------------------------------------------------------------------ errors

// The exact-type check of a parameter declared as exactly `tp`: subclasses and
// None are refused with a TypeError naming the parameter.
inline void check_exact(nb::handle value, PyTypeObject *tp, const char *arg) {
  if (Py_TYPE(value.ptr()) != tp) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg,
                 tp->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
}

// Raise `exc` with `prefix` followed by the text form of the type of `value`
// (what str(type(value)) gives).
[[noreturn]] inline void raise_with_type(PyObject *exc, const char *prefix, nb::handle value) {
  nb::str text = nb::str(nb::handle((PyObject *)Py_TYPE(value.ptr())));
  PyErr_Format(exc, "%s%U", prefix, text.ptr());
  throw nb::python_error();
}

// The text form of the type of `value`.
inline nb::str type_text(nb::handle value) {
  return nb::str(nb::handle((PyObject *)Py_TYPE(value.ptr())));
}

// For its lifetime, makes `exc` the exception being handled, as entering an
// `except` block does: sys.exc_info() gives it, a bare `raise` in Python code
// run meanwhile raises it again, and an error raised meanwhile gets it as its
// __context__ from the interpreter. The handled state of before is put back
// exactly on destruction (also while a C++ exception unwinds: the Python
// error travels inside it, so the error indicator is not touched).
class Handling {
 public:
  explicit Handling(PyObject *exc) {
    // The innermost slot itself (a generator or coroutine has its own), as
    // the interpreter saves it on entering an `except` block; the public
    // getter would give the nearest set slot further out instead.
#if PY_VERSION_HEX >= 0x030B0000
    prev_ = PyThreadState_Get()->exc_info->exc_value;
    Py_XINCREF(prev_);
    PyErr_SetHandledException(exc);
#else
    _PyErr_StackItem *slot = PyThreadState_Get()->exc_info;
    prev_type_ = slot->exc_type;
    prev_ = slot->exc_value;
    prev_tb_ = slot->exc_traceback;
    Py_XINCREF(prev_type_);
    Py_XINCREF(prev_);
    Py_XINCREF(prev_tb_);
    PyObject *tb = exc ? PyException_GetTraceback(exc) : nullptr;
    PyObject *type = exc ? (PyObject *)Py_TYPE(exc) : nullptr;
    Py_XINCREF(type);
    Py_XINCREF(exc);
    PyErr_SetExcInfo(type, exc, tb);  // steals all three
#endif
  }
  ~Handling() {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(prev_);
    Py_XDECREF(prev_);
#else
    PyErr_SetExcInfo(prev_type_, prev_, prev_tb_);  // steals all three
#endif
  }
  Handling(const Handling &) = delete;
  Handling &operator=(const Handling &) = delete;

 private:
  PyObject *prev_ = nullptr;
#if PY_VERSION_HEX < 0x030B0000
  PyObject *prev_type_ = nullptr, *prev_tb_ = nullptr;
#endif
};

// The exception that a failed call left, taken off the interpreter's error
// indicator (normalised, its traceback attached), as an `except` clause
// catches it.
struct Caught {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  Caught() {
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
  }
  ~Caught() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  Caught(const Caught &) = delete;
  Caught &operator=(const Caught &) = delete;

  // Whether it is an Exception (not a KeyboardInterrupt, SystemExit, ...).
  bool is_exception() const {
    return value && PyObject_TypeCheck(value, (PyTypeObject *)PyExc_Exception);
  }

  // Raise it again, unchanged (a bare `raise`).
  [[noreturn]] void reraise() {
    PyErr_Restore(type, value, tb);
    type = value = tb = nullptr;
    throw nb::python_error();
  }

  // Run `f` as the body of the `except` block that caught this exception
  // (see kv::Handling): what `f` calls sees it as the exception being handled,
  // and an error that `f` raises leaves with it as its __context__.
  template <typename F>
  decltype(auto) while_handling(F &&f) {
    Handling scope(value);
    return f();
  }
};

// ------------------------------------------------------------------ recursion

// Stack that the writers keep free for each level of a message they build:
// the message layer serializes a message by recursing once per level of its
// nesting (some 400 to 700 bytes of stack for each level of a value or a
// space), and a message is usually serialized on the thread that built it,
// from about where the writer was called. A writer that stops there leaves a
// message that the same thread can still serialize.
constexpr size_t kEncodeReserve = 1024;

// Guards one level of recursion over nested user values (and over class
// operations that a user may replace and that call the original again): the
// interpreter's recursion limit applies, and whatever that limit says,
// RecursionError is raised while the running thread still has a wide margin
// of real stack left. A level count is the last resort on a stack whose
// bounds are unknown.
class RecursionGuard {
 public:
  static constexpr int kHardLimit = 20000;
  // `reserve_per_level`: stack to keep free for each level entered, beyond
  // the margin (see kEncodeReserve).
  explicit RecursionGuard(const char *where, size_t reserve_per_level = 0) {
    ++depth();
    if (depth() > kHardLimit || detail::stack_exhausted(size_t(depth()) * reserve_per_level)) {
      --depth();
      PyErr_Format(PyExc_RecursionError, "maximum nesting depth exceeded%s", where);
      throw nb::python_error();
    }
    if (Py_EnterRecursiveCall(where)) {
      --depth();
      throw nb::python_error();
    }
  }
  ~RecursionGuard() {
    Py_LeaveRecursiveCall();
    --depth();
  }
  RecursionGuard(const RecursionGuard &) = delete;
  RecursionGuard &operator=(const RecursionGuard &) = delete;

 private:
  static int &depth() {
    static thread_local int d = 0;
    return d;
  }
};

// ------------------------------------------------------------------ classes

// f() at a boundary where C++ code returns to the interpreter: its result, or
// `fail` with the Python error set that the C++ exception stands for (a
// Python error as itself, an allocation failure as MemoryError, any other as
// RuntimeError). A forced unwind passes through untouched.
template <typename F, typename R>
inline R to_python(F &&f, R fail) {
  try {
    return f();
  } catch (nb::python_error &e) {
    e.restore();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return fail;
}

// A method object for a class namespace that can carry attributes
// (`__isabstractmethod__`, `__annotations__`, `__doc__`): nanobind functions
// have no __dict__. It forwards calls to the wrapped callable and binds to the
// instance like a plain function (or not at all when made static).
struct MethodObject {
  PyObject_HEAD
  PyObject *func;
  PyObject *dict;
  vectorcallfunc vectorcall;
  int is_static;
  PyObject *signature;  // __signature__ once made or set
  PyObject *sigspec;    // what __signature__ is made from on first read
  PyObject *stub;       // Python function of the same signature (see call errors)
  // The C++ body of a static operation of one parameter, called directly for
  // a call with one positional argument (null: every call goes to `func`).
  nb::object (*unary)(nb::handle);
};

namespace detail {

// Rewords a failed call's argument error as a Python function would word it
// (defined in the section on call errors below).
inline void reword_call_error(MethodObject *m, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

inline PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
  NativeEntry entry;  // the whole call, the rewording of its errors included
  MethodObject *m = (MethodObject *)self;
  if (m->unary && !kwnames && PyVectorcall_NARGS(nargsf) == 1)
    // What `func` would do for this call, without its generic dispatch.
    return to_python([&] { return m->unary(args[0]).release().ptr(); }, (PyObject *)nullptr);
  PyObject *res = PyObject_Vectorcall(m->func, args, nargsf, kwnames);
  if (!res && m->sigspec) reword_call_error(m, args, nargsf, kwnames);
  return res;
}

inline PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None || ((MethodObject *)self)->is_static) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

inline int method_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(((MethodObject *)self)->func);
  Py_VISIT(((MethodObject *)self)->dict);
  Py_VISIT(((MethodObject *)self)->signature);
  Py_VISIT(((MethodObject *)self)->sigspec);
  Py_VISIT(((MethodObject *)self)->stub);
  return 0;
}

inline int method_clear(PyObject *self) {
  ((MethodObject *)self)->unary = nullptr;
  Py_CLEAR(((MethodObject *)self)->func);
  Py_CLEAR(((MethodObject *)self)->dict);
  Py_CLEAR(((MethodObject *)self)->signature);
  Py_CLEAR(((MethodObject *)self)->sigspec);
  Py_CLEAR(((MethodObject *)self)->stub);
  return 0;
}

inline void method_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  method_clear(self);
  PyTypeObject *tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

inline PyObject *method_get_wrapped(PyObject *self, void *) {
  Py_INCREF(((MethodObject *)self)->func);
  return ((MethodObject *)self)->func;
}

// inspect.Signature from a spec made by signature_spec (defined below).
inline nb::object build_signature(nb::handle spec);

// __signature__: made from the spec when first read (so that making a method
// imports nothing), or what was set; without either, no such attribute, and
// introspection looks at the wrapped function instead.
inline PyObject *method_get_signature(PyObject *self, void *) {
  MethodObject *m = (MethodObject *)self;
  if (!m->signature && m->sigspec) {
    NativeEntry entry;
    m->signature =
        to_python([&] { return build_signature(m->sigspec).release().ptr(); }, (PyObject *)nullptr);
    if (!m->signature) return nullptr;
  }
  if (!m->signature) {
    PyErr_SetString(PyExc_AttributeError, "__signature__");
    return nullptr;
  }
  Py_INCREF(m->signature);
  return m->signature;
}

inline int method_set_signature(PyObject *self, PyObject *value, void *) {
  MethodObject *m = (MethodObject *)self;
  Py_XINCREF(value);
  Py_CLEAR(m->sigspec);
  Py_CLEAR(m->stub);
  Py_XSETREF(m->signature, value);
  return 0;
}

// Pickled by reference, as a function written in Python is: the qualified
// name, which pickle looks up in the module named by __module__ and takes
// only when it finds this very object there (so an operation of a class is
// found through the class). copy.copy and copy.deepcopy give the object
// itself, as they do a function.
inline PyObject *method_reduce(PyObject *self, PyObject *) {
  return PyObject_GetAttrString(self, "__qualname__");
}

// One method type per extension module (each module links its own copy).
inline PyTypeObject *method_type() {
  static PyTypeObject *tp = [] {
    static PyMemberDef members[] = {
        {const_cast<char *>("__dictoffset__"), T_PYSSIZET, offsetof(MethodObject, dict), READONLY,
         nullptr},
        {const_cast<char *>("__vectorcalloffset__"), T_PYSSIZET,
         offsetof(MethodObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {const_cast<char *>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
         nullptr},
        {const_cast<char *>("__wrapped__"), method_get_wrapped, nullptr, nullptr, nullptr},
        {const_cast<char *>("__signature__"), method_get_signature, method_set_signature, nullptr,
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {
        {"__reduce__", (PyCFunction)method_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_call, (void *)PyVectorcall_Call},
        {Py_tp_descr_get, (void *)method_descr_get},
        {Py_tp_traverse, (void *)method_traverse},
        {Py_tp_clear, (void *)method_clear},
        {Py_tp_dealloc, (void *)method_dealloc},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {0, nullptr}};
    static PyType_Spec spec = {"korvantis.method", sizeof(MethodObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
                                   | KV_TPFLAGS_HAVE_VECTORCALL,
                               slots};
    PyObject *t = kv_compat_type_from_spec(&spec);
    if (!t) throw nb::python_error();
    return (PyTypeObject *)t;  // kept for the life of the interpreter
  }();
  return tp;
}

}  // namespace detail

// Wrap `func` as a method that can carry attributes. `unary`, if given, is
// the C++ body that `func` calls for a static operation of one parameter.
inline nb::object method(nb::handle func, bool is_static = false,
                         nb::object (*unary)(nb::handle) = nullptr) {
  PyTypeObject *tp = detail::method_type();
  MethodObject *m = PyObject_GC_New(MethodObject, tp);
  if (!m) throw nb::python_error();
  Py_INCREF(tp);  // heap type instances own a reference to their type
  m->func = func.inc_ref().ptr();
  m->dict = nullptr;
  m->vectorcall = detail::method_vectorcall;
  m->is_static = is_static ? 1 : 0;
  m->signature = nullptr;
  m->sigspec = nullptr;
  m->stub = nullptr;
  m->unary = unary;
  PyObject_GC_Track((PyObject *)m);
  nb::object result = nb::steal((PyObject *)m);
  // Look like the wrapped function to introspection.
  for (const char *attr : {"__name__", "__qualname__", "__doc__"}) {
    if (nb::hasattr(func, attr)) result.attr(attr) = func.attr(attr);
  }
  return result;
}

// Mark a method made here (an attribute-carrying one) abstract, as
// abc.abstractmethod does.
inline nb::object abstract_method(nb::object meth) {
  meth.attr("__isabstractmethod__") = true;
  return meth;
}

// Annotations given as unevaluated text, e.g. {"x": "str", "return": "None"}.
inline nb::dict text_annotations(
    std::initializer_list<std::pair<const char *, const char *>> items) {
  nb::dict ann;
  for (auto &kv_ : items) ann[kv_.first] = nb::str(kv_.second);
  return ann;
}

// Store annotations given as unevaluated text.
inline void annotate(nb::handle method_obj,
                     std::initializer_list<std::pair<const char *, const char *>> items) {
  method_obj.attr("__annotations__") = text_annotations(items);
}

// A parameter of a signature made by kv::signature_of: its name and, when it
// has one, its default value. A name "*args" or "**kwargs" makes the
// variadic parameter of that name; every other one is positional-or-keyword.
struct Param {
  const char *name;
  nb::handle default_value = nb::handle();  // null: no default
};

namespace detail {

// A compact description of a signature, made without importing anything: a
// tuple of the annotations (a dict or None) followed by one tuple per
// parameter, (name, kind) or (name, kind, default), kind 0 for a
// positional-or-keyword parameter, 1 for *args, 2 for **kwargs.
inline nb::object signature_spec(const std::vector<Param> &params, nb::handle annotations) {
  nb::object spec = steal_or_throw(PyTuple_New((Py_ssize_t)params.size() + 1));
  nb::handle ann = annotations ? annotations : nb::none();
  PyTuple_SET_ITEM(spec.ptr(), 0, ann.inc_ref().ptr());
  Py_ssize_t i = 1;
  for (const Param &p : params) {
    const char *name = p.name;
    int kind = 0;
    if (std::strncmp(name, "**", 2) == 0) {
      name += 2;
      kind = 2;
    } else if (name[0] == '*') {
      name += 1;
      kind = 1;
    }
    nb::object entry = p.default_value
                           ? nb::object(nb::make_tuple(nb::str(name), kind, p.default_value))
                           : nb::object(nb::make_tuple(nb::str(name), kind));
    PyTuple_SET_ITEM(spec.ptr(), i++, entry.release().ptr());
  }
  return spec;
}

inline nb::object build_signature(nb::handle spec) {
  static const char *const kinds[3] = {"POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "VAR_KEYWORD"};
  nb::object inspect = import("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::object empty = parameter.attr("empty");
  nb::handle annotations = PyTuple_GET_ITEM(spec.ptr(), 0);
  auto annotation_of = [&](nb::handle name) -> nb::object {
    if (annotations.is_none()) return empty;
    PyObject *v = PyDict_GetItemWithError(annotations.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : empty;
  };
  nb::list list;
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(spec.ptr()); ++i) {
    nb::handle entry = PyTuple_GET_ITEM(spec.ptr(), i);
    nb::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
    long kind = PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 1));
    nb::object def =
        PyTuple_GET_SIZE(entry.ptr()) > 2 ? nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 2)) : empty;
    list.append(parameter(name, parameter.attr(kinds[kind]), nb::arg("default") = def,
                          nb::arg("annotation") = annotation_of(name)));
  }
  return inspect.attr("Signature")(list,
                                   nb::arg("return_annotation") = annotation_of(nb::str("return")));
}

// ------------------------------------------------------------------ call errors

// Arguments that do not fit a method's C++ function fail in nanobind's
// overload resolution, with a text listing C++ signatures. Python code says
// instead what the interpreter says for a function of the declared signature
// and qualified name ("f() missing 1 required positional argument: 'x'",
// "f() got an unexpected keyword argument 'z'", ...). So, on that failure
// only, the same arguments are bound to a stub Python function of the declared
// signature (compiled on the first such failure, kept on the method object)
// and what it raises replaces the original error. Should the stub accept
// them, the original error stays.

// Whether `exc` (a normalised exception) is nanobind's overload-resolution
// failure.
inline bool is_overload_error(PyObject *exc) {
  if (!PyObject_TypeCheck(exc, (PyTypeObject *)PyExc_TypeError)) return false;
  PyObject *text = PyObject_Str(exc);
  const char *s = text ? PyUnicode_AsUTF8(text) : nullptr;
  bool found = s && std::strstr(s, "(): incompatible function arguments. ") != nullptr;
  Py_XDECREF(text);
  PyErr_Clear();
  return found;
}

// `def <name>(<parameters of spec>): pass`, named after the last part of
// `qualname`, as the interpreter names a function defined in a body.
inline nb::object make_call_stub(nb::handle spec, const std::string &qualname) {
  std::string name = qualname.substr(qualname.rfind('.') + 1);
  nb::str name_obj(name.c_str());
  if (!PyUnicode_IsIdentifier(name_obj.ptr())) {
    PyErr_SetString(PyExc_ValueError, "no function name");
    throw nb::python_error();
  }
  std::string code = "def " + name + "(";
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(spec.ptr()); ++i) {
    PyObject *entry = PyTuple_GET_ITEM(spec.ptr(), i);
    long kind = PyLong_AsLong(PyTuple_GET_ITEM(entry, 1));
    if (i > 1) code += ", ";
    code += kind == 1 ? "*" : kind == 2 ? "**" : "";
    code += nb::borrow<nb::str>(PyTuple_GET_ITEM(entry, 0)).c_str();
    if (PyTuple_GET_SIZE(entry) > 2) code += "=None";
  }
  code += "):\n    pass\n";
  nb::object compiled =
      steal_or_throw(Py_CompileString(code.c_str(), "<korvantis>", Py_file_input));
  nb::dict ns;
  ns["__builtins__"] = nb::handle(PyEval_GetBuiltins());
  steal_or_throw(PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr()));
  return ns[name.c_str()];
}

inline void reword_call_error(MethodObject *m, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  bool reworded = false;
  if (value && is_overload_error(value)) {
    try {
      // The qualified name as it stands now (it is a plain attribute).
      nb::object qualname = kv::getattr(nb::handle((PyObject *)m), nb::str("__qualname__"));
      // (Not a str: the original error stays.)
      const char *text = PyUnicode_Check(qualname.ptr()) ? PyUnicode_AsUTF8(qualname.ptr())
                                                          : nullptr;
      if (text && (m->stub || m->sigspec)) {
        if (!m->stub) {
          nb::object made = make_call_stub(m->sigspec, text);
          Py_XSETREF(m->stub, made.release().ptr());
        }
        nb::object stub = nb::borrow(m->stub);  // held through the call
        kv::setattr(stub, nb::str("__qualname__"), qualname);
        PyObject *res = PyObject_Vectorcall(stub.ptr(), args, nargsf, kwnames);
        Py_XDECREF(res);
        reworded = !res && PyErr_ExceptionMatches(PyExc_TypeError);
      }
    } catch (nb::python_error &e) {
      e.restore();
    } catch (const std::exception &) {
    }
    if (!reworded) PyErr_Clear();
  }
  if (reworded) {
    Py_DECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  } else {
    PyErr_Restore(type, value, tb);
  }
}

}  // namespace detail

// inspect.Signature of `params`, each annotated from `annotations` (a dict;
// "return" for the result) where it has an entry.
inline nb::object signature_of(const std::vector<Param> &params,
                               nb::handle annotations = nb::handle()) {
  return detail::build_signature(detail::signature_spec(params, annotations));
}

// Give `meth` (a kv::method object) what a function written in Python has:
// `qualname` as __qualname__, the module's __name__ as __module__, `doc`
// (nullptr: None) as __doc__, `annotations` (a dict; none given: an empty
// one) as __annotations__, and the signature of `params` as __signature__
// (made when first read, so that nothing is imported now), with __defaults__
// to match.
inline void finish_function(nb::handle meth, nb::handle m, const std::string &qualname,
                            const std::vector<Param> &params, const char *doc = nullptr,
                            nb::handle annotations = nb::handle()) {
  if (Py_TYPE(meth.ptr()) != detail::method_type()) {
    PyErr_SetString(PyExc_TypeError, "finish_function needs a kv::method object");
    throw nb::python_error();
  }
  nb::dict ann = annotations ? nb::borrow<nb::dict>(annotations) : nb::dict();
  meth.attr("__qualname__") = nb::str(qualname.c_str());
  meth.attr("__module__") = m.attr("__name__");
  meth.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::none();
  meth.attr("__annotations__") = ann;
  MethodObject *mo = (MethodObject *)meth.ptr();
  Py_CLEAR(mo->signature);
  Py_CLEAR(mo->stub);
  Py_XSETREF(mo->sigspec, detail::signature_spec(params, ann).release().ptr());
  nb::list defaults;
  for (const Param &p : params)
    if (p.default_value && p.name[0] != '*') defaults.append(p.default_value);
  meth.attr("__defaults__") = nb::len(defaults) ? nb::object(nb::tuple(defaults)) : nb::none();
}

// `fn` as the function `qualname` of module `m`, introspecting like one
// written in Python (see kv::finish_function). In a class namespace it binds
// to the instance like a plain function.
inline nb::object python_function(nb::handle m, const char *qualname, nb::handle fn,
                                  const std::vector<Param> &params, const char *doc = nullptr,
                                  nb::handle annotations = nb::handle()) {
  nb::object meth = method(fn);
  finish_function(meth, m, qualname, params, doc, annotations);
  return meth;
}

// `fn` as the method `cls.name` of module `m`, introspecting like a function
// written in the class body: no docstring, the signature `self` followed by
// `params`, the annotations given (see kv::finish_function).
inline nb::object python_method(nb::handle m, const char *cls, const char *name, nb::handle fn,
                                std::initializer_list<Param> params,
                                nb::handle annotations = nb::handle()) {
  std::vector<Param> all{Param{"self"}};
  all.insert(all.end(), params.begin(), params.end());
  return python_function(m, (std::string(cls) + "." + name).c_str(), fn, all, nullptr,
                         annotations);
}

// `fn` as the method `cls.name` of module `m`, as kv::python_method makes it
// but for these: the annotations, given as text, are kept in __annotations__
// alone (the signature shows none of them), `doc` (nullptr: None) is its
// __doc__, and __kwdefaults__ is None.
inline nb::object text_annotated_method(
    nb::handle m, const char *cls, const char *name, nb::handle fn,
    std::initializer_list<Param> params,
    std::initializer_list<std::pair<const char *, const char *>> annotations = {},
    const char *doc = nullptr) {
  std::vector<Param> all{Param{"self"}};
  all.insert(all.end(), params.begin(), params.end());
  nb::object meth = python_function(m, (std::string(cls) + "." + name).c_str(), fn, all, doc);
  annotate(meth, annotations);
  meth.attr("__kwdefaults__") = nb::none();
  return meth;
}

// A C++ function `name` of the one argument `param` (None accepted), as the
// body of a kv::static_operation.
template <typename F>
nb::object unary_fn(const char *name, const char *param, F f) {
  return native_fn([f](nb::handle a) { return f(a); }, nb::name(name), nb::arg(param).none());
}

// A C++ function placed in a class namespace as an instance method.
template <typename Func, typename... Extra>
nb::object instance_fn(const char *name, Func &&f, const Extra &...extra) {
  return native_fn(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
}

// The method object of `cls_name.name`, a static operation made as Python
// makes one from a plain function in the class body: no docstring, the
// module's __name__ as __module__, "cls_name.name" as __qualname__, the
// signature of `params` and the annotations given as text (none: an empty
// mapping). Put it in the class namespace as kv::as_staticmethod(meth); a
// lookup through the class then finds `meth`. `unary`: see kv::method.
inline nb::object static_operation(
    nb::handle module, const char *cls_name, const char *name, nb::handle fn,
    const std::vector<Param> &params,
    std::initializer_list<std::pair<const char *, const char *>> annotations = {},
    nb::object (*unary)(nb::handle) = nullptr) {
  nb::object meth = method(fn, true, unary);
  nb::dict ann;
  for (auto &item : annotations) ann[item.first] = nb::str(item.second);
  finish_function(meth, module, std::string(cls_name) + "." + name, params, nullptr, ann);
  return meth;
}

// staticmethod(meth), as the decorator in a class body makes it.
inline nb::object as_staticmethod(nb::handle meth) {
  nb::object sm = call(nb::handle((PyObject *)&PyStaticMethod_Type), {meth});
  if (kv_compat_staticmethod_wraps(sm.ptr(), meth.ptr()) < 0) throw nb::python_error();
  return sm;
}

// Create the class `name` of module `m` by calling `metaclass(name, bases, ns)`,
// with __module__ and __qualname__ set so that str(cls) reads
// "<class 'korvantis.x.y.Name'>". The class is bound as a module attribute.
inline nb::object make_class(nb::module_ &m, const char *name, nb::handle metaclass,
                             nb::tuple bases, nb::dict ns) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = nb::str(name);
  nb::object cls = call(metaclass, {nb::str(name), bases, ns});
  m.attr(name) = cls;
  return cls;
}

// A plain class (no base but object) made by `type`.
inline nb::object make_plain_class(nb::module_ &m, const char *name, nb::dict ns) {
  return make_class(m, name, (PyObject *)&PyType_Type, nb::tuple(), ns);
}

// ------------------------------------------------------------------ docstrings

namespace detail {

// Give `obj`, an operation as it sits in a class namespace (a function, a
// kv::method, a property, or a staticmethod or classmethod around one), the
// docstring `doc`. A wrapper keeps its own copy of the function's docstring
// (3.10 on, and kv_compat_staticmethod_wraps before), so both are set.
inline void set_doc(nb::handle obj, nb::handle doc) {
  if (PyObject_TypeCheck(obj.ptr(), &PyStaticMethod_Type) ||
      PyObject_TypeCheck(obj.ptr(), &PyClassMethod_Type)) {
    set_doc(kv::getattr(obj, nb::str("__func__")), doc);
    if (!nb::hasattr(obj, "__dict__")) return;
  }
  kv::setattr(obj, nb::str("__doc__"), doc);
}

}  // namespace detail

using Docs = std::initializer_list<std::pair<const char *, const char *>>;

// Document the class `cls_name` of module `m` (bound as a module attribute)
// with `doc`, and each of its operations named in `ops` (found in the class's
// own namespace) with its text. A name the class does not define is an error.
inline void document(nb::handle m, const char *cls_name, const char *doc, Docs ops = {}) {
  nb::object cls = m.attr(cls_name);
  kv::setattr(cls, nb::str("__doc__"), nb::str(doc));
  nb::object ns = kv::getattr(cls, nb::str("__dict__"));
  for (auto &op : ops) {
    PyObject *raw = PyMapping_GetItemString(ns.ptr(), op.first);
    if (!raw) {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "%s.%s: no such operation to document", cls_name,
                   op.first);
      throw nb::python_error();
    }
    detail::set_doc(nb::steal(raw), nb::str(op.second));
  }
}

// Document the module-level functions of `m` named in `fns`.
inline void document_functions(nb::handle m, Docs fns) {
  for (auto &fn : fns) detail::set_doc(m.attr(fn.first), nb::str(fn.second));
}

// ------------------------------------------------------------------ C functions shared between modules

// The interpreter's dict for extension state, where the modules of the
// package keep what they share with each other (module namespaces are part
// of the API, so nothing shared goes there).
inline PyObject *interpreter_dict() {
  PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
    throw nb::python_error();
  }
  return dict;
}

// A C function of two objects that one extension module of the package offers
// another without a module attribute (module namespaces are part of the
// API): it is kept in the interpreter's dict for extension state under `key`.
// Returns its answer, a non-negative int, or -1 with a Python error set.
using SharedFn = int (*)(PyObject *, PyObject *);

// `F` as a SharedFn: a Python or C++ error becomes -1 with the error set.
template <int (*F)(nb::handle, nb::handle)>
int shared_fn_body(PyObject *a, PyObject *b) {
  return to_python([&] { return F(a, b); }, -1);
}

// The answer of the value writers' in-place entry points (`serialize_into`)
// when a part of what they wrote was made by a replaced operation, whose
// depth in message levels they cannot tell; otherwise they answer that depth.
constexpr int kLevelsUnknown = INT_MAX;

// A static operation's C++ body of one argument, offered to the modules that
// call the operation: while the operation looked up is still the original,
// they call the body directly. A new reference, or null with the error set.
using SharedUnary = PyObject *(*)(PyObject *);

template <nb::object (*F)(nb::handle)>
PyObject *shared_unary_body(PyObject *a) {
  return to_python([&] { return F(a).release().ptr(); }, (PyObject *)nullptr);
}

template <typename Fn>
inline void share_fn(const char *key, Fn fn) {
  PyObject *dict = interpreter_dict();
  nb::object capsule = steal_or_throw(PyCapsule_New((void *)fn, key, nullptr));
  if (PyDict_SetItemString(dict, key, capsule.ptr()) < 0) throw nb::python_error();
}

// The function shared under `key` (its module imported first).
template <typename Fn = SharedFn>
inline Fn shared_fn(const char *key) {
  PyObject *capsule = PyDict_GetItemString(interpreter_dict(), key);
  void *fn = capsule ? PyCapsule_GetPointer(capsule, key) : nullptr;
  if (!fn) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "%s is not loaded", key);
    throw nb::python_error();
  }
  return (Fn)fn;
}

// A static operation of another module, as imported, with the C++ body it
// shares under `key` (see SharedUnary).
struct SharedOp {
  Ref orig;
  SharedUnary body = nullptr;

  void bind(nb::handle op, const char *key) {
    orig = op;
    body = shared_fn<SharedUnary>(key);
  }

  // f(arg) for `f`, the operation looked up now: its body while it is the
  // original.
  nb::object call(nb::handle f, nb::handle arg) const {
    if (f.ptr() == orig.ptr()) return steal_or_throw(body(arg.ptr()));
    return kv::call(f, {arg});
  }
};

}  // namespace kv
