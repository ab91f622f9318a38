#pragma once

#include <node_api.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

// Node-API plumbing of the SQL addon: C++ exceptions become JavaScript ones, and values
// cross as the JSON the shell's bridge carries.
namespace tolvek::node {

// Reach JavaScript as a TypeError (an argument of the wrong kind) or a RangeError (too
// few or too many values); every other std::exception as an Error with its text.
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct RangeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws when a Node-API call failed (leaving an exception JavaScript already has pending).
void check(napi_env env, napi_status status);

using Body = napi_value (*)(napi_env env, const std::vector<napi_value>& arguments);
// Runs `body` with the call's first `count` arguments (undefined where not given) and
// turns what it throws into a JavaScript exception.
napi_value guarded(napi_env env, napi_callback_info info, size_t count, Body body);

template <size_t Count, Body body>
napi_value function(napi_env env, napi_callback_info info) {
    return guarded(env, info, Count, body);
}

napi_valuetype typeOf(napi_env env, napi_value value);
// Throws TypeError "<what> must be a string" for anything else.
std::string stringOf(napi_env env, napi_value value, const char* what);

// `value` as JSON.stringify writes it on its way to the shell (undefined: null).
nlohmann::json jsonOf(napi_env env, napi_value value);
// null, a boolean, a number (a whole one in the 64-bit range as an integer) or a string as
// JSON; TypeError for anything else.
nlohmann::json primitiveJson(napi_env env, napi_value value);
// `value` as JSON.parse reads the shell's answer.
napi_value fromJson(napi_env env, const nlohmann::json& value);
// The shell's answer already written as JSON text, as JSON.parse reads it.
napi_value fromJsonText(napi_env env, const std::string& text);

} // namespace tolvek::node
