/*
 * Hands the model's operations state values that are fetched as late as possible: a read records
 * only name, shape, type and version, and the tensor is loaded when whole() asks for it. Partial
 * updates collect as boxes on such a content, and write() can send just those boxes back. Two maps
 * keep this sound: versions_ counts the writes to a name, and live_ holds weak references to the
 * contents made from it, so that a write can first load the ones that still depend on the old
 * values.
 */
#include "platform/ml/Ops.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/ops/Boxes.h"

#include <algorithm>

namespace tolvek::ml::rt {

// Weak references, so that tracking does not keep a content alive; expired entries for the name
// are dropped on each call.
void StateSession::track(const std::shared_ptr<StateContent>& content) {
    auto& live = live_[content->name];
    live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }), live.end());
    live.push_back(content);
}

std::shared_ptr<StateContent> StateSession::read(const std::string& name, const std::vector<std::int64_t>& shape, DType dtype) {
    auto content = std::make_shared<StateContent>();
    content->name = name;
    content->shape = shape;
    content->dtype = dtype;
    content->version = versions_[name];
    track(content);
    return content;
}

// The base is left as it was. The copy carries its version and earlier patches, and the new box
// goes last, so it wins where boxes overlap.
std::shared_ptr<StateContent> StateSession::patched(const StateContent& base, Box box, Tensor values) {
    auto content = std::make_shared<StateContent>(base);
    content->patches.emplace_back(std::move(box), std::move(values));
    track(content);
    return content;
}

const Tensor& StateSession::whole(StateContent& content) {
    // Once loaded, the tensor no longer depends on the store, so later writes and version changes
    // do not matter to it.
    if (content.whole.valid()) return content.whole;
    if (content.version != versions_[content.name])
        throw MLModelError(MLModelError::Code::predictionFailed, "state '" + content.name + "' changed under a value that read it");
    Tensor t = access_->read(content.name);
    // A single negative dimension marks a flexible shape, which has nothing to compare; the stored
    // tensor's shape then replaces it below.
    const bool declared = std::none_of(content.shape.begin(), content.shape.end(), [](std::int64_t d) { return d < 0; });
    if (declared && t.shape() != content.shape)
        throw MLModelError(MLModelError::Code::predictionFailed, "state '" + content.name + "' has shape " + shapeText(t.shape()) +
                                                                     " but is read as " + shapeText(content.shape));
    for (const auto& [box, values] : content.patches) writeBox(t, box, values);
    content.shape = t.shape();
    content.whole = std::move(t);
    content.patches.clear();
    return content.whole;
}

// Needs a tensor or a content, not both null. Contents that others still hold are loaded before
// anything is stored, since their old values could not be read afterwards.
void StateSession::write(const std::string& name, const std::vector<std::int64_t>& shape, const Tensor* tensor,
                         const std::shared_ptr<StateContent>& content) {
    auto& version = versions_[name];
    // Such a content differs from the stored state only inside its boxes, so writing the boxes is
    // enough. One that is already loaded, comes from another state or has an older version goes
    // through the full write.
    const bool patchesOnly = content && !content->whole.valid() && content->name == name && content->version == version;
    // Everything still held that saw the state as it stands keeps those values.
    for (const auto& weak : live_[name])
        if (auto held = weak.lock(); held && held != content && !held->whole.valid() && held->version == version) whole(*held);
    if (patchesOnly) {
        for (const auto& [box, values] : content->patches) access_->writeBox(name, box, values);
        // The content is now the stored state with the same boxes again (the stored copy
        // may have been rounded to the state's element type; the value keeps its own).
        content->version = version + 1;
    } else {
        const Tensor& value = tensor ? *tensor : whole(*content);
        // Checked before storing, so a mismatch leaves both the stored state and its version
        // unchanged.
        if (value.shape() != shape)
            throw MLModelError(MLModelError::Code::predictionFailed,
                               "state '" + name + "' has shape " + shapeText(shape) + "; the update has " + shapeText(value.shape()));
        access_->write(name, value);
    }
    // Comes last, as the comparisons above need the old number: at version 3, a patched content is
    // set to 4 and the state then reaches 4 too, so the content stays readable.
    ++version;
}

namespace {

const std::string& stateName(const OpContext& ctx, const char* argument) {
    const Value& v = ctx.value(argument);
    if (v.kind != Value::Kind::state) ctx.fail(std::string("'") + argument + "' must name a state input");
    if (!ctx.states()) ctx.fail("the model is stateful: predict with an MLState");
    return v.text;
}

// Floating types of any width are held as f32, and whatever is neither floating nor boolean as
// i32.
DType runtimeType(mil::ScalarType type) {
    if (mil::isFloatType(type)) return DType::f32;
    return type == mil::ScalarType::bool_ ? DType::boolean : DType::i32;
}

void readState(OpContext& ctx) {
    const std::string& name = stateName(ctx, "input");
    const auto& type = ctx.outputType(0);
    Value v;
    v.kind = Value::Kind::stateContent;
    v.content = ctx.states()->read(name, type.dims, runtimeType(type.element));
    // Without a declared shape the content cannot be checked lazily: read it now.
    if (type.hasFlexibleDims()) ctx.states()->whole(*v.content);
    ctx.setOutput(0, std::move(v));
}

void updateState(OpContext& ctx) {
    const std::string& name = stateName(ctx, "state");
    const Value& value = ctx.value("value");
    const auto& type = ctx.outputType(0);
    if (value.kind == Value::Kind::stateContent && value.content) {
        // No tensor is passed, which lets write() choose between the boxes alone and the full
        // value.
        ctx.states()->write(name, value.content->shape, nullptr, value.content);
    } else {
        const Tensor& t = ctx.tensor("value");
        // With flexible dimensions the tensor's own shape is passed, so the shape check in write()
        // cannot fail here.
        ctx.states()->write(name, type.hasFlexibleDims() ? t.shape() : type.dims, &t, nullptr);
    }
    ctx.setOutput(0, value);
}

} // namespace

void registerStateOps(OpTable& t) {
    t["read_state"] = {readState, {"input"}, {}};
    t["coreml_update_state"] = {updateState, {"state", "value"}, {}};
}

} // namespace tolvek::ml::rt
