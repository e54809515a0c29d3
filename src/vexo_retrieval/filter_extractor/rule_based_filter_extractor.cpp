// Deterministic filter extraction: regular expressions and callables, compiled
// once at construction and checked against an optional metadata catalogue, turn
// a query into search text, filter clauses, query options and retriever
// parameters. Each protected step is a method a subclass may replace; while it
// is not replaced, extraction runs the C++ body directly.
#include "vexo_retrieval/filter_extractor/common.hpp"

namespace {

namespace nb = nanobind;

vx::Globals globals;
vx::Kept pattern_type, match_type;  // re.Pattern, re.Match
// re.Pattern.search, re.Match.group and str.strip, called on their exact types
// without a lookup per call (neither pattern nor match can be subclassed). A
// pattern or match of another engine is used through its own methods.
vx::Kept pattern_search, match_group, str_strip;

// The protected steps as defined here, to tell them from a replacement.
vx::Kept own_apply_query_rule, own_extract_from_match, own_apply_field_rule, own_resolve_field_value,
    own_resolve_collection_value, own_resolve_scalar_value, own_coerce_value, own_validate_field_value;

bool is_pattern(nb::handle rule) { return rule.type().is(pattern_type) || nb::isinstance(rule, pattern_type); }
bool is_callable_rule(nb::handle rule) { return PyCallable_Check(rule.ptr()) && !is_pattern(rule); }

nb::object strip(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return vx::call1(str_strip, text);
    return vx::Call().method(text, "strip");
}

// A protected step of `self` as it resolves now: ours (run in C++) or a
// replacement. Looked up on first use, so an extraction that never needs a step
// never reads it.
class Hook {
public:
    Hook(nb::handle self, vx::Name name, const vx::Kept& ours) : self_(self), name_(name), ours_(ours) {}
    bool own() {
        resolve();
        return own_;
    }
    nb::handle bound() {
        resolve();
        return bound_;
    }

private:
    void resolve() {
        if (bound_.is_valid()) return;
        bound_ = vx::getattr(self_, name_);
        own_ = vx::is_own(bound_, ours_);
    }
    nb::handle self_;
    vx::Name name_;
    const vx::Kept& ours_;
    nb::object bound_;
    bool own_ = false;
};

// What one extraction reads of the extractor, once.
struct Ctx {
    explicit Ctx(nb::handle self)
        : self(self),
          extract_from_match(self, "_extract_from_match", own_extract_from_match),
          resolve_collection(self, "_resolve_collection_value", own_resolve_collection_value),
          resolve_scalar(self, "_resolve_scalar_value", own_resolve_scalar_value),
          coerce(self, "_coerce_value", own_coerce_value),
          validate(self, "_validate_field_value", own_validate_field_value) {}
    nb::handle lookup() { return state(lookup_, "_catalog_lookup"); }
    nb::handle adapters() { return state(adapters_, "_type_adapters"); }
    nb::handle item_adapters() {
        if (!item_adapters_.is_valid()) item_adapters_ = vx::getattr(self, "_item_type_adapters", nb::none());
        return item_adapters_;
    }

