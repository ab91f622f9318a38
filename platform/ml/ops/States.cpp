#include "platform/ml/Ops.h"

namespace tolvek::ml::rt {

namespace {

const std::string& stateName(const OpContext& ctx, const char* argument) {
    const Value& v = ctx.value(argument);
    if (v.kind != Value::Kind::state) ctx.fail(std::string("'") + argument + "' must name a state input");
    if (!ctx.states()) ctx.fail("the model is stateful: predict with an MLState");
    return v.text;
}

void readState(OpContext& ctx) {
    const std::string& name = stateName(ctx, "input");
    ctx.setOutput(0, ctx.states()->read(name));
}

void updateState(OpContext& ctx) {
    const std::string& name = stateName(ctx, "state");
    const Tensor& value = ctx.tensor("value");
    ctx.states()->write(name, value);
    ctx.setOutput(0, value);
}

} // namespace

void registerStateOps(OpTable& t) {
    t["read_state"] = {readState, {"input"}, {}};
    t["coreml_update_state"] = {updateState, {"state", "value"}, {}};
}

} // namespace tolvek::ml::rt
