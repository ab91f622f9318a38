// Malformed bundles and programs are refused with a message, never a crash.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/WeightFile.h"
#include "tests/support/UserLocale.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tolvek::ml::testing {
namespace {

namespace fs = std::filesystem;

// Turns the outcome of a load into text, so a test can search it for a message. A load that
// succeeds gives "loaded", which the tests also use as the expected text of a good case. Other
// exception types are not caught here and fail the test that called it.
std::string loadError(const fs::path& bundle) {
    try {
        MLModel::load(bundle);
    } catch (const MLModelError& error) {
        return error.what();
    }
    return "loaded";
}

// The weight is a stored fp16 constant, so the bundle holds a blob that the weight faults can
// damage. The input 'x' of shape [1, 4] and the output 'y' are named in the expected messages, so
// changing them means changing those too.
void buildSmallModel(Harness& h) {
    Array w = randomArray({4, 4}, 1);
    Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 4});
    Var y = h.b.op("linear", {{"x", x}, {"weight", h.b.constant(w.values, w.shape, WeightStorage::fp16)}},
                   OutType{ScalarType::fp32, {1, 4}});
    h.b.output(h.b.op("relu", {{"x", y}}, OutType{ScalarType::fp32, {1, 4}}, "y"));
}

TEST(MlBundle, BrokenVariantsAreRefusedWithAMessage) {
    using modelgen::BundleFault;
    // Each fault is paired with a part of the message it must give. For the truncated program only
    // the start is matched, which leaves the reported line number open.
    const std::vector<std::pair<BundleFault, std::string>> cases{
        {BundleFault::missingOutput, "does not produce output 'missing_output'"},
        {BundleFault::wrongShape, "input 'x' shape [1, 5] contradicts model.mil's [1, 4]"},
        {BundleFault::truncatedWeights, "reaches beyond the end of the file (truncated weights?)"},
        {BundleFault::corruptBlobRecord, "no blob record at offset 64"},
        {BundleFault::missingCoreData, "coremldata.bin is missing"},
        {BundleFault::missingMetadata, "metadata.json is missing"},
        {BundleFault::truncatedProgram, "model.mil line"},
        {BundleFault::unknownOperation, "unsupported operation 'no_such_operation'"},
    };
    for (const auto& [fault, message] : cases) {
        SCOPED_TRACE(message);
        // Every case builds its own model, so nothing a fault does to one builder carries over to
        // the next case.
        Harness h;
        buildSmallModel(h);
        const std::string error = loadError(h.writeBundle(fault));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    Harness h;
    // This path is never created, so the refusal must come from the folder check itself.
    EXPECT_NE(loadError(fs::path(h.dir()) / "Absent.mlmodelc").find("is not a folder"), std::string::npos);
    // An empty folder passes the folder check and lacks every file. The expected message therefore
    // also fixes that coremldata.bin is missed before the others.
    fs::create_directory(fs::path(h.dir()) / "Empty.mlmodelc");
    EXPECT_NE(loadError(fs::path(h.dir()) / "Empty.mlmodelc").find("coremldata.bin is missing"), std::string::npos);
}

// Does for program text what loadError does for a bundle, without touching the disk. Text that is
// accepted gives "parsed".
std::string parseError(const std::string& text) {
    try {
        mil::parseProgram(text);
    } catch (const MLModelError& error) {
        return error.what();
    }
    return "parsed";
}

TEST(MlBundle, ProgramTextFaultsNameTheirLine) {
    const std::string head = "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [1, 2]> x) {\n";
    const std::string tail = "    } -> (y);\n}\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"        tensor<fp32, [1, 2]> y = relu(x = x)[name = string(\"y\")]\n", "line 5: expected ';'"},
        {"        tensor<fp32, [2]> c = const()[name = string(\"c\"), val = tensor<fp32, [2]>([1, 2, 3])];\n",
         "line 4: literal holds 3 values but its type needs 2"},
        {"        tensor<fq32, [1, 2]> y = relu(x = x);\n", "line 4: unknown element type 'fq32'"},
        {"        tensor<fp32, [1, 2]> y = relu(x = x)[name = string(\"y\n\")];\n", "line 4: line break inside a string"},
        {"        tensor<int32, [1]> c = const()[name = string(\"c\"), val = tensor<int32, [1]>([1.5])];\n",
         "line 4: '1.5' is not an integer"},
        {"        tensor<fp32, [1, 2]> y = relu(x = x) $;\n", "line 4: unexpected character '$'"},
        {"        tensor<fp32, [1, -2]> y = relu(x = x);\n", "line 4: bad a dimension"},
    };
    for (const auto& [body, message] : cases) {
        const std::string error = parseError(head + body + tail);
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    // The 10000 parentheses are never closed. Getting "nested too deeply" shows that the parser
    // stops at its depth limit, before it has followed them all and reached the end of the text.
    std::string deep = "program(1.0) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = relu(x = ";
    deep += std::string(10000, '(');
    EXPECT_NE(parseError(deep).find("nested too deeply"), std::string::npos);
    EXPECT_NE(parseError("program(1.0) {\n}\n").find("the program has no function"), std::string::npos);
}

TEST(MlBundle, ProgramNumbersReadTheSameInEveryLocale) {
    // A host process in a German or French locale reads "0.5" as 0 with strtod.
    const std::string program = "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [4]> x) {\n"
                                "        tensor<fp32, [4]> c = const()[name = string(\"c\"), "
                                "val = tensor<fp32, [4]>([0.5, -1.25e-1, 0x1.8p1, 2])];\n"
                                "        tensor<fp32, [4]> y = add(x = x, y = c)[name = string(\"y\")];\n    } -> (y);\n}\n";
    for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        SCOPED_TRACE(locale);
        // Holds the locale for one pass of the loop, so the parse and the check below both run
        // under it.
        const tolvek::testing::UserLocale user(locale);
        const mil::Program parsed = mil::parseProgram(program);
        // An ASSERT rather than an EXPECT, because the next line indexes functions[0] and must not
        // run on an empty list.
        ASSERT_EQ(parsed.functions.size(), 1u);
        const mil::Statement& constant = parsed.functions[0].statements.at(0);
        // The hexadecimal 0x1.8p1 is 1.5 times 2, so 3. All four values have an exact binary form,
        // which is why they can be compared without a tolerance.
        EXPECT_EQ(constant.attributes.at("val").numbers, (std::vector<double>{0.5, -0.125, 3.0, 2.0}));
        // Swaps the three characters "0.5" for "0,5". The comma must stay a separator in every
        // locale, so the literal now holds five values (0, 5, -0.125, 3, 2) where its type needs
        // four, and is refused.
        EXPECT_NE(parseError(program.substr(0, program.find("0.5")) + "0,5" + program.substr(program.find("0.5") + 3)), "parsed");
    }
}

// Writes a bundle by hand whose function takes x [2] and gives y [2] from `statements`.
fs::path writeHandBundle(const fs::path& path, const std::string& statements, const std::vector<std::uint8_t>& weights) {
    // Creates the bundle folder as well, since "weights" lies inside it.
    fs::create_directories(path / "weights");
    // The length is given because the text contains zero bytes, at which a plain << would stop.
    // The 16 bytes are the eight letters, a byte of 1 and seven zeros. Each stream here is a
    // temporary that closes at the end of its statement, so the files are complete before anyone
    // loads them.
    std::ofstream(path / bundle::kCoreDataFile, std::ios::binary).write("TOLVEKML\1\0\0\0\0\0\0\0", 16);
    // The statements must define 'y', because the closing line returns it.
    std::ofstream(path / bundle::kProgramFile) << "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n"
                                               << statements << "    } -> (y);\n}\n";
    std::ofstream(path / bundle::kMetadataFile)
        << R"({"functions": {"main": {"inputs": [{"name": "x", "dataType": "float32", "shape": [2]}],)"
        << R"("outputs": [{"name": "y", "dataType": "float32", "shape": [2]}]}}})";
    // The bytes are written just as given, even when they are too few for a header, since that is
    // one of the faults under test.
    std::ofstream(path / bundle::kWeightFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size()));
    return path;
}