    nb::handle self;
    Hook extract_from_match, resolve_collection, resolve_scalar, coerce, validate;

private:
    nb::handle state(nb::object& slot, vx::Name name) {
        if (!slot.is_valid()) slot = vx::getattr(self, name);
        return slot;
    }
    nb::object lookup_, adapters_, item_adapters_;
};

// ---------------------------------------------------------------------------
// Messages

[[noreturn]] void no_match(nb::handle input) {
    vx::raise(vx::Coded::Value, vx::message({"query rule produced no match for input: ", nb::repr(input),
                                             ". Adjust the rule pattern or the input and retry."}));
}

[[noreturn]] void cannot_coerce(nb::handle key, nb::handle raw, nb::handle python_type, nb::handle cause) {
    nb::str text = vx::message({"field ", nb::repr(key), ": extracted value ", nb::repr(raw), " cannot be coerced to ",
                                nb::repr(python_type), ". Provide a value of the expected type and retry."});
    if (cause.is_valid()) vx::raise_from(vx::Coded::Value, text, cause);
    vx::raise(vx::Coded::Value, text);
}

// adapter.validate_python(value), or the failure when it raises an Exception.
nb::object validated(nb::handle adapter, nb::handle value, nb::object& failure) {
    try {
        return vx::Call().arg(value).method(adapter, "validate_python");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = vx::exception_value(e);
        return nb::object();
    }
}

// The adapter of a field: the one stored at construction, else one built now.
nb::object field_adapter(nb::handle stored, nb::handle key, nb::handle descriptor) {
    nb::object adapter = vx::get(stored, key, nb::none());
    if (!adapter.is_none()) return adapter;
    return vx::call1(globals["TypeAdapter"], vx::getattr(descriptor, "python_type"));
}

// ---------------------------------------------------------------------------
// Matching

// match.group(which)
nb::object group(nb::handle match, nb::handle which) {
    if (match.type().is(match_type)) return vx::call2(match_group, match, which);
    return vx::Call().arg(which).method(match, "group");
}

nb::object extract_from_match_impl(nb::handle match) {
    nb::object groups = vx::getattr(vx::getattr(match, "re"), "groupindex");
    nb::handle value_name = vx::intern("value");
    if (vx::contains(groups, value_name)) return group(match, value_name);
    return group(match, vx::getattr(match, "lastindex").is_none() ? nb::int_(0) : nb::int_(1));
}

nb::object extract_from_match(Ctx& c, nb::handle match) {
    if (c.extract_from_match.own()) return extract_from_match_impl(match);
    return vx::call1(c.extract_from_match.bound(), match);
}

// The text a pattern finds in `input`, stripped; null when it finds nothing. A
// selected group that took no part in the match counts as nothing found.
nb::object search(Ctx& c, nb::handle pattern, nb::handle input) {
    nb::object match = is_pattern(pattern) ? vx::call2(pattern_search, pattern, input)
                                           : vx::Call().arg(input).method(pattern, "search");
    if (match.is_none()) return nb::object();
    nb::object text = extract_from_match(c, match);
    if (text.is_none()) return nb::object();
    return strip(text);
}

nb::object apply_query_rule_impl(Ctx& c, nb::handle rule, nb::handle input) {
    nb::object text;
    if (is_callable_rule(rule)) {
        nb::object value = vx::call1(rule, input);
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            vx::raise(vx::Coded::Value, vx::message({"query rule callable returned an unsupported value: ",
                                                     nb::repr(value),
                                                     ". Return a string or None from the rule and retry."}));
        if (value.is_none()) no_match(input);
        text = strip(value);
    } else {
        text = search(c, rule, input);
        if (!text.is_valid()) no_match(input);
    }
    if (!vx::truthy(text))
        vx::raise(vx::Coded::Value, vx::message({"query rule extracted empty string from input: ", nb::repr(input),
                                                 ". Adjust the rule pattern or the input and retry."}));
    return text;
}

// The raw value of a field rule; null for no value.
nb::object apply_field_rule_impl(Ctx& c, nb::handle rule, nb::handle input) {
    if (is_callable_rule(rule)) {
        nb::object value = vx::call1(rule, input);
        return value.is_none() ? nb::object() : value;
    }
    return search(c, rule, input);
}

// ---------------------------------------------------------------------------
// Resolution against the catalogue

nb::object coerce_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    nb::object python_type = vx::getattr(descriptor, "python_type");
    if (python_type.is(reinterpret_cast<PyObject*>(&PyBool_Type))) {
        nb::object lowered = vx::Call().method(raw, "lower");
        if (vx::contains(globals["_BOOL_TRUE_VALUES"], lowered)) return nb::borrow(Py_True);
        if (vx::contains(globals["_BOOL_FALSE_VALUES"], lowered)) return nb::borrow(Py_False);
        cannot_coerce(key, raw, python_type, nb::handle());
    }
    nb::object failure;
    nb::object value = validated(field_adapter(c.adapters(), key, descriptor), raw, failure);
    if (!value.is_valid()) cannot_coerce(key, raw, python_type, failure);
    return value;
}

