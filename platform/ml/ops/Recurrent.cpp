/*
 * Runs one forward LSTM layer over a whole sequence and registers it as an operation. prepareLstm
 * turns the two weight matrices into prepared products ahead of the run; lstm finds them through
 * ctx.prepared() and otherwise multiplies with sgemm, and both routes fill the same gates buffer.
 * Steps must run in order, because each reads the hidden and cell state the previous one left in h
 * and c. Those two tensors end up as outputs 1 and 2.
 */
#include "platform/ml/CompactProduct.h"
#include "platform/ml/Ops.h"
#include "platform/ml/Threading.h"

#include <cmath>
#include <cstring>

namespace tolvek::ml::rt {

namespace {

// An unknown name would act as the identity here, so lstm checks all three activation names before
// its loop starts.
float activate(const std::string& name, float v) {
    if (name == "sigmoid") return 1.0f / (1.0f + std::exp(-v));
    if (name == "tanh") return std::tanh(v);
    if (name == "relu") return v > 0.0f ? v : 0.0f;
    return v; // "linear"
}

// Constant weights as prepared products: packed once instead of by every step's product.
struct PreparedLstm {
    // prepareLstm hands out the struct only with both pointers set, so lstm tests the struct
    // pointer alone.
    std::shared_ptr<const CompactProduct> inputWeights, hiddenWeights;
};

std::shared_ptr<const void> prepareLstm(const PrepareContext& ctx) {
    auto prepared = std::make_shared<PreparedLstm>();
    prepared->inputWeights = preparedProduct(ctx, "weight_ih", true);
    prepared->hiddenWeights = preparedProduct(ctx, "weight_hh", true);
    // One missing product drops both, which sends lstm down the sgemm route for the whole step.
    if (!prepared->inputWeights || !prepared->hiddenWeights) return nullptr;
    return prepared;
}

// One forward LSTM layer over a sequence. Gates are stacked in the order input, forget,
// output, cell: weight_ih [4H, I], weight_hh [4H, H], bias [4H].
void lstm(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const Tensor& h0 = ctx.tensor("initial_h");
    const Tensor& c0 = ctx.tensor("initial_c");
    const Tensor& wih = ctx.tensor("weight_ih");
    const Tensor& whh = ctx.tensor("weight_hh");
    const Tensor* bias = ctx.optionalTensor("bias");
    for (const Tensor* t : {&x, &h0, &c0, &wih, &whh})
        if (!t->isFloat()) ctx.fail("operands must be floating-point");
    if (x.rank() != 3) ctx.fail("x must be [T, B, I], got " + shapeText(x.shape()));
    const std::int64_t steps = x.dim(0), batch = x.dim(1), in = x.dim(2);
    // The hidden size comes from this matrix, and the other shapes are checked against it: [512,
    // 128] gives hidden = 128 and passes, since the second dimension matches.
    if (whh.rank() != 2 || whh.dim(0) % 4 != 0) ctx.fail("weight_hh must be [4H, H]");
    const std::int64_t hidden = whh.dim(0) / 4;
    if (whh.dim(1) != hidden || wih.rank() != 2 || wih.dim(0) != 4 * hidden || wih.dim(1) != in)
        ctx.fail("weights " + shapeText(wih.shape()) + " and " + shapeText(whh.shape()) + " do not fit input size " +
                 std::to_string(in));
    // Only the element count is compared, so [B, H] and [1, B, H] are both accepted.
    if (h0.count() != batch * hidden || c0.count() != batch * hidden) ctx.fail("initial states must hold B x H values");
    if (bias && (!bias->isFloat() || bias->count() != 4 * hidden)) ctx.fail("bias must hold 4H values");
    const std::string direction = ctx.string("direction", "forward");
    if (direction != "forward") ctx.fail("only the forward direction is supported");
    const bool sequence = ctx.boolScalar("output_sequence", false);
    const std::string recurrent = ctx.string("recurrent_activation", "sigmoid");
    const std::string cellAct = ctx.string("cell_activation", "tanh");
    const std::string outAct = ctx.string("activation", "tanh");
    for (const auto& a : {recurrent, cellAct, outAct})
        if (a != "sigmoid" && a != "tanh" && a != "relu" && a != "linear") ctx.fail("unknown activation '" + a + "'");
    // Refused instead of ignored, because leaving out the clipping would silently change the
    // results.
    if (ctx.has("clip")) ctx.fail("clip is not supported");

    // The state lives in private copies that are updated in place, so the caller's initial tensors
    // stay unchanged.
    Tensor h = Tensor::empty(DType::f32, {batch, hidden});
    Tensor c = Tensor::empty(DType::f32, {batch, hidden});
    std::memcpy(h.f(), h0.f(), static_cast<std::size_t>(batch * hidden) * sizeof(float));
    std::memcpy(c.f(), c0.f(), static_cast<std::size_t>(batch * hidden) * sizeof(float));
    Tensor out = Tensor::empty(DType::f32, {sequence ? steps : 1, batch, hidden});
    // Holds 4 * hidden values per batch row, taken before activation and rebuilt at every step.
    std::vector<float> gates(static_cast<std::size_t>(batch * 4 * hidden));
    const auto* prepared = static_cast<const PreparedLstm*>(ctx.prepared());
    std::vector<float> fromHidden(prepared ? gates.size() : 0);
    for (std::int64_t t = 0; t < steps; ++t) {
        if (prepared) {
            prepared->inputWeights->apply(x.f() + t * batch * in, batch, bias ? bias->f() : nullptr, gates.data());
            // This product goes to its own buffer and is added afterwards, giving the same sum of
            // bias, input part and hidden part that the sgemm branch builds up in place.
            prepared->hiddenWeights->apply(h.f(), batch, nullptr, fromHidden.data());
            for (std::size_t g = 0; g < gates.size(); ++g) gates[g] += fromHidden[g];
        } else {
            // Both sgemm calls have a beta of 1 and add onto gates, so it must be reset to the
            // bias, or zero, each step; otherwise values of the previous step would leak in. The
            // weights are transposed: [B, I] times [I, 4H] gives [B, 4H].
            for (std::int64_t b = 0; b < batch; ++b)
                for (std::int64_t g = 0; g < 4 * hidden; ++g)
                    gates[static_cast<std::size_t>(b * 4 * hidden + g)] = bias ? bias->f()[g] : 0.0f;
            sgemm(false, true, batch, 4 * hidden, in, 1.0f, x.f() + t * batch * in, in, wih.f(), in, 1.0f, gates.data(), 4 * hidden);
            sgemm(false, true, batch, 4 * hidden, hidden, 1.0f, h.f(), hidden, whh.f(), hidden, 1.0f, gates.data(), 4 * hidden);
        }
        for (std::int64_t b = 0; b < batch; ++b) {
            const float* g = gates.data() + b * 4 * hidden;
            for (std::int64_t j = 0; j < hidden; ++j) {
                // Gate blocks lie one after another in a row. With hidden = 2, entries 0-1 are
                // input, 2-3 forget, 4-5 output and 6-7 cell.
                const float i = activate(recurrent, g[j]);
                const float f = activate(recurrent, g[hidden + j]);
                const float o = activate(recurrent, g[2 * hidden + j]);
                const float z = activate(cellAct, g[3 * hidden + j]);
                float& cell = c.f()[b * hidden + j];
                // The cell is updated before h because h uses the new value. With f = 0.5, an old
                // cell of 2, i = 1 and z = 0.25 it becomes 1.25. Overwriting h here is fine, as
                // the gates of the whole batch were computed beforehand.
                cell = f * cell + i * z;
                h.f()[b * hidden + j] = o * activate(outAct, cell);
            }
        }
        // Without output_sequence, only the last step's h is copied, into slot 0.
        if (sequence || t == steps - 1)
            std::memcpy(out.f() + (sequence ? t : 0) * batch * hidden, h.f(),
                        static_cast<std::size_t>(batch * hidden) * sizeof(float));
    }
    if (steps == 0) std::memcpy(out.f(), h.f(), static_cast<std::size_t>(batch * hidden) * sizeof(float));
    ctx.setOutput(0, std::move(out));
    ctx.setOutput(1, std::move(h));
    ctx.setOutput(2, std::move(c));
}

} // namespace

void registerRecurrentOps(OpTable& t) {
    // The 3 matches the outputs lstm sets: the sequence or last step, the final h and the final c.
    t["lstm"] = {lstm,
                 {"x", "initial_h", "initial_c", "weight_ih", "weight_hh"},
                 {"bias", "direction", "output_sequence", "recurrent_activation", "cell_activation", "activation", "clip"},
                 3,
                 prepareLstm};
}

} // namespace tolvek::ml::rt