// A one-constant bundle, so each weight fault can be placed exactly.
fs::path handBundle(const std::string& dir, const std::string& name, const std::string& blobLiteral,
                    const std::vector<std::uint8_t>& weights) {
    // The constant is always fp32 of shape [2], so it needs 8 bytes. A record that states another
    // type or size contradicts it. The literal is pasted between the parentheses of the value and
    // must be balanced by itself.
    return writeHandBundle(fs::path(dir) / name,
                           "        tensor<fp32, [2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2]>(" + blobLiteral +
                               ")];\n"
                               "        tensor<fp32, [2]> y = add(x = x, y = w)[name = string(\"y\")];\n",
                           weights);
}

// Builds a weight file with one blob record at offset 64 and zeros wherever nothing is put. The
// arguments are not checked against each other, so a caller can describe a blob that does not fit.
// The file size must be at least 88, because the last field ends at byte 87 and put does not check
// bounds.
std::vector<std::uint8_t> weightFile(std::uint32_t type, std::uint64_t size, std::uint64_t dataOffset, std::size_t fileSize) {
    std::vector<std::uint8_t> w(fileSize, 0);
    // Stores the low byte first whatever the host's byte order: 0xDEADBEEF becomes EF BE AD DE.
    auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) w[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    put(0, 1, 4);
    put(4, 2, 4);
    put(64, 0xDEADBEEF, 4);
    put(68, type, 4);
    put(72, size, 8);
    put(80, dataOffset, 8);
    return w;
}