nb::object coerce_value(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    if (c.coerce.own()) return coerce_value_impl(c, key, raw, descriptor);
    return vx::Call().arg(key).arg(raw).arg(descriptor)(c.coerce.bound());
}

nb::object resolve_scalar_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    if (PyUnicode_Check(raw.ptr()))
        return descriptor.is_none() ? nb::borrow(raw) : coerce_value(c, key, raw, descriptor);
    if (descriptor.is_none()) return nb::borrow(raw);
    // Validated against the type, kept as the callable returned it.
    nb::object failure;
    if (!validated(field_adapter(c.adapters(), key, descriptor), raw, failure).is_valid())
        vx::raise_from(vx::Coded::Value,
                       vx::message({"field ", nb::repr(key), ": callable returned ", nb::repr(raw), ", expected ",
                                    nb::repr(vx::getattr(descriptor, "python_type")),
                                    ". Provide a value of the expected type and retry."}),
                       failure);
    return nb::borrow(raw);
}

nb::object validate_field_value_impl(nb::handle key, nb::handle value, nb::handle descriptor) {
    nb::object allowed = vx::getattr(descriptor, "allowed_values");
    if (!allowed.is_none() && !vx::contains(allowed, value))
        vx::raise(vx::Coded::Value, vx::message({"field ", nb::repr(key), ": extracted value ", nb::repr(value),
                                                 " is not in allowed_values ", nb::repr(allowed),
                                                 ". Use one of the allowed values and retry."}));
    return nb::none();
}

nb::object item_type(nb::handle python_type);

// The type a collection element is checked against: a list field's item type, else the field's type.
nb::object element_type(nb::handle descriptor) {
    nb::object python_type = vx::getattr(descriptor, "python_type");
    nb::object item = item_type(python_type);
    return item.is_valid() ? item : python_type;
}

// Each element of a collection value, coerced one by one. A list-typed field
// checks its elements against the item type, so one extracted tag is a list of
// one tag; any other field checks them against its own type.
nb::object resolve_collection_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    nb::object items;
    if (PyList_Check(raw.ptr())) {
        items = nb::borrow(raw);
    } else {
        nb::list one;
        one.append(raw);
        items = one;
    }
    nb::handle items_by_key = c.item_adapters();
    nb::object adapter = items_by_key.is_none() ? nb::none() : vx::get(items_by_key, key, nb::none());
    if (adapter.is_none()) {
        // A catalogue field without a stored item adapter holds no list; for
        // any other key the descriptor's own type decides, as at construction.
        nb::object item;
        if (items_by_key.is_none() || !vx::contains(c.adapters(), key))
            item = item_type(vx::getattr(descriptor, "python_type"));
        adapter = item.is_valid() ? vx::call1(globals["TypeAdapter"], item) : field_adapter(c.adapters(), key, descriptor);
    }
    nb::object allowed = vx::getattr(descriptor, "allowed_values");
    nb::list out;
    vx::for_each(items, [&](nb::handle item) {
        nb::object failure;
        nb::object coerced = validated(adapter, item, failure);
        if (!coerced.is_valid())
            vx::raise_from(vx::Coded::Value,
                           vx::message({"field ", nb::repr(key), ": list element ", nb::repr(item),
                                        " cannot be coerced to ", nb::repr(element_type(descriptor)),
                                        ". Provide a value of the expected type and retry."}),
                           failure);
        if (!allowed.is_none() && !vx::contains(allowed, coerced))
            vx::raise(vx::Coded::Value, vx::message({"field ", nb::repr(key), ": list element ", nb::repr(coerced),
                                                     " is not in allowed_values ", nb::repr(allowed),
                                                     ". Use only allowed values and retry."}));
        out.append(coerced);
    });
    return out;
}

