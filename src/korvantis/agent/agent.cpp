// korvantis.agent.agent: the directed graph of skills of one agent.
//
// An Agent makes no skill object of its own: every graph node is what the
// training runtime's `create_actor` returns for a class and its arguments,
// every trainer comes from its `create_trainer` and every demonstration from
// its `create_demo`. Training walks the graph bottom-up, one batch of nodes
// after another, each node once all its trainable descendants are trained.
//
// Module globals (`logger`, `telemetry`, `nx`, `uuid`, the skill classes) are
// read from the module at call time, so tests and applications may replace
// them.
#include "kv.h"

#include <string>

namespace {

// Implements the Python class `Agent` as free functions that take `self` as a handle and keep the
// agent's state in its Python attributes. Callers assemble `graph` through add_skill, add_edge and
// add_selector_skill; a selector finds its children by id among the nodes already present, so
// children have to be added first. train then freezes the graph, has `skill_training_order`
// rebuilt from it and gives the ordered nodes one by one to trainers of the runtime.
// demo_all_skills walks the same graph and does not need the order. The interned names and module
// handles below are filled by the module initialiser, which has to run before any of these
// functions.
kv::Globals global;  // this module's globals, read at call time
kv::ModuleGlobal g_uuid, g_nx;

// Global names.
kv::Ref s_Abilitykind, s_Rotapicker, s_Skill, s_Freepicker, s_logger, s_telemetry;
// Attribute names.
kv::Ref s_uuid4, s_DiGraph, s_track, s_log, s_id, s_runtime, s_config, s_graph,
    s_skill_training_order, s_server, s_client, s_create_actor, s_create_trainer, s_create_demo,
    s_get_id, s_get_reward_func, s_is_trainable, s_get_name, s_scenarios, s_add_scenario,
    s_add_node, s_add_edge, s_nodes, s_descendants, s_freeze, s_is_weakly_connected,
    s_neighbors, s_predecessors, s_SELECTOR, s_train, s_demo, s_validate_graph,
    s_generate_training_order, s_append;
// Constant values.
kv::Ref c_agent_created, c_train_started, c_train_done, c_iterations, c_skill, c_slash, c_empty,
    c_space, c_bars, c_start, c_training_skill, c_training_selector, c_done, c_order_prefix,
    k_type;

// ------------------------------------------------------------------ helpers

Py_ssize_t length(nb::handle o) {
  // PyObject_Size answers -1 with a Python exception pending when `o` has no usable length; the
  // throw carries that exception on, so callers only see counts of 0 or more.
  Py_ssize_t n = PyObject_Size(o.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

using kv::plus;
using kv::text_form;

// Builds a new Python list that owns a reference to each item. The slots of a list from PyList_New
// start out as null, so all of them are filled before the list is handed to other code.
nb::object new_list(std::initializer_list<nb::handle> items) {
  nb::object list = kv::steal_or_throw(PyList_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  // PyList_SET_ITEM takes over a reference, while a handle only borrows one; without inc_ref the
  // list would later release references it never owned.
  for (nb::handle item : items) PyList_SET_ITEM(list.ptr(), i++, item.inc_ref().ptr());
  return list;
}

// logger.log(message, [tags...]), the logger read from the module now.
void log(nb::handle message, std::initializer_list<nb::handle> tags) {
  nb::object tag_list = new_list(tags);
  kv::call_method(global(s_logger), s_log, {message, tag_list});
}

// telemetry.track(event, properties), the client read from the module now.
void track(nb::handle event, nb::handle properties) {
  kv::call_method(global(s_telemetry), s_track, {event, properties});
}

// `node in batch` for some batch of the training order.
bool in_any_batch(nb::handle order, nb::handle node) {
  // Scans the batches from first to last and stops at the first hit. Membership follows Python's
  // `in`: the same object matches at once, other objects through `==`.
  nb::object batches = kv::iter(order);
  while (nb::object batch = kv::next(batches)) {
    // The result has three states: -1 for a comparison that raised, 0 for absent, 1 for present.
    // The error is sorted out first because -1 would otherwise count as true.
    int r = PySequence_Contains(batch.ptr(), node.ptr());
    if (r < 0) throw nb::python_error();
    if (r) return true;
  }
  return false;
}

// These three accessors read the attribute anew on every call, so a `graph` or
// `skill_training_order` assigned from Python is picked up by the next use.
nb::object graph(nb::handle self) { return kv::getattr(self, s_graph); }
nb::object graph_nodes(nb::handle self) { return kv::getattr(graph(self), s_nodes); }
nb::object training_order(nb::handle self) { return kv::getattr(self, s_skill_training_order); }

// nx.descendants(self.graph, node)
nb::object descendants_of(nb::handle self, nb::handle node) {
  // networkx returns the set of nodes reachable at any depth, without `node` itself, so a node
  // never waits for itself in generate_training_order, not even when it sits on a cycle.
  return kv::call(g_nx.attr(s_descendants), {graph(self), node});
}

// ------------------------------------------------------------------ construction

void init(nb::handle self, nb::handle runtime, nb::handle config) {
  // The test comes before the first setattr, so a rejected `config` leaves no attribute on `self`
  // and sends no event. Exact means that a subclass such as OrderedDict is refused too.
  kv::check_exact(config, &PyDict_Type, "config");
  // The id is the UUID object, not its text; the attribute and the event below share that one
  // object.
  nb::object id = kv::call(g_uuid.attr(s_uuid4), {});
  kv::setattr(self, s_id, id);
  kv::setattr(self, s_runtime, runtime);
  kv::setattr(self, s_config, config);
  kv::setattr(self, s_graph, kv::call(g_nx.attr(s_DiGraph), {}));
  kv::setattr(self, s_skill_training_order, nb::list());
  kv::setattr(self, s_server, nb::none());
  kv::setattr(self, s_client, nb::none());

  nb::dict properties;
  properties[s_id.h()] = id;
  properties[s_config.h()] = config;
  // Sent last, when the attributes are all in place; an exception from the tracker leaves the
  // constructor as its own error.
  track(c_agent_created, properties);
}

// ------------------------------------------------------------------ graph assembly

void add_scenarios(nb::handle node, nb::handle scenarios) {
  // Passes the scenarios on one at a time in their own order; an exception from `add_scenario`
  // ends the loop with the earlier ones already on the node.
  nb::object it = kv::iter(scenarios);
  while (nb::object scenario = kv::next(it)) kv::call_method(node, s_add_scenario, {scenario});
}

// Asks the skill for its id, reward function and trainability once, and lets the runtime turn the
// answers into a node. Nothing here looks for an existing node with the same id;
// add_selector_skill later links to every node that matches.
void add_skill(nb::handle self, nb::handle skill) {
  nb::object create_actor = kv::getattr(kv::getattr(self, s_runtime), s_create_actor);
  nb::object skill_id = kv::call_method(skill, s_get_id);
  nb::object reward_func = kv::call_method(skill, s_get_reward_func);
  nb::object trainable = kv::call_method(skill, s_is_trainable);
  nb::object node = kv::call(create_actor, {global(s_Skill), skill_id, reward_func, trainable});
  // The node gets its scenarios before it joins the graph, so an exception while copying them
  // leaves the graph as it was.
  add_scenarios(node, kv::getattr(skill, s_scenarios));
  // A frozen graph raises only here, after the runtime has already made the actor.
  kv::call_method(graph(self), s_add_node, {node});
}

// Uses both arguments as graph nodes just as they are, with no `create_actor` and no comparison of
// ids. networkx recognises a node by hash and equality, so linking a node made by add_skill takes
// an object equal to that node, for instance the one found in `graph.nodes`.
void add_edge(nb::handle self, nb::handle parent_skill, nb::handle child_skill) {
  kv::call_method(graph(self), s_add_edge, {parent_skill, child_skill});
}

// Adds the selector node first and its edges after it, child by child. There is no rollback: if
// the second of three children has no match, the selector and the edges of the first child remain
// in the graph when the exception leaves.
void add_selector_skill(nb::handle self, nb::handle parent_skill, nb::handle children_skills,
                        nb::handle fixed_order, nb::handle repeat) {
  // `fixed_order` is judged by Python truth, so 1 or a non-empty list selects Rotapicker as True
  // does; `repeat` goes to the runtime unconverted.
  nb::object cls = kv::truth(fixed_order) ? global(s_Rotapicker) : global(s_Freepicker);
  nb::object create_actor = kv::getattr(kv::getattr(self, s_runtime), s_create_actor);
  nb::object node = kv::call(create_actor, {cls, parent_skill, children_skills, repeat});
  add_scenarios(node, kv::getattr(parent_skill, s_scenarios));
  // The edges below need the selector as their source. From here on it is also one of the
  // candidates that the search for children runs through.
  kv::call_method(graph(self), s_add_node, {node});

  // A child is linked through every node that carries its identifier.
  nb::object children = kv::iter(children_skills);
  // `children_skills` has been handed to `create_actor` before it is walked here, so it should be
  // a collection that can be iterated more than once, such as a list. A child listed twice adds no
  // second edge, as a DiGraph keeps one edge per ordered pair.
  while (nb::object child = kv::next(children)) {
    bool found = false;
    nb::object nodes = kv::iter(graph_nodes(self));
    while (nb::object candidate = kv::next(nodes)) {
      nb::object candidate_id = kv::call_method(candidate, s_get_id);
      nb::object child_id = kv::call_method(child, s_get_id);
      // `==` itself, without the identity shortcut of RichCompareBool.
      if (kv::truth(kv::steal_or_throw(
              PyObject_RichCompare(candidate_id.ptr(), child_id.ptr(), Py_EQ)))) {
        // Both ends are already nodes, so the call adds an edge but no node; that keeps the
        // running iteration over the graph's nodes valid. The scan goes on after a match, so two
        // nodes with the child's id both get an edge.
        kv::call_method(graph(self), s_add_edge, {node, candidate});
        found = true;
      }
    }
    if (!found) {
      // The `%U` in the format below takes a Python str and nothing else, so the id is turned into
      // text first.
      nb::object shown = text_form(kv::call_method(child, s_get_id));
      PyErr_Format(PyExc_Exception,
                   "Couldn't find child skill `%U`, did you make sure to add it with "
                   "agent.add_skill?",
                   shown.ptr());
      // PyErr_Format only sets the pending exception; this throw picks it up and unwinds the C++
      // frames.
      throw nb::python_error();
    }
  }
}

// ------------------------------------------------------------------ training

// The names of the order, batch after batch: "A B |||C |||".
nb::object order_text(nb::handle order) {
  // Every name is followed by a space and every batch by bars. For [[A, B], [C]] the text grows to
  // "A ", "A B ", "A B |||", "A B |||C " and ends as "A B |||C |||".
  nb::object text = c_empty.obj();
  nb::object batches = kv::iter(order);
  while (nb::object batch = kv::next(batches)) {
    nb::object members = kv::iter(batch);
    while (nb::object node = kv::next(members)) {
      text = plus(text, text_form(kv::call_method(node, s_get_name)));
      text = plus(text, c_space);
    }
    text = plus(text, c_bars);
  }
  return text;
}

// Pass after pass, the trainable nodes whose trainable descendants all sit in
// earlier batches form the next batch; a pass that finds none ends it.
void generate_training_order(nb::handle self) {
  // The old order has to go first: in_any_batch would take its nodes as already placed and the
  // passes would skip them. A new list is assigned rather than the old one cleared, so whoever
  // still holds the earlier order keeps it unchanged.
  kv::setattr(self, s_skill_training_order, nb::list());
  // A pass that does not end the method places at least one node, so as many passes as nodes are
  // enough. For a trainable root over trainable A and B there are three: the first yields [A, B],
  // the second [root], the third finds nothing and returns.
  Py_ssize_t passes = length(graph_nodes(self));
  for (Py_ssize_t pass = 0; pass < passes; ++pass) {
    // The batch stays local until its pass is over. Were nodes put into the order at once,
    // in_any_batch would already see a child placed moments before, and its parent could land in
    // the same batch.
    nb::list skill_training_batch;
    nb::object nodes = kv::iter(graph_nodes(self));
    while (nb::object node = kv::next(nodes)) {
      if (in_any_batch(training_order(self), node)) continue;
      if (!kv::truth(kv::call_method(node, s_is_trainable))) continue;
      bool untrained_children = false;
      // Looks at descendants of any depth, not just direct children, because an untrainable node
      // in between must not hide a trainable one. With A -> B -> C and only B untrainable, C forms
      // the first batch and A the second.
      nb::object reachable = kv::iter(descendants_of(self, node));
      while (nb::object child = kv::next(reachable)) {
        // Untrainable descendants are passed over, since they never enter the order and waiting
        // for them would block the node for good.
        if (kv::truth(kv::call_method(child, s_is_trainable)) &&
            !in_any_batch(training_order(self), child)) {
          untrained_children = true;
        }
      }
      if (!untrained_children) skill_training_batch.append(node);
    }
    // This exit serves two cases: everything trainable is placed, or the remaining nodes wait for
    // each other. Neither raises, so a caller has to compare the order with the graph to tell them
    // apart, as validate_graph does.
    if (PyList_GET_SIZE(skill_training_batch.ptr()) == 0) return;
    kv::call_method(training_order(self), s_append, {skill_training_batch});
    // Logged after the append, so each line shows the whole order up to and including the new
    // batch, not the new batch alone.
    log(plus(c_order_prefix, order_text(training_order(self))), {c_skill});
  }
}

// Works out all four conditions before combining them, so an exception from a later one surfaces
// even when an earlier one is already false. The first asks for weak connectivity: the graph hangs
// together once edge directions are ignored.
bool validate_graph(nb::handle self) {
  bool strongly_connected = kv::truth(kv::call(g_nx.attr(s_is_weakly_connected), {graph(self)}));

  bool valid_num_children = true;
  {
    nb::object nodes = kv::iter(graph_nodes(self));
    while (nb::object node = kv::next(nodes)) {
      // On a DiGraph `neighbors` gives the successors, as an iterator without a length, hence the
      // counting by hand.
      nb::object successors = kv::iter(kv::call_method(graph(self), s_neighbors, {node}));
      Py_ssize_t count = 0;
      while (kv::next(successors)) ++count;
      // A count of 0 is a leaf and 2 or more is a real choice; only a single successor fails the
      // check.
      if (count == 1) valid_num_children = false;
    }
  }

  bool has_single_root;
  {
    // Gets one entry per incoming edge, not per node: a node with two parents is entered twice.
    // Its size is therefore the number of edges, and the ids in it are not looked at.
    nb::list has_predecessors;
    nb::object nodes = kv::iter(graph_nodes(self));
    while (nb::object node = kv::next(nodes)) {
      nb::object preds = kv::iter(kv::call_method(graph(self), s_predecessors, {node}));
      while (kv::next(preds)) has_predecessors.append(kv::call_method(node, s_get_id));
    }
    // Compares nodes with edges plus one. A selector over two children has 3 nodes and 2 edges,
    // and 3 == 2 + 1 holds; an added edge between the children makes it 3 against 4 and fails.
    // Together with weak connectivity this accepts graphs that are trees when directions are
    // ignored.
    has_single_root = length(graph_nodes(self)) == PyList_GET_SIZE(has_predecessors.ptr()) + 1;
  }

  bool all_nodes_in_skill_training_order = true;
  {
    nb::object nodes = kv::iter(graph_nodes(self));
    while (nb::object node = kv::next(nodes)) {
      // Untrainable nodes are exempt because generate_training_order leaves them out by design.
      if (kv::truth(kv::call_method(node, s_is_trainable)) &&
          !in_any_batch(training_order(self), node)) {
        all_nodes_in_skill_training_order = false;
      }
    }
  }
  return strongly_connected && valid_num_children && has_single_root &&
         all_nodes_in_skill_training_order;
}

// Runs its steps in a fixed order: start event, freeze, check, ordering, training, done event. An
// exception on the way skips all that follows, so the done event and the closing log line appear
// only after every ordered node has been trained.
void train(nb::handle self, nb::handle train_iters) {
  {
    nb::dict properties;
    properties[s_id.h()] = kv::getattr(self, s_id);
    track(c_train_started, properties);
  }
  // Freezing makes networkx's mutating methods raise, so the nodes and edges that the order is
  // computed from cannot change through them during training. Reading still works, and freezing
  // again does no harm, so train may be called repeatedly.
  kv::call(g_nx.attr(s_freeze), {graph(self)});
  log(c_start, {c_skill});
  // This and the next step go through Python attribute lookup on `self`, not straight to the C++
  // functions, so an override in a subclass takes effect. The returned bool is dropped, but an
  // exception still ends the training.
  kv::call_method(self, s_validate_graph);
  kv::call_method(self, s_generate_training_order);

  // Starts as a null object, which is distinct from Python's None; the test before the closing log
  // line relies on that to recognise an empty order.
  nb::object last;  // the last node trained
  nb::object batches = kv::iter(training_order(self));
  while (nb::object batch = kv::next(batches)) {
    nb::object members = kv::iter(batch);
    while (nb::object node = kv::next(members)) {
      log(c_training_skill, {c_skill, kv::call_method(node, s_get_id)});
      nb::object descendants = descendants_of(self, node);
      nb::object trainer;
      // The node's place in the graph decides, not its class: any node with something below it,
      // trainable or not, is trained as a selector, including one that came from add_skill and got
      // its edge through add_edge.
      if (length(descendants) > 0) {
        log(c_training_selector, {c_skill, kv::call_method(node, s_get_id)});
        nb::object create_trainer = kv::getattr(kv::getattr(self, s_runtime), s_create_trainer);
        nb::object config = kv::getattr(self, s_config);
        nb::object selector = kv::getattr(global(s_Abilitykind), s_SELECTOR);
        // `k_type` names the last argument, so `node` and `config` are positional and `selector`
        // arrives as the keyword `type`.
        trainer = kv::call_kw(create_trainer, {node, config, selector}, k_type);
      } else {
        nb::object create_trainer = kv::getattr(kv::getattr(self, s_runtime), s_create_trainer);
        // For a leaf the keyword is left out altogether, so whatever `create_trainer` does without
        // a `type` applies.
        trainer = kv::call(create_trainer, {node, kv::getattr(self, s_config)});
      }
      // The next trainer is requested only after this call returns, which is what puts the
      // training of descendants ahead of the nodes above them.
      kv::call_method(trainer, s_train, {train_iters});
      last = node;
    }
  }

  {
    nb::dict properties;
    properties[s_id.h()] = kv::getattr(self, s_id);
    properties[c_iterations.h()] = train_iters;
    track(c_train_done, properties);
  }
  // With nothing ordered there is no last node: the closing line carries the
  // "skill" tag alone, as the opening one does.
  if (last) {
    // The closing line names only the last node trained, which belongs to the last batch.
    log(c_done, {c_skill, kv::call_method(last, s_get_id)});
  } else {
    log(c_done, {c_skill});
  }
}

// ------------------------------------------------------------------ demonstration

void demo_all_skills(nb::handle self, nb::handle save_directory) {
  // Covers untrainable nodes as well, and asks neither for a training order nor for a finished
  // training.
  nb::object nodes = kv::iter(graph_nodes(self));
  while (nb::object node = kv::next(nodes)) {
    nb::object create_demo = kv::getattr(kv::getattr(self, s_runtime), s_create_demo);
    nb::object demo = kv::call(create_demo, {node, kv::getattr(self, s_config)});
    // Joined as text and nothing more: no "~" expansion, no normalising.
    nb::object path = plus(save_directory, c_slash);
    // str() makes ids that are not text usable in the path. With the default directory and the id
    // 7 the demo receives "~/videos/7"; a directory that already ends in a slash gives a double
    // one.
    nb::object shown = nb::str(kv::call_method(node, s_get_id));
    path = plus(path, shown);
    kv::call_method(demo, s_demo, {path});
  }
}

// ------------------------------------------------------------------ class building

using Ann = std::initializer_list<std::pair<const char *, const char *>>;

// Wrap `fn` as a method of `Agent` that introspects like a Python function:
// qualified name, signature and defaults, no docstring, annotations stored
// as text (and left out of the signature).
nb::object finish(nb::module_ &m, const char *name, nb::object fn,
                  std::initializer_list<kv::Param> params, Ann annotations) {
  return kv::text_annotated_method(m, "Agent", name, fn, params, annotations);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  // The module has to be bound before anything calls `global(...)`, which looks names up in it.
  global.bind(m);

  // The strings have to match the Python names exactly, as they are what attributes, methods and
  // module globals are looked up by at run time; a typo here shows up only when the function using
  // it is called.
  s_Abilitykind = kv::intern("Abilitykind");
  s_Rotapicker = kv::intern("Rotapicker");
  s_Skill = kv::intern("Skill");
  s_Freepicker = kv::intern("Freepicker");
  s_logger = kv::intern("logger");
  s_telemetry = kv::intern("telemetry");
  s_uuid4 = kv::intern("uuid4");
  s_DiGraph = kv::intern("DiGraph");
  s_track = kv::intern("track");
  s_log = kv::intern("log");
  s_id = kv::intern("id");
  s_runtime = kv::intern("runtime");
  s_config = kv::intern("config");
  s_graph = kv::intern("graph");
  s_skill_training_order = kv::intern("skill_training_order");
  s_server = kv::intern("server");
  s_client = kv::intern("client");
  s_create_actor = kv::intern("create_actor");
  s_create_trainer = kv::intern("create_trainer");
  s_create_demo = kv::intern("create_demo");
  s_get_id = kv::intern("get_id");
  s_get_reward_func = kv::intern("get_reward_func");
  s_is_trainable = kv::intern("is_trainable");
  s_get_name = kv::intern("get_name");
  s_scenarios = kv::intern("scenarios");
  s_add_scenario = kv::intern("add_scenario");
  s_add_node = kv::intern("add_node");
  s_add_edge = kv::intern("add_edge");
  s_nodes = kv::intern("nodes");
  s_descendants = kv::intern("descendants");
  s_freeze = kv::intern("freeze");
  s_is_weakly_connected = kv::intern("is_weakly_connected");
  s_neighbors = kv::intern("neighbors");
  s_predecessors = kv::intern("predecessors");
  s_SELECTOR = kv::intern("SELECTOR");
  s_train = kv::intern("train");
  s_demo = kv::intern("demo");
  s_validate_graph = kv::intern("validate_graph");
  s_generate_training_order = kv::intern("generate_training_order");
  s_append = kv::intern("append");
  c_agent_created = kv::intern("agent_created");
  c_train_started = kv::intern("agent_train_started");
  c_train_done = kv::intern("agent_train_done");
  c_iterations = kv::intern("iterations");
  c_skill = kv::intern("skill");
  c_slash = kv::intern("/");
  c_empty = kv::intern("");
  c_space = kv::intern(" ");
  c_bars = kv::intern("|||");
  c_start = kv::intern("Start training!");
  c_training_skill = kv::intern("Training skill");
  c_training_selector = kv::intern("Training selector skill!");
  c_done = kv::intern("Training done!");
  c_order_prefix = kv::intern("skill training order: ");
  k_type = kv::names({"type"});

  // Module body, in the order a Python module would bind its globals.
  g_uuid = kv::ModuleGlobal::bind(m, "uuid", kv::import("uuid"));
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  nb::object telemetry_util = kv::import("korvantis.utils.telemetry");
  m.attr("telemetry_util") = telemetry_util;
  g_nx = kv::ModuleGlobal::bind(m, "nx", kv::import("networkx"));
  // The four classes are stored under the same names that the functions look up through `global`,
  // so renaming one means changing its interned string too.
  m.attr("Abilitykind") = kv::import_attr("korvantis.agent.skill.abilitykind", "Abilitykind");
  m.attr("Rotapicker") = kv::import_attr("korvantis.agent.skill.rotapicker", "Rotapicker");
  m.attr("Skill") = kv::import_attr("korvantis.agent.skill.skill", "Skill");
  m.attr("Freepicker") = kv::import_attr("korvantis.agent.skill.freepicker", "Freepicker");
  // Both objects are stored as module attributes because log() and track() fetch them by name on
  // every call; assigning another object to the attribute redirects the calls that follow.
  m.attr("logger") = kv::call(logger_util.attr("get_logger"), {m.attr("__name__")});
  m.attr("telemetry") = kv::call(telemetry_util.attr("create"), {m.attr("__name__")});

  // These objects are the defaults shown in the introspected signature, while the values in
  // `nb::arg(...) = ...` are the ones used in a call. Each default is thus written twice, and the
  // two must be changed together.
  nb::object false_default = nb::bool_(false);
  nb::object iters_default = nb::int_(1000);
  nb::object videos = nb::str("~/videos");

  nb::dict ns;
  // `.none()` lets None through the argument binding, so a `config` of None reaches the exact type
  // test in init and is refused there.
  ns["__init__"] = finish(
      m, "__init__",
      kv::instance_fn("__init__", &init, nb::arg("runtime").none(), nb::arg("config").none()),
      {{"runtime", {}}, {"config", {}}}, {{"config", "dict"}});
  ns["add_skill"] =
      finish(m, "add_skill", kv::instance_fn("add_skill", &add_skill, nb::arg("skill").none()),
             {{"skill", {}}}, {{"skill", "Skill"}, {"return", "None"}});
  ns["add_edge"] = finish(m, "add_edge",
                          kv::instance_fn("add_edge", &add_edge, nb::arg("parent_skill").none(),
                                          nb::arg("child_skill").none()),
                          {{"parent_skill", {}}, {"child_skill", {}}},
                          {{"parent_skill", "Skill"}, {"child_skill", "Skill"}, {"return", "None"}});
  ns["add_selector_skill"] = finish(
      m, "add_selector_skill",
      kv::instance_fn("add_selector_skill", &add_selector_skill, nb::arg("parent_skill").none(),
                      nb::arg("children_skills").none(), nb::arg("fixed_order").none() = false,
                      nb::arg("repeat").none() = false),
      {{"parent_skill", {}}, {"children_skills", {}}, {"fixed_order", false_default},
       {"repeat", false_default}},
      {{"parent_skill", "Skill"}, {"fixed_order", "bool"}, {"return", "None"}});
  ns["train"] = finish(
      m, "train", kv::instance_fn("train", &train, nb::arg("train_iters").none() = 1000),
      {{"train_iters", iters_default}}, {});
  // train calls this method and validate_graph by name on `self`, so their keys in the namespace
  // must stay equal to the interned strings.
  ns["generate_training_order"] =
      finish(m, "generate_training_order",
             kv::instance_fn("generate_training_order", &generate_training_order), {}, {});
  ns["validate_graph"] =
      finish(m, "validate_graph", kv::instance_fn("validate_graph", &validate_graph), {}, {});
  ns["demo_all_skills"] =
      finish(m, "demo_all_skills",
             kv::instance_fn("demo_all_skills", &demo_all_skills,
                             nb::arg("save_directory").none() = "~/videos"),
             {{"save_directory", videos}}, {});
  kv::make_plain_class(m, "Agent", ns);
  kv::document(
      m, "Agent",
      "The directed graph of an agent's skills, built and trained through a training runtime:\n"
      "every node is what the runtime's `create_actor` returns, every trainer comes from its\n"
      "`create_trainer` and every demonstration from its `create_demo`.\n"
      "\n"
      "Agent(runtime, config) keeps `runtime` and `config` (handed unchanged to the runtime),\n"
      "starts an empty `graph` (a networkx `DiGraph`) and `skill_training_order`, gives the agent\n"
      "an `id` (a uuid4) and sends the telemetry event \"agent_created\". Raises TypeError\n"
      "\"Argument 'config' has incorrect type (expected dict, got ...)\" for a `config` that is\n"
      "not exactly a dict.",
      {{"add_skill",
        "Add a node for `skill` to the graph and return None: the runtime's\n"
        "`create_actor(Skill, skill.get_id(), skill.get_reward_func(), skill.is_trainable())`\n"
        "makes it, and it receives each of the skill's scenarios through `add_scenario`; the\n"
        "skill object itself does not enter the graph. Raises networkx's error once `train` has\n"
        "frozen the graph, and what the runtime or the skill raises."},
       {"add_edge",
        "Add an edge from `parent_skill` to `child_skill` to the graph and return None; either\n"
        "one that is not in the graph yet becomes a node. Raises networkx's error once `train`\n"
        "has frozen the graph."},
       {"add_selector_skill",
        "Add a selector node for `parent_skill` over `children_skills` and return None: the\n"
        "runtime's `create_actor(cls, parent_skill, children_skills, repeat)` makes it, `cls`\n"
        "being `Rotapicker` when `fixed_order` is true, else `Freepicker`; it receives the\n"
        "parent's scenarios, joins the graph, and gets an edge to every node whose `get_id`\n"
        "equals a child's. Raises Exception \"Couldn't find child skill `<id>`, did you make\n"
        "sure to add it with agent.add_skill?\" for a child that matches no node (what was added\n"
        "before stays), networkx's error once `train` has frozen the graph, and what the runtime\n"
        "raises."},
       {"train",
        "Train every node of the training order through the runtime and return None. Sends\n"
        "\"agent_train_started\", freezes the graph for good, logs \"Start training!\", runs\n"
        "`validate_graph` and ignores its answer (a graph that fails it trains all the same, with\n"
        "no error and no log line about it), runs `generate_training_order`, then, batch after\n"
        "batch, asks the runtime's `create_trainer(node, config)` for a trainer\n"
        "(with `type=Abilitykind.SELECTOR` for a node with descendants) and calls its\n"
        "`train(train_iters)`; at the end it sends \"agent_train_done\" and logs \"Training\n"
        "done!\". Raises networkx's error for a graph without nodes; an error of the runtime or\n"
        "of a trainer stops the training there."},
       {"generate_training_order",
        "Rebuild `skill_training_order`, bottom-up batches of graph nodes, and return None: each\n"
        "batch holds, in graph order, the trainable nodes whose trainable descendants all sit in\n"
        "earlier batches, and the order so far is logged after each batch. A node that is not\n"
        "trainable is never ordered; nor is a trainable node on a cycle with another trainable\n"
        "node, nor any trainable node above one."},
       {"validate_graph",
        "Return True when the graph is weakly connected, no node has exactly one successor, it\n"
        "has one edge fewer than nodes, and every trainable node is in `skill_training_order` as\n"
        "it stands; otherwise False. Changes nothing. The order is built by\n"
        "`generate_training_order`, which `train` runs after this check, so the answer means\n"
        "something only after `generate_training_order` or a `train`: before either, it is\n"
        "False whenever a node is trainable. Raises networkx's error for a graph without nodes."},
       {"demo_all_skills",
        "Run a demonstration of every graph node, in the order the nodes were added, and return\n"
        "None: the runtime's `create_demo(node, config)` makes it, and its `demo` is called with\n"
        "`save_directory + \"/\" + str(node.get_id())`, joined as text (\"~\" is not expanded and\n"
        "no directory is made)."}});
}