TEST(MlBundle, WeightReferencesAreCheckedBeforeUse) {
    Harness h;
    const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64))";
    struct Case {
        std::string name, literal;
        std::vector<std::uint8_t> weights;
        std::string message;
    };
    // The good case shows that the bundle loads when nothing is wrong, so each refusal comes from
    // the one value changed. Offset 1048576 is a multiple of 64 and so fails on range, not
    // alignment. Size 12 would fit in the file (128 + 12 is below 192) but not the shape. The huge
    // size added to 128 wraps round to 112 in 64 bits, so a check that simply compared the sum
    // with 192 would let it through.
    const std::vector<Case> cases{
        {"good", blob, weightFile(2, 8, 128, 192), "loaded"},
        {"other file", "BLOBFILE(path = string(\"@model_path/../../etc/passwd\"), offset = uint64(64))", weightFile(2, 8, 128, 192),
         "is not this bundle's weight file"},
        {"offset past end", "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(1048576))",
         weightFile(2, 8, 128, 192), "lies outside the file"},
        {"unaligned offset", "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(65))",
         weightFile(2, 8, 128, 192), "not 64-byte aligned"},
        {"type mismatch", blob, weightFile(1, 8, 128, 192), "holds type 1, not fp32"},
        {"size mismatch", blob, weightFile(2, 12, 128, 192), "holds 12 bytes, but shape [2] needs 8"},
        {"huge size", blob, weightFile(2, 0xFFFFFFFFFFFFFFF0ull, 128, 192), "reaches beyond the end"},
        {"data inside record", blob, weightFile(2, 8, 64, 192), "misplaced data offset"},
        {"short file", blob, std::vector<std::uint8_t>(10, 0), "shorter than its header"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so a running number gives each bundle a name of its own.
        const std::string error = loadError(handBundle(h.dir(), "m" + std::to_string(n++) + ".mlmodelc", c.literal, c.weights));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(MlBundle, WeightRecordsThatOverlapAreRefused) {
    // The place of a record in the file, the length of its data in bytes, and the place of that
    // data.
    struct Record {
        std::uint64_t at, size, data;
    };
    // A weight file of fp32 records, and a program with the constants at offsets `a` (as long
    // as its record says) and `b` (two values, added to the input).
    auto write = [](const fs::path& path, std::uint64_t a, std::uint64_t b, const std::vector<Record>& records) {
        // Sizes the constant 'a' to match its record, 72 bytes giving 18 values. Otherwise the
        // check of size against shape could refuse the bundle before the overlap is looked at.
        std::uint64_t aCount = 2;
        for (const auto& r : records)
            if (r.at == a) aCount = r.size / 4;
        // 320 bytes hold every record and all data used below, the furthest ending at 264, so no
        // case fails for reaching past the end.
        std::vector<std::uint8_t> w(320, 0);
        auto put = [&](std::uint64_t at, std::uint64_t v, int bytes) {
            for (int k = 0; k < bytes; ++k)
                w[static_cast<std::size_t>(at) + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        // The count in the header follows the list, so it agrees with the records written.
        put(0, records.size(), 4);
        put(4, 2, 4);
        // The commas make the four writes one statement, and so all of them belong to the loop.
        for (const auto& r : records)
            put(r.at, 0xDEADBEEF, 4), put(r.at + 4, 2, 4), put(r.at + 8, r.size, 8), put(r.at + 16, r.data, 8);
        const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
        // Only 'b' goes into the sum. The constant 'a' is declared but not used by any operation,
        // and its record still has to count in the overlap check.
        return writeHandBundle(
            path,
            "        tensor<fp32, [" + std::to_string(aCount) + "]> a = const()[name = string(\"a\"), val = tensor<fp32, [" +
                std::to_string(aCount) + "]>(" + blob + std::to_string(a) + ")))];\n" +
                "        tensor<fp32, [2]> b = const()[name = string(\"b\"), val = tensor<fp32, [2]>(" + blob + std::to_string(b) +
                ")))];\n" + "        tensor<fp32, [2]> y = add(x = x, y = b)[name = string(\"y\")];\n",
            w);
    };
    struct Case {
        std::string name;
        std::uint64_t a, b;
        std::vector<Record> records;
        std::string message;
    };
    // Naming one record twice is allowed, since both constants mean the same bytes. With 72 bytes
    // from 128 the first blob ends at 200, past the second record at 192. In the last case the
    // blob at 64 keeps its data at 192 to 200, so the record at 128 stands between that blob's
    // record and its data, which must count as an overlap too. There 'a' names offset 128, so the
    // blob at 64 is the later one and comes first in the message.
    const std::vector<Case> cases{
        {"apart", 64, 192, {{64, 8, 128}, {192, 8, 256}}, "loaded"},
        {"one record named twice", 64, 64, {{64, 8, 128}}, "loaded"},
        // The first blob's data runs over the second record: its bytes would be read as weights.
        {"data over the next record", 64, 192, {{64, 72, 128}, {192, 8, 256}}, "blob at offset 192 overlaps the blob at offset 64"},
        // The second record lies inside the first blob's data, and is met first.
        {"record inside data", 128, 64, {{64, 8, 192}, {128, 8, 256}}, "blob at offset 64 overlaps the blob at offset 128"},
    };
    Harness h;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = loadError(write(fs::path(h.dir()) / ("o" + std::to_string(n++) + ".mlmodelc"), c.a, c.b, c.records));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(MlBundle, OperationsRefuseOutOfRangeArgumentsWhilePredicting) {
    struct Case {
        std::string name;
        // Adds the faulty operation to the harness's model and returns its result. The 'x' it is
        // given has shape [4, 3], and the numbers in the messages follow from that.
        std::function<Var(Harness&, const Var&)> build;
        std::string message;
    };
    const std::vector<Case> cases{
        {"gather index",
         [](Harness& h, const Var& x) {
             // Valid indices into the first dimension run from 0 to 3, so 4 is the first one
             // outside.
             return h.b.op("gather", {{"x", x}, {"indices", h.b.ints({4})}}, OutType{ScalarType::fp32, {1, 3}});
         },
         "index 4 is outside dimension 4"},
        {"reshape count",
         [](Harness& h, const Var& x) {
             // The input has 12 values and the new shape needs 15.
             return h.b.op("reshape", {{"x", x}, {"shape", h.b.ints({5, 3})}}, OutType{ScalarType::fp32, {5, 3}});
         },
         "cannot reshape [4, 3] to [5, 3]"},
        {"slice past end",
         [](Harness& h, const Var& x) {
             // Rows 3 and 4 are asked for and the last row is 3. The columns fit, so the rows
             // alone cause the refusal.
             return h.b.op("slice_by_size", {{"x", x}, {"begin", h.b.ints({3, 0})}, {"size", h.b.ints({2, 3})}},
                           OutType{ScalarType::fp32, {2, 3}});
         },
         "is outside [4, 3]"},
        {"conv groups",
         [](Harness& h, const Var& x) {
             // The convolution needs a batch dimension in front, so the 4 rows become 4 channels,
             // which 3 groups cannot divide evenly.
             Var x3 = h.b.op("reshape", {{"x", x}, {"shape", h.b.ints({1, 4, 3})}}, OutType{ScalarType::fp32, {1, 4, 3}});
             return h.b.op("conv",
                           {{"x", x3}, {"weight", h.b.constant(std::vector<float>(6, 1.0f), {2, 3, 1})}, {"groups", h.b.integer(3)}},
                           OutType{ScalarType::fp32, {1, 2, 3}});
         },
         "groups 3 do not fit"},
        {"axis",
         [](Harness& h, const Var& x) {
             // A tensor of rank 2 has axes 0 and 1.
             return h.b.op("softmax", {{"x", x}, {"axis", h.b.integer(2)}}, OutType{ScalarType::fp32, {4, 3}});
         },
         "axis 2 is outside rank 2"},
        {"declared shape",
         [](Harness& h, const Var& x) {
             // Both shapes hold 12 values, so comparing counts would not notice the difference;
             // the dimensions must be compared one by one.
             return h.b.op("relu", {{"x", x}}, OutType{ScalarType::fp32, {3, 4}});
         },
         "has shape [4, 3] but is declared [3, 4]"},
        {"matmul",
         [](Harness& h, const Var& x) {
             // Multiplying [4, 3] by [4, 3] sets 3 columns against 4 rows.
             return h.b.op("matmul", {{"x", x}, {"y", x}}, OutType{ScalarType::fp32, {4, 4}});
         },
         "inner dimensions differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Var out = c.build(h, h.input("x", randomArray({4, 3}, 2)));
        h.b.output(out);
        try {
            h.run();
            // ADD_FAILURE records the failure without throwing, so a model that runs to the end is
            // reported and the loop goes on.
            ADD_FAILURE() << "ran";
        } catch (const MLModelError& error) {
            // The code shows that the refusal came from predicting. A bundle refused while loading
            // would not satisfy this test.
            EXPECT_EQ(error.code(), MLModelError::Code::predictionFailed);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A quick, deterministic cousin of the fuzz target: random byte damage to a valid bundle
// must give an error or a working model, never a crash (run under the sanitizers in CI).
TEST(MlBundle, DamagedBundlesNeverCrashTheLoader) {
    Harness h;
    buildSmallModel(h);
    const fs::path good = h.writeBundle();
    std::stringstream programText, weightText;
    programText << std::ifstream(good / bundle::kProgramFile).rdbuf();
    weightText << std::ifstream(good / bundle::kWeightFile, std::ios::binary).rdbuf();
    // The undamaged contents are kept in memory and each round starts from them, so damage does
    // not pile up from round to round.
    const std::string program = programText.str(), weights = weightText.str();
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    modelgen::Random random(7);
    for (int round = 0; round < 150; ++round) {
        std::string p = program, w = weights;
        // Odd rounds damage the program and even rounds the weights, 75 of each, so an error in
        // one file does not hide the reading of the other.
        std::string& target = round % 2 ? p : w;
        // One to four edits, each of which overwrites a byte, removes up to eight bytes or inserts
        // one character. Before the last edit at most 24 bytes are gone, so the target must start
        // out longer than that or the remainder below would divide by zero.
        for (int edits = 1 + static_cast<int>(random.next() % 4); edits > 0; --edits) {
            const std::size_t at = static_cast<std::size_t>(random.next() % target.size());
            switch (random.next() % 3) {
            case 0: target[at] = static_cast<char>(random.next()); break;
            // erase stops at the end of the string, so a count that reaches past it does no harm.
            case 1: target.erase(at, 1 + random.next() % 8); break;
            // The 15 characters are ones the program text gives a meaning to, which makes damage
            // that gets past the first characters of a statement more likely. The 15 must match
            // the length of the string.
            default: target.insert(at, 1, "()[]<>,;=?0-9x\""[random.next() % 15]); break;
            }
        }
        // Both files are written again every round, which also undoes the damage that the round
        // before did to the other one.
        std::ofstream(good / bundle::kProgramFile, std::ios::trunc) << p;
        std::ofstream(good / bundle::kWeightFile, std::ios::binary | std::ios::trunc) << w;
        try {
            auto model = MLModel::load(good);
            // The input has the name, shape and type that the undamaged model declares, so a
            // bundle that still loads is also run. The result is ignored because changed weights
            // may give any numbers. Exceptions other than MLModelError are not caught and fail the
            // test.
            model->prediction(MLDictionaryFeatureProvider::of({{"x", MLMultiArray({1, 4}, MLMultiArrayDataType::float32)}}));
        } catch (const MLModelError&) {
        }
    }
}

// Sets the runtime's tensor limit for the scope.
class TensorLimitScope {
public:
    // The tests below set different limits in one process, so they rely on the runtime reading the
    // variable again and not keeping its first value.
    explicit TensorLimitScope(const char* bytes) { ::setenv("TOLVEK_ML_MAX_TENSOR_BYTES", bytes, 1); }
    // Removes the variable and does not bring back an earlier value, so these scopes must not be
    // nested.
    ~TensorLimitScope() { ::unsetenv("TOLVEK_ML_MAX_TENSOR_BYTES"); }
};

// The counterpart of loadError for a whole run, with "ran" for success. An error from any step of
// the run is returned as text.
std::string predictError(Harness& h) {
    try {
        h.run();
    } catch (const MLModelError& error) {
        return error.what();
    }
    return "ran";
}

// Shapes from a hostile bundle never decide an allocation by themselves: a tensor over the
// limit is refused when the bundle loads (fixed shapes) or before its memory is taken
// (shapes known only while predicting), naming the input or the operation.
TEST(MlBundle, TensorsOverTheLimitAreRefusedBeforeTheirMemoryIsTaken) {
    ::unsetenv("TOLVEK_ML_MAX_TENSOR_BYTES");
    {
        SCOPED_TRACE("a declared input of four gigabytes, under the default limit of 2 GiB");
        Harness h;
        // Declared through the builder by shape alone, so the test itself does not have to make
        // the four gigabytes.
        Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 1000000000});
        h.b.output(h.b.op("relu", {{"x", x}}, OutType{ScalarType::fp32, {1, 1000000000}}, "y"));
        const std::string error = loadError(h.writeBundle());
        EXPECT_NE(error.find("inputs 'x' of shape [1, 1000000000] needs 4000000000 bytes, more than the limit of 2147483648"),
                  std::string::npos)
            << error;
    }
    {
        SCOPED_TRACE("a fixed intermediate result too large");
        TensorLimitScope limit("4096");
        Harness h;
        Var x = h.input("x", randomArray({1, 4}, 1));
        // 4 values repeated 512 times make 2048, or 8192 bytes, twice the limit.
        Var big = h.b.op("tile", {{"x", x}, {"reps", h.b.ints({1, 512})}}, OutType{ScalarType::fp32, {1, 2048}}, "big");
        // Cuts the result back to 16 bytes, so that neither the input nor the output is over the
        // limit and the refusal must be about 'big'.
        h.b.output(h.b.op("slice_by_size", {{"x", big}, {"begin", h.b.ints({0, 0})}, {"size", h.b.ints({1, 4})}},
                          OutType{ScalarType::fp32, {1, 4}}, "y"));
        const std::string error = loadError(h.writeBundle());
        EXPECT_NE(error.find("tile result 'big' of shape [1, 2048] needs 8192 bytes, more than the limit of 4096"), std::string::npos)
            << error;
    }
    {
        SCOPED_TRACE("a flexible result of 8 GiB");
        Harness h;
        Var x = h.input("x", randomArray({1, 4}, 1));
        // The declared shape is left open with -1, so loading cannot know the size. While
        // predicting it becomes 1048576 by 2048 values of 4 bytes, which is 8 GiB.
        h.b.output(h.b.op("tile", {{"x", x}, {"reps", h.b.ints({1 << 20, 512})}}, OutType{ScalarType::fp32, {-1, -1}}, "y"));
        const std::string error = predictError(h);
        EXPECT_NE(error.find("operation tile ('y', model.mil line"), std::string::npos) << error;
        EXPECT_NE(error.find("tensor of shape [1048576, 2048] needs 8589934592 bytes, more than the limit of 2147483648"),
                  std::string::npos)
            << error;
    }
    {
        SCOPED_TRACE("attention scores larger than the limit, from inputs well under it");
        TensorLimitScope limit("4096");
        Harness h;
        // Each input and the output take 256 bytes. The scores between 64 queries and 64 keys take
        // 64 x 64 x 4 = 16384, a size that appears in no declared shape, so it is met only while
        // predicting.
        Var q = h.input("q", randomArray({1, 64, 1}, 1));
        Var k = h.input("k", randomArray({1, 64, 1}, 2));
        Var v = h.input("v", randomArray({1, 64, 1}, 3));
        h.b.output(h.b.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}},
                          OutType{ScalarType::fp32, {1, 64, 1}}, "y"));
        const std::string error = predictError(h);
        EXPECT_NE(error.find("operation scaled_dot_product_attention ('y', model.mil line"), std::string::npos) << error;
        EXPECT_NE(error.find("tensor of shape [64, 64] needs 16384 bytes, more than the limit of 4096"), std::string::npos) << error;
    }
    {
        SCOPED_TRACE("the limit set for a test, at its edge");
        TensorLimitScope limit("1000");
        Harness fits;
        // 250 values of 4 bytes are exactly 1000, and a tensor equal to the limit is allowed. One
        // value more makes 1004 and is refused.
        Var x = fits.input("x", randomArray({1, 250}, 1));
        fits.b.output(fits.b.op("relu", {{"x", x}}, OutType{ScalarType::fp32, {1, 250}}, "y"));
        EXPECT_EQ(predictError(fits), "ran");
        Harness over;
        Var big = over.b.input("x", MLMultiArrayDataType::float32, {1, 251});
        over.b.output(over.b.op("relu", {{"x", big}}, OutType{ScalarType::fp32, {1, 251}}, "y"));
        EXPECT_NE(loadError(over.writeBundle()).find("inputs 'x' of shape [1, 251] needs 1004 bytes, more than the limit of 1000"),
                  std::string::npos);
        try {
            // The limit also holds for arrays that a caller makes directly, without a bundle. The
            // message is compared in full here.
            MLMultiArray array({1, 251}, MLMultiArrayDataType::float32);
            ADD_FAILURE() << "made";
        } catch (const MLModelError& error) {
            EXPECT_EQ(std::string(error.what()), "multi-array of shape [1, 251] needs 1004 bytes, more than the limit of 1000");
        }
    }
}

} // namespace
} // namespace tolvek::ml::testing

namespace tolvek::ml::testing {
namespace {

TEST(MlBundle, DescriptionsThatContradictTheProgramNameTheOutputOrState) {
    using modelgen::BundleFault;
    const std::vector<std::pair<BundleFault, std::string>> cases{
        {BundleFault::wrongOutputType, "metadata.json: output 'y' is float16 but model.mil declares fp32"},
        {BundleFault::shortOutput, "metadata.json: output 'y' shape [1, 5] contradicts model.mil's [1, 4]"},
        {BundleFault::wrongStateType, "metadata.json: state 'cache' is float32 but model.mil declares fp16"},
    };
    for (const auto& [fault, message] : cases) {
        SCOPED_TRACE(message);
        Harness h;
        Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 4});
        // The state is fp16 while the sum stored in it is fp32, so the undamaged model already
        // mixes types. Only a disagreement between metadata.json and the program may be refused.
        Var s = h.b.state("cache", MLMultiArrayDataType::float16, {1, 4});
        Var old = h.b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, {1, 4}});
        Var sum = h.b.op("add", {{"x", old}, {"y", x}}, OutType{ScalarType::fp32, {1, 4}});
        h.b.op("coreml_update_state", {{"state", s}, {"value", sum}}, OutType{ScalarType::fp32, {1, 4}});
        h.b.output(h.b.op("relu", {{"x", sum}}, OutType{ScalarType::fp32, {1, 4}}, "y"));
        // The same model must load without the fault, or the refusal below would prove nothing
        // about it.
        EXPECT_NO_THROW(MLModel::load(h.writeBundle()));
        const std::string error = loadError(h.writeBundle(fault));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

TEST(MlBundle, FunctionsOfOneBundleMustHoldTheSameStates) {
    struct Case {
        std::string name;
        MLMultiArrayDataType type;
        std::vector<std::int64_t> shape;
        bool loads;
    };
    // The case describes the second function's state; the first always has float16 of shape [1,
    // 4].
    for (const Case& c : std::vector<Case>{{"same", MLMultiArrayDataType::float16, {1, 4}, true},
                                           {"other shape", MLMultiArrayDataType::float16, {1, 5}, false},
                                           {"other type", MLMultiArrayDataType::float32, {1, 4}, false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Replaces the harness's builder so that the first function is called 'prefill'. The
        // second is added inside the loop, and what is built after that belongs to it.
        h.b = ModelBuilder("prefill");
        for (const char* fn : {"prefill", "generate"}) {
            if (std::string(fn) == "generate") h.b.addFunction(fn);
            const bool second = std::string(fn) == "generate";
            Var s = h.b.state("k_cache0", second ? c.type : MLMultiArrayDataType::float16,
                              second ? c.shape : std::vector<std::int64_t>{1, 4});
            // With shape [1, 1] the input broadcasts to either state shape, so both functions can
            // declare the same input.
            Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 1});
            // Type and shape follow the state of the same function. Each function is then
            // consistent by itself, and only the comparison between the two can fail.
            Var r = h.b.op("read_state", {{"input", s}}, OutType{second ? modelgen::milType(c.type) : ScalarType::fp16, s.shape});
            h.b.output(h.b.op("add", {{"x", r}, {"y", x}}, OutType{ScalarType::fp32, s.shape}, "y"));
        }
        const std::string error = loadError(h.writeBundle());
        if (c.loads) {
            EXPECT_EQ(error, "loaded");
        } else {
            EXPECT_NE(error.find("functions 'prefill' and 'generate' declare different states"), std::string::npos) << error;
        }
    }
}

TEST(MlBundle, CompilingAPackageTwiceCompilesOnce) {
    Harness h;
    h.b.output(h.b.op("relu", {{"x", h.input("x", randomArray({1, 3}, 50))}}, OutType{ScalarType::fp32, {1, 3}}, "y"));
    const fs::path package = fs::path(h.dir()) / "Model.mlpackage";
    h.b.writePackage(package);
    // Points the model cache into the test's own folder, so that the entries counted below come
    // from this test alone.
    ScopedModelCache cache(h.dir() + "/cache");
    const fs::path first = MLModel::compileModel(package);
    EXPECT_EQ(first.parent_path(), fs::path(h.dir()) / "cache");
    // The name is 64 characters followed by the extension.
    EXPECT_EQ(first.filename().string().size(), 64u + std::string(".mlmodelc").size());
    // The cached bundle is used as it is: what was left inside it is still there.
    std::ofstream(first / "left-by-the-first-compile") << "1";
    const fs::path second = MLModel::compileModel(package);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(fs::exists(second / "left-by-the-first-compile"));
    std::size_t entries = 0;
    // Counts folders only. A work folder left beside the bundle would make this 2.
    for (const auto& entry : fs::directory_iterator(first.parent_path())) entries += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << "no work folder is left behind";
    // Another package is another bundle.
    std::ofstream(package / "Data/Model/metadata.json", std::ios::app) << "\n";
    // The path is the same and the added line break changes nothing in the JSON's meaning, yet the
    // result must differ. The cache therefore has to go by the bytes of the package.
    EXPECT_NE(MLModel::compileModel(package), first);
}

} // namespace
} // namespace tolvek::ml::testing