nb::object resolve_field_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle field_rule) {
    nb::object descriptor = vx::get(c.lookup(), key, nb::none());
    if (!descriptor.is_none() && vx::contains(globals["ARRAY_FILTER_OPERATORS"], vx::getattr(field_rule, "operator"))) {
        if (c.resolve_collection.own()) return resolve_collection_value_impl(c, key, raw, descriptor);
        return vx::Call().arg(key).arg(raw).arg(descriptor)(c.resolve_collection.bound());
    }
    nb::object value = c.resolve_scalar.own() ? resolve_scalar_value_impl(c, key, raw, descriptor)
                                            : vx::Call().arg(key).arg(raw).arg(descriptor)(c.resolve_scalar.bound());
    if (!descriptor.is_none()) {
        if (c.validate.own())
            validate_field_value_impl(key, value, descriptor);
        else
            vx::Call().arg(key).arg(value).arg(descriptor)(c.validate.bound());
    }
    return value;
}

// ---------------------------------------------------------------------------
// The methods

nb::object compile_rule(vx::Args& a) {
    nb::handle rule = a["rule"];
    if (PyUnicode_Check(rule.ptr())) return vx::call1(vx::getattr(globals["re"], "compile"), rule);
    return nb::borrow(rule);
}

nb::object compile_field_rules(vx::Args& a) {
    nb::handle self = a["self"], query_filter = a["query_filter"];
    nb::dict result;
    if (query_filter.is_none()) return result;
    bool checked = !vx::getattr(self, "_catalog").is_none();
    nb::object lookup = vx::getattr(self, "_catalog_lookup");
    vx::for_each(vx::Call().method(query_filter, "items"), [&](nb::handle entry) {
        std::vector<nb::object> pair = vx::unpack(entry, 2);
        nb::handle key = pair[0], field_rule = pair[1];
        if (checked) {
            if (!vx::contains(lookup, key)) {
                nb::object valid = vx::call1(vx::import_from("builtins", "sorted"), lookup);
                vx::raise(vx::Coded::Value,
                          vx::message({"query_filter key ", nb::repr(key), " is not in metadata_catalog; valid keys: ",
                                       nb::repr(valid), ". Use one of the valid keys and retry."}));
            }
            nb::object allowed = vx::getattr(vx::getitem(lookup, key), "allowed_operators");
            nb::object operator_ = vx::getattr(field_rule, "operator");
            if (!vx::contains(allowed, operator_))
                vx::raise(vx::Coded::Value, vx::message({"field ", nb::repr(key), ": operator ", nb::repr(operator_),
                                                         " is not in allowed_operators ", nb::repr(allowed),
                                                         ". Use one of the allowed operators and retry."}));
        }
        nb::object compiled = vx::Call().arg(vx::getattr(field_rule, "rule")).method(self, "_compile_rule");
        result[key] = nb::make_tuple(compiled, field_rule);
    });
    return result;
}

// The item type of a list-typed field (list, list[T], an optional of either), or null.
nb::object item_type(nb::handle python_type) {
    nb::object type = vexo_retrieval::filter_extractor::unwrap_optional(python_type);
    nb::object origin = vx::call1(globals["get_origin"], type);
    nb::handle list_type = reinterpret_cast<PyObject*>(&PyList_Type);
    if (type.is(list_type)) return globals["Any"];
    if (!origin.is(list_type)) return nb::object();
    nb::object args = vx::call1(globals["get_args"], type);
    return vx::len(args) == 1 ? vx::getitem(args, nb::int_(0)) : globals["Any"];
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], rules = a["rules"], catalog = a["metadata_catalog"];
    vx::setattr(self, "_rules", rules);
    vx::setattr(self, "_catalog", catalog);
    vx::setattr(self, "_retrieval_params_type", a["retrieval_params_type"]);
    nb::dict lookup, adapters, item_adapters;
    if (!catalog.is_none()) {
        nb::object fields = vx::getattr(catalog, "fields");
        vx::for_each(fields, [&](nb::handle field) { lookup[vx::getattr(field, "name")] = field; });
        nb::object adapter_cls = globals["TypeAdapter"];
        vx::for_each(fields, [&](nb::handle field) {
            nb::object python_type = vx::getattr(field, "python_type");
            nb::object name = vx::getattr(field, "name");
            adapters[name] = vx::call1(adapter_cls, python_type);
            nb::object item = item_type(python_type);
            if (item.is_valid())
                item_adapters[name] = vx::call1(adapter_cls, item);
            else if (vx::contains(item_adapters, name))  // a later namesake that holds no list
                vx::Call().arg(name).method(item_adapters, "pop");
        });
    }
    vx::setattr(self, "_catalog_lookup", lookup);
    vx::setattr(self, "_type_adapters", adapters);
    vx::setattr(self, "_item_type_adapters", item_adapters);
    nb::object query = vx::getattr(rules, "query");
    vx::setattr(self, "_compiled_query",
                query.is_none() ? nb::none() : vx::Call().arg(query).method(self, "_compile_rule"));
    vx::setattr(self, "_compiled_fields",
                vx::Call().arg(vx::getattr(rules, "query_filter")).method(self, "_compile_field_rules"));
    return nb::none();
}

