#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Ops.h"
#include "platform/ml/WeightFile.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::ml {

// One function of a program, checked and ready to run: every operation resolved, every
// argument bound to a slot. Constants stay views of the mapped weight file; products take
// their weights in the stored precision, and a compressed constant is expanded only when
// another operation reads it. Immutable after `build` (products pack their weights on first
// use, internally synchronised), so any number of predictions may run it at once.
class Program {
public:
    struct Port {
        std::string name;
        mil::ValueType type;
        int slot = -1;
    };

    // Throws MLModelError (code io) naming the statement for any fault in the function.
    static std::shared_ptr<const Program> build(const mil::Function& function, const WeightFile& weights,
                                                MLProductPrecision precision = MLProductPrecision::float32Activations);

    const std::vector<Port>& inputs() const { return inputs_; }
    const std::vector<Port>& states() const { return states_; }
    const std::vector<Port>& outputs() const { return outputs_; }
    const Port* input(const std::string& name) const;
    const Port* state(const std::string& name) const;
    const Port* output(const std::string& name) const;

    // Runs the function. `inputs` must hold every input (checked by the caller against the
    // description); returns every function output by name. `cancelled`, when set, is asked
    // before each operation; a true answer ends the run with MLModelError code `cancelled`.
    std::map<std::string, rt::Tensor> run(const std::map<std::string, rt::Tensor>& inputs, rt::StateAccess* states,
                                          const std::function<bool()>& cancelled = {}) const;

private:
    struct Step {
        const rt::OpInfo* op = nullptr;
        std::string opName;
        std::string firstOutput;
        std::vector<std::pair<std::string, rt::CompiledArgument>> arguments;
        std::vector<mil::ValueType> outputTypes;
        std::vector<int> outputSlots;
        std::vector<int> release; // local slots whose last use is this step
        int line = 0;
        std::shared_ptr<const void> prepared;
    };

    std::vector<rt::Value> constants_; // slots [0, constants_.size())
    int localCount_ = 0;               // slots after the constants
    std::vector<Step> steps_;
    std::vector<Port> inputs_, states_, outputs_;

    friend class ProgramBuilder;
};

} // namespace tolvek::ml
