#pragma once
// The templates of node parameters: "{{ expression }}" anywhere in a text. A parameter that is
// one expression alone takes the expression's value with its JSON type; expressions inside other
// text are written into it as text. Plain paths (input.name, vars.count, nodes.fetch.items[0])
// are read directly and never reach the script helper; anything else is JavaScript.
//
// cred.<name>.<field> never gives the secret: it leaves a marker (U+0001, name.field, U+0001) in
// the rendered value, and only resolve_credential_markers, which the executor calls for the
// node types that may use credentials, puts the stored field in its place. Every other
// expression's value is cleaned of U+0001, so data can never turn into a credential reference.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "workflows/nodes/expression_scope.hpp"

namespace velmora {

class ScriptClient;

inline constexpr char kCredentialMarker = '\x01';

// Renders a parameter value of any type: arrays and objects element by element (keys never),
// texts by their templates; other values are returned as they are. Never fails.
Task<Json> render_template(const Json& value, const ExpressionScope& scope, ScriptClient& scripts);

// The text between "{{" and "}}": a plain path, else JavaScript; none for undefined (an empty
// expression too). Errors come back as the text "[expression error: …]".
Task<std::optional<Json>> eval_expression(std::string_view text, const ExpressionScope& scope, ScriptClient& scripts);

// The index in `text` (what follows "{{") of the first "}" of the closing "}}", or none. Works on
// bytes as written: the first byte is never looked at, quoted runs and braces of object literals
// from the second byte on do not close the expression.
std::optional<size_t> find_template_close(std::string_view text);

// An ASCII letter, "_" or "$", then letters, digits, "_", "$", "[", "]" and single dots, not
// ending in a dot.
bool is_simple_path(std::string_view trimmed);
// input, vars, nodes, env, item and index followed by a path; cred.<rest> gives its marker;
// any other root, or a missing step, is undefined.
std::optional<Json> resolve_simple_path(std::string_view trimmed, const ExpressionScope& scope);

// The value at a dotted path with [n] indices ("items[2].name"); the value itself for an empty
// path, null for a missing step. A text's "length" counts UTF-16 units; its indices count
// characters.
Json value_at_path(const Json& value, std::string_view path);

// Null: none; an array: its elements; anything else: itself alone.
std::vector<Json> as_items(const Json& value);

// A copy with every U+0001 removed from every text inside it.
Json strip_credential_markers(Json value);

// A credential put in place of a marker: the secret and the marker's text ("github.token").
struct ResolvedSecret {
    std::string secret;
    std::string marker;
};

// Every marker in every text of the value replaced by data[field] of the credential named in it
// (names compared trimmed and lower-cased), or by nothing when there is none. `used` collects
// what was put in, so that what the user is shown can leave it out.
Json resolve_credential_markers(const Json& value, const Json& credentials,
                                std::vector<ResolvedSecret>* used = nullptr);

// A copy fit to be shown: every text in which a secret of `used` appears has it replaced by
// the template it came from ("{{cred.github.token}}").
Json hide_resolved_secrets(const Json& value, const std::vector<ResolvedSecret>& used);

// White_Space characters and U+FEFF, which may surround a parameter that is one expression.
bool is_template_space(char32_t c);

}  // namespace velmora