// Appends the clause of one configured rule when it finds a value.
void apply_rule(Ctx& c, Hook& apply, Hook& resolve, nb::handle key, nb::handle compiled, nb::handle field_rule,
                nb::handle input, nb::list& clauses) {
    nb::object raw = apply.own() ? apply_field_rule_impl(c, compiled, input) : vx::call2(apply.bound(), compiled, input);
    if (!raw.is_valid() || raw.is_none()) return;
    nb::object value = resolve.own() ? resolve_field_value_impl(c, key, raw, field_rule)
                                     : vx::Call().arg(key).arg(raw).arg(field_rule)(resolve.bound());
    clauses.append(vx::Call()
                       .kw("key", key)
                       .kw("value", value)
                       .kw("operator", vx::getattr(field_rule, "operator"))(globals["FilterClause"]));
}

// The same for one entry of the compiled rules: a (compiled rule, field rule) pair.
void apply_entry(Ctx& c, Hook& apply, Hook& resolve, nb::handle key, nb::handle entry, nb::handle input,
                 nb::list& clauses) {
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        // The held tuple keeps both items alive.
        apply_rule(c, apply, resolve, key, PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1), input,
                   clauses);
        return;
    }
    std::vector<nb::object> pair = vx::unpack(entry, 2);
    apply_rule(c, apply, resolve, key, pair[0], pair[1], input, clauses);
}

vx::Coro extract(vx::Args a) {
    nb::handle self = a["self"], input = a["query"];
    Ctx c(self);

    nb::object compiled_query = vx::getattr(self, "_compiled_query");
    nb::object text;
    if (compiled_query.is_none()) {
        text = strip(input);
    } else {
        Hook apply(self, "_apply_query_rule", own_apply_query_rule);
        text = apply.own() ? apply_query_rule_impl(c, compiled_query, input)
                           : vx::call2(apply.bound(), compiled_query, input);
    }

    nb::list clauses;
    {
        Hook apply(self, "_apply_field_rule", own_apply_field_rule);
        Hook resolve(self, "_resolve_field_value", own_resolve_field_value);
        nb::object fields = vx::getattr(self, "_compiled_fields");
        if (PyDict_CheckExact(fields.ptr())) {
            // Each key and entry is held while host code runs: a rule may change the dict.
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(fields.ptr(), &pos, &k, &v)) {
                nb::object key = nb::borrow(k), entry = nb::borrow(v);
                apply_entry(c, apply, resolve, key, entry, input, clauses);
            }
        } else {
            vx::for_each(vx::Call().method(fields, "items"), [&](nb::handle item) {
                std::vector<nb::object> pair = vx::unpack(item, 2);
                apply_entry(c, apply, resolve, pair[0], pair[1], input, clauses);
            });
        }
    }
    nb::object query_filter = nb::none();
    if (clauses.size() > 0)
        query_filter = vx::Call()
                           .kw("filters", clauses)
                           .kw("condition", vx::getattr(globals["FilterCondition"], "AND"))(globals["QueryFilter"]);

    nb::object make_options = vx::getattr(vx::getattr(self, "_rules"), "query_options");
    nb::object options;
    if (make_options.is_none()) {
        options = vx::Call()(globals["QueryOptions"]);
    } else {
        options = vx::call1(make_options, input);
        if (!nb::isinstance(options, globals["QueryOptions"]))
            vx::raise(vx::Coded::Type,
                      "The query_options callable returned an unsupported value. Return valid query options and retry.");
    }
    nb::object params_type = vx::getattr(self, "_retrieval_params_type");
    nb::object params = params_type.is_none() ? nb::none() : vx::Call()(params_type);
    co_return vx::Call()
        .kw("query", text)
        .kw("query_filter", query_filter)
        .kw("query_options", options)
        .kw("retriever_params", params)(globals["FilterExtractionResult"]);
}