namespace tolvek::ml::testing {
namespace {

// A prefill model's caches of 28 x 1,048,576 values come from operations, not from the
// bundle, so the fixture stays a few kilobytes.
TEST(MlBundle, LargeFixedOutputsAreMadeWhilePredictingRatherThanStored) {
    Harness h;
    Var ids = h.inputInts("input_len", {1}, {5});
    h.b.output(h.b.op("identity", {{"x", ids}}, OutType{ScalarType::int32, {1}}, "length"));
    // 28 x 1048576 values of 4 bytes come to 112 MiB, far more than the 16384 bytes allowed for
    // the files below.
    Var kvK = h.b.filled({28, 1048576}, 0.25f);
    h.b.output(h.b.op("identity", {{"x", kvK}}, OutType{ScalarType::fp32, {28, 1048576}}, "kv_k"));
    Var ramp = h.b.ramp({4, 3}, 1.0f, 0.5f);
    h.b.output(h.b.op("identity", {{"x", ramp}}, OutType{ScalarType::fp32, {4, 3}}, "ramp"));
    const fs::path bundle = h.writeBundle();
    // The local variable has the same name as the namespace. This still compiles, because a name
    // in front of :: is not looked up among variables.
    EXPECT_LT(fs::file_size(bundle / bundle::kWeightFile) + fs::file_size(bundle / bundle::kProgramFile), 16384u);
    auto result = MLModel::load(bundle)->prediction(MLDictionaryFeatureProvider::of(h.feeds()));
    const auto kv = *result->featureValue("kv_k")->multiArrayValue();
    ASSERT_EQ(kv.shape(), (std::vector<std::int64_t>{28, 1048576}));
    // Samples the first value, one inside row 13 and the last, since checking all 29 million would
    // be slow. 0.25 is exact in fp32, so no tolerance is needed.
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{1048576} * 13 + 77, kv.count() - 1}) EXPECT_EQ(kv[i], 0.25);
    std::vector<double> want;
    // The ramp starts at 1 and rises by 0.5 in row order, so its twelfth value is 6.5.
    for (int k = 0; k < 12; ++k) want.push_back(1.0 + 0.5 * k);
    expectClose(*result->featureValue("ramp")->multiArrayValue(), {4, 3}, want);
}

} // namespace
} // namespace tolvek::ml::testing
