#include "app/services/Arguments.h"

#include "app/capabilities/Refusals.h"

#include <stdexcept>

namespace tolvek::app::Arguments {

namespace {
[[noreturn]] void invalid(const Call& call, const std::string& name, const char* reason)
{
    throw std::invalid_argument(Refusals::invalidArgument(name, call.command, reason));
}
} // namespace

std::string string(const Call& call, const std::string& name)
{
    auto it = call.args.find(name);
    if (it == call.args.end())
        invalid(call, name, "missing");
    if (!it->is_string())
        invalid(call, name, "expected a string");
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const Call& call, const std::string& name)
{
    auto it = call.args.find(name);
    if (it == call.args.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        invalid(call, name, "expected a string");
    return it->get<std::string>();
}

uint64_t unsignedInteger(const Call& call, const std::string& name)
{
    auto it = call.args.find(name);
    if (it == call.args.end())
        invalid(call, name, "missing");
    if (!it->is_number_unsigned())
        invalid(call, name, "expected a whole number");
    return it->get<uint64_t>();
}

const nlohmann::json& value(const Call& call, const std::string& name)
{
    static const nlohmann::json null;
    auto it = call.args.find(name);
    return it == call.args.end() ? null : *it;
}

} // namespace tolvek::app::Arguments