// The protected steps, as the host calls them.

nb::object apply_query_rule(vx::Args& a) {
    Ctx c(a["self"]);
    return apply_query_rule_impl(c, a["rule"], a["original_input"]);
}

nb::object extract_from_match_method(vx::Args& a) { return extract_from_match_impl(a["match"]); }

nb::object apply_field_rule(vx::Args& a) {
    Ctx c(a["self"]);
    nb::object raw = apply_field_rule_impl(c, a["compiled_rule"], a["original_input"]);
    return raw.is_valid() ? raw : nb::none();
}

nb::object resolve_field_value(vx::Args& a) {
    Ctx c(a["self"]);
    return resolve_field_value_impl(c, a["key"], a["raw"], a["field_rule"]);
}

nb::object resolve_collection_value(vx::Args& a) {
    Ctx c(a["self"]);
    return resolve_collection_value_impl(c, a["key"], a["raw"], a["descriptor"]);
}

nb::object resolve_scalar_value(vx::Args& a) {
    Ctx c(a["self"]);
    return resolve_scalar_value_impl(c, a["key"], a["raw"], a["descriptor"]);
}

nb::object coerce_value_method(vx::Args& a) {
    Ctx c(a["self"]);
    return coerce_value_impl(c, a["key"], a["raw"], a["descriptor"]);
}

