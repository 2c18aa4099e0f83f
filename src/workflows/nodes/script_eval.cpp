#include "workflows/nodes/script_eval.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora {

namespace {

constexpr std::string_view kExpressionWrapper =
    "(function() { var input = JSON.parse({}); var vars = JSON.parse({}); var nodes = JSON.parse({}); var env = "
    "JSON.parse({}); var item{}; var index{}; try { var __r = ({}); return JSON.stringify({ ok: true, u: __r === "
    "undefined, r: __r === undefined ? null : __r }); } catch (e) { return JSON.stringify({ ok: false, m: String((e "
    "&& e.message) || e) }); } })()";

constexpr std::string_view kCodeDefinitionStart = "var __avmo_fn = (function(input, vars, env) {";
constexpr std::string_view kCodeDefinitionEnd = "});";

constexpr std::string_view kCodeCallScript =
    "(function() { var __in = JSON.parse({}); var __vars = JSON.parse({}); var __env = JSON.parse({}); try { var __r = "
    "__avmo_fn(__in, __vars, __env); if (__r && typeof __r.then === 'function') { throw new Error('transform.code "
    "returned a Promise; async code is not supported.'); } return JSON.stringify({ ok: true, u: __r === undefined, r: "
    "__r === undefined ? null : __r, v: __vars, e: __env }); } catch (e) { return JSON.stringify({ ok: false, m: "
    "String((e && e.message) || e) }); } })()";

constexpr std::string_view kRegexTestScript =
    "(function() { try { return new RegExp({}).test({}); } catch (e) { return false; } })()";

// Each "{}" of the template takes the next argument; the arguments themselves are not scanned.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    size_t size = tmpl.size();
    for (auto a : args) size += a.size();
    out.reserve(size);
    auto next = args.begin();
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

const Json& object_or_empty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

// " = JSON.parse(<literal>)" for a value that is there; nothing, so the variable is declared
// undefined, for one that is not.
std::string binding_part(const std::optional<Json>& value) {
    if (!value) return "";
    return " = JSON.parse(" + json_literal(*value) + ")";
}

std::string failure_text(const ScriptFailure& failure) {
    return failure.from_engine ? clean_error_text(failure.message) : failure.message;
}

Json expression_error(std::string_view message) { return Json("[expression error: " + std::string(message) + "]"); }

bool is_true(const Json& envelope, std::string_view key) {
    const Json* v = json_member(envelope, key);
    return v && v->is_boolean() && v->get<bool>();
}


}  // namespace

std::string string_literal(std::string_view text) {
    std::string literal = dump_json(Json(std::string(text)));
    if (literal.size() < 2 || literal.front() != '"') return "\"\"";
    return literal;
}

std::string json_literal(const Json& value) {
    const std::string literal = string_literal(dump_json(value));
    return literal == "\"\"" ? std::string("\"null\"") : literal;
}

std::string expression_script(std::string_view expression, const ExpressionScope& scope) {
    const std::string input = json_literal(scope.input);
    const std::string vars = json_literal(object_or_empty(scope.vars));
    const std::string nodes = json_literal(object_or_empty(scope.nodes));
    const std::string env = json_literal(object_or_empty(scope.env));
    const std::string item = binding_part(scope.item);
    const std::string index = binding_part(scope.index);
    return fill(kExpressionWrapper, {input, vars, nodes, env, item, index, expression});
}

std::string code_definition_script(std::string_view code) {
    std::string out;
    out.reserve(kCodeDefinitionStart.size() + code.size() + kCodeDefinitionEnd.size() + 2);
    out += kCodeDefinitionStart;
    out += '\n';
    out += code;
    out += '\n';
    out += kCodeDefinitionEnd;
    return out;
}

std::string code_call_script(const Json& input, const Json& vars, const Json& env) {
    const std::string in = json_literal(input);
    const std::string v = json_literal(object_or_empty(vars));
    const std::string e = json_literal(object_or_empty(env));
    return fill(kCodeCallScript, {in, v, e});
}

std::string regex_test_script(std::string_view pattern, std::string_view subject) {
    const std::string p = string_literal(pattern);
    const std::string s = string_literal(subject);
    return fill(kRegexTestScript, {p, s});
}

Task<std::optional<Json>> eval_js_expression(ScriptClient& scripts, std::string_view expression,
                                             const ExpressionScope& scope) {
    std::vector<std::string> texts{expression_script(expression, scope)};
    const ScriptOutcome outcome = co_await scripts.evaluate(std::move(texts));
    if (!outcome) co_return expression_error(failure_text(outcome.error()));
    if (!outcome->text) co_return std::nullopt;
    auto envelope = parse_json(*outcome->text);
    if (!envelope) co_return expression_error(envelope.error());
    if (is_true(*envelope, "ok")) {
        if (is_true(*envelope, "u")) co_return std::nullopt;
        co_return json_member_or_null(*envelope, "r");
    }
    co_return expression_error(value_to_string_or_empty(json_member_or_null(*envelope, "m")));
}

Task<Result<CodeNodeResult>> run_code_node(ScriptClient& scripts, std::string_view code, const Json& input,
                                           const Json& vars, const Json& env) {
    std::vector<std::string> texts{code_definition_script(code), code_call_script(input, vars, env)};
    const ScriptOutcome outcome = co_await scripts.evaluate(std::move(texts));
    if (!outcome) {
        const ScriptFailure& f = outcome.error();
        if (f.stage == size_t{0}) co_return fail("Code did not compile: " + failure_text(f));
        co_return fail(failure_text(f));
    }
    CodeNodeResult result{object_or_empty(vars), Json(), object_or_empty(env)};
    if (!outcome->text) co_return result;
    auto envelope = parse_json(*outcome->text);
    if (!envelope) co_return fail(envelope.error());
    if (!is_true(*envelope, "ok")) co_return fail(value_to_string_or_empty(json_member_or_null(*envelope, "m")));
    if (!is_true(*envelope, "u")) result.output = json_member_or_null(*envelope, "r");
    if (const Json* v = json_member(*envelope, "v"); v && v->is_object()) result.vars = *v;
    if (const Json* e = json_member(*envelope, "e"); e && e->is_object()) result.env = *e;
    co_return result;
}

Task<bool> regex_test(ScriptClient& scripts, std::string_view pattern, std::string_view subject) {
    std::vector<std::string> texts{regex_test_script(pattern, subject)};
    const ScriptOutcome outcome = co_await scripts.evaluate(std::move(texts));
    co_return outcome && outcome->truthy;
}

std::string clean_error_text(std::string_view text) {
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::string(text);
    for (size_t i = 0; i < colon; ++i)
        if (!is_ascii_alnum(text[i])) return std::string(text);
    return std::string(text.substr(colon + 2));
}

}  // namespace velmora
