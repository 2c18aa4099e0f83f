#pragma once
// The three places a workflow runs JavaScript: a template expression that is not a plain path, a
// transform.code node's body and the "regex" condition. Data goes into a script only as JSON
// text inside string literals that the script hands to JSON.parse, and the result comes back as
// the text of JSON.stringify, so inputs (webhook bodies, HTTP responses, node outputs) never
// become source code: only what the workflow's author wrote is compiled. Each evaluation runs in
// a fresh context of the script helper (script_client), within its time and memory limits.
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/nodes/expression_scope.hpp"

namespace velmora {

class ScriptClient;

// The value's compact JSON text, written as a JavaScript string literal.
std::string json_literal(const Json& value);
// The text as a string literal (quotes, backslashes and control characters escaped).
std::string string_literal(std::string_view text);

// The script texts, filled in.
std::string expression_script(std::string_view expression, const ExpressionScope& scope);
std::string code_definition_script(std::string_view code);
std::string code_call_script(const Json& input, const Json& vars, const Json& env);
std::string regex_test_script(std::string_view pattern, std::string_view subject);

// The value of the expression; none for undefined. Never fails: an error is the text value
// "[expression error: …]".
Task<std::optional<Json>> eval_js_expression(ScriptClient& scripts, std::string_view expression,
                                             const ExpressionScope& scope);

struct CodeNodeResult {
    Json vars;
    Json output;
    Json env;
};

// Runs a transform.code body as function(input, vars, env). The error texts: "Code did not
// compile: …", the script's error message, or the time and memory limits' sentences.
Task<Result<CodeNodeResult>> run_code_node(ScriptClient& scripts, std::string_view code, const Json& input,
                                           const Json& vars, const Json& env);

// Whether the pattern (no flags) matches the subject; false for an invalid pattern or any failure.
Task<bool> regex_test(ScriptClient& scripts, std::string_view pattern, std::string_view subject);

// "SyntaxError: Unexpected token" becomes "Unexpected token": a leading name of ASCII letters
// and digits followed by ": " goes; any other text stays whole.
std::string clean_error_text(std::string_view text);

}  // namespace velmora