nb::object validate_field_value(vx::Args& a) {
    return validate_field_value_impl(a["key"], a["value"], a["descriptor"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.filter_extractor.rule_based_filter_extractor", false) {
    m.attr("__doc__") = "Filter extraction by regular expressions and callables.";
    m.attr("re") = vx::import("re");
    vx::reexport(m, "typing", {"Any", "get_args", "get_origin"});
    vx::reexport(m, "pydantic", {"TypeAdapter"});
    vx::reexport(m, "vexo_datastore.core.filters.schema",
                 {"ARRAY_FILTER_OPERATORS", "FilterClause", "FilterCondition", "QueryFilter", "QueryOptions"});
    vx::reexport(m, "vexo_inference.schema.message", {"Message"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.filter_extractor", {"BaseFilterExtractor"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.schema",
                 {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FilterExtractionResult", "MetadataCatalog",
                  "RetrieverParamsType", "RuleBasedFilterConfig"});
    nb::handle frozenset = reinterpret_cast<PyObject*>(&PyFrozenSet_Type);
    m.attr("_BOOL_TRUE_VALUES") = vx::call1(frozenset, nb::make_tuple("1", "true", "yes"));
    m.attr("_BOOL_FALSE_VALUES") = vx::call1(frozenset, nb::make_tuple("0", "false", "no"));
    globals.bind(m);
    pattern_type = vx::getattr(m.attr("re"), "Pattern");
    pattern_search = vx::getattr(pattern_type, "search");
    match_type = vx::getattr(m.attr("re"), "Match");
    match_group = vx::getattr(match_type, "group");
    str_strip = vx::getattr(reinterpret_cast<PyObject*>(&PyUnicode_Type), "strip");

    vx::ClassBody body(m, "RuleBasedFilterExtractor", "Extracts filters from a query by configured rules.");
    auto method = [&](vx::Kept& keep, const char* name, std::vector<vx::Param> params, vx::SyncImpl impl,
                      const char* doc) {
        keep = body.function(name, std::move(params), impl, doc);
        body.attr(name, keep);
    };
    auto static_method = [&](vx::Kept* keep, const char* name, std::vector<vx::Param> params, vx::SyncImpl impl,
                             const char* doc) {
        nb::object fn = body.function(name, std::move(params), impl, doc);
        if (keep) *keep = fn;
        body.attr(name, vx::call1(vx::import_from("builtins", "staticmethod"), fn));
    };
    body.def("__init__",
             {"self", vx::arg("rules").ann("RuleBasedFilterConfig"),
              vx::arg("metadata_catalog", nb::none()).ann("MetadataCatalog | None"),
              vx::arg("retrieval_params_type", nb::none()).ann("RetrieverParamsType"), vx::returns("None")},
             init, "Compile the rules and check them against the catalogue.");
    static_method(nullptr, "_compile_rule", {vx::arg("rule").ann("ExtractorRule | Any"), vx::returns("re.Pattern[str] | Any")},
                  compile_rule, "A pattern string compiled; a compiled pattern or callable as it is.");
    body.def("_compile_field_rules",
             {"self", vx::arg("query_filter").ann("dict[str, FieldExtractionRule] | None"),
              vx::returns("dict[str, tuple[re.Pattern[str] | Any, FieldExtractionRule]]")},
             compile_field_rules, "Check each field rule against the catalogue and compile it.");
    body.def("_extract",
             {"self", vx::arg("query").ann("str"), vx::arg("history", nb::none()).ann("list[Message] | None"),
              vx::returns("FilterExtractionResult")},
             extract, "Apply the rules to the query.");
    method(own_apply_query_rule, "_apply_query_rule",
           {"self", vx::arg("rule").ann("re.Pattern[str] | Any"), vx::arg("original_input").ann("str"),
            vx::returns("str")},
           apply_query_rule, "The search text the query rule extracts.");
    static_method(&own_extract_from_match, "_extract_from_match", {vx::arg("match").ann("re.Match[str]"), vx::returns("str | None")},
                  extract_from_match_method, "The text a match contributes: the value group, group 1, or all of it.");
    method(own_apply_field_rule, "_apply_field_rule",
           {"self", vx::arg("compiled_rule").ann("re.Pattern[str] | Any"), vx::arg("original_input").ann("str"),
            vx::returns("Any")},
           apply_field_rule, "The raw value of one field rule, or None.");
    method(own_resolve_field_value, "_resolve_field_value",
           {"self", vx::arg("key").ann("str"), vx::arg("raw").ann("Any"), vx::arg("field_rule").ann("FieldExtractionRule"),
            vx::returns("Any")},
           resolve_field_value, "The clause value of a raw value.");
    method(own_resolve_collection_value, "_resolve_collection_value",
           {"self", vx::arg("key").ann("str"), vx::arg("raw").ann("Any"), vx::arg("descriptor").ann("FieldDescriptor"),
            vx::returns("list[Any]")},
           resolve_collection_value, "A new list of coerced values.");
    method(own_resolve_scalar_value, "_resolve_scalar_value",
           {"self", vx::arg("key").ann("str"), vx::arg("raw").ann("Any"),
            vx::arg("descriptor").ann("FieldDescriptor | None"), vx::returns("Any")},
           resolve_scalar_value, "One value, coerced or validated by the field's type.");
    method(own_coerce_value, "_coerce_value",
           {"self", vx::arg("key").ann("str"), vx::arg("raw").ann("str"), vx::arg("descriptor").ann("FieldDescriptor"),
            vx::returns("Any")},
           coerce_value_method, "A string converted to the field's type.");
    method(own_validate_field_value, "_validate_field_value",
           {"self", vx::arg("key").ann("str"), vx::arg("value").ann("Any"), vx::arg("descriptor").ann("FieldDescriptor"),
            vx::returns("None")},
           validate_field_value, "Refuse a value outside the field's allowed values.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseFilterExtractor")));
}
