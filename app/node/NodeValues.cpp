/*
 * Carries values and errors between JavaScript and C++. guarded is the outer frame: it gathers the
 * arguments, calls the body and turns exceptions into JavaScript ones, while the conversions
 * report a failed Node-API call through check. Whole values cross as text through JavaScript's own
 * JSON object; primitiveJson converts single values directly.
 */
#include "app/node/NodeValues.h"

#include <cmath>

namespace tolvek::node {

using nlohmann::json;

namespace {

// A Node-API call failed with an exception already pending in JavaScript: it stays.
struct Pending {};

// JSON.<method>(argument): values cross as the JSON text the shell's bridge carries.
napi_value callJson(napi_env env, const char* method, napi_value argument) {
    napi_value global, jsonObject, function, out;
    check(env, napi_get_global(env, &global));
    check(env, napi_get_named_property(env, global, "JSON", &jsonObject));
    check(env, napi_get_named_property(env, jsonObject, method, &function));
    check(env, napi_call_function(env, jsonObject, function, 1, &argument, &out));
    return out;
}

} // namespace

// Needs guarded above it to catch what it throws: Pending is no std::exception, so a handler for
// that type alone would let it through.
void check(napi_env env, napi_status status) {
    if (status == napi_ok) return;
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) throw Pending{};
    const napi_extended_error_info* info = nullptr;
    napi_get_last_error_info(env, &info);
    throw std::runtime_error(info && info->error_message ? info->error_message : "Node-API call failed");
}

napi_value guarded(napi_env env, napi_callback_info info, size_t count, Body body) {
    try {
        std::vector<napi_value> arguments(count);
        size_t given = count;
        check(env, napi_get_cb_info(env, info, &given, arguments.data(), nullptr, nullptr));
        napi_value undefined;
        check(env, napi_get_undefined(env, &undefined));
        // given now holds the number of arguments passed. When that is above count, the loop does
        // nothing and the extra ones are dropped.
        for (size_t i = given; i < count; ++i) arguments[i] = undefined;
        return body(env, arguments);
    } catch (const Pending&) {
    } catch (const TypeError& error) {
        // TypeError and RangeError are caught ahead of std::exception, their base; after it they
        // would arrive as plain Errors.
        napi_throw_type_error(env, nullptr, error.what());
    } catch (const RangeError& error) {
        napi_throw_range_error(env, nullptr, error.what());
    } catch (const std::exception& error) {
        napi_throw_error(env, nullptr, error.what());
    }
    // Reached with an exception pending in JavaScript, so the caller sees that and no return
    // value.
    return nullptr;
}

napi_valuetype typeOf(napi_env env, napi_value value) {
    napi_valuetype type;
    check(env, napi_typeof(env, value, &type));
    return type;
}

std::string stringOf(napi_env env, napi_value value, const char* what) {
    if (typeOf(env, value) != napi_string) throw TypeError(std::string(what) + " must be a string");
    size_t length = 0;
    // The first call only asks for the length in UTF-8 bytes. The second gets one byte more for
    // the closing NUL, which lands on the string's own terminator.
    check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
    std::string text(length, '\0');
    check(env, napi_get_value_string_utf8(env, value, text.data(), length + 1, &length));
    return text;
}

json jsonOf(napi_env env, napi_value value) {
    napi_value text = callJson(env, "stringify", value);
    // JSON.stringify gives undefined, not text, for undefined or a function.
    if (typeOf(env, text) != napi_string) return nullptr;
    return json::parse(stringOf(env, text, "JSON text"));
}

json primitiveJson(napi_env env, napi_value value) {
    switch (typeOf(env, value)) {
    case napi_undefined:
    case napi_null: return nullptr;
    case napi_boolean: {
        bool flag = false;
        check(env, napi_get_value_bool(env, value, &flag));
        return flag;
    }
    case napi_number: {
        double number = 0;
        check(env, napi_get_value_double(env, value, &number));
        if (!std::isfinite(number)) return nullptr; // JSON has no such numbers
        // The upper bound is left out because 2^63 does not fit int64_t, while -2^63 does. 3.0
        // becomes the integer 3; 2.5 stays a double.
        if (std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63) return static_cast<int64_t>(number);
        return number;
    }
    case napi_string: return stringOf(env, value, "value");
    default: throw TypeError("expected null, a boolean, a number or a string");
    }
}

napi_value fromJson(napi_env env, const json& value) {
    // As the shell's answers are written (CallReply): bytes that are no UTF-8 replaced.
    return fromJsonText(env, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Text that is not JSON makes JSON.parse throw, and check leaves that exception pending.
napi_value fromJsonText(napi_env env, const std::string& text) {
    napi_value argument;
    check(env, napi_create_string_utf8(env, text.data(), text.size(), &argument));
    return callJson(env, "parse", argument);
}

} // namespace tolvek::node
