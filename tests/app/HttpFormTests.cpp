// A multipart form as a real parser reads it: Python's e-mail package (the HTTP policy) in
// a server on 127.0.0.1 that answers one request, fed the problem report's fields with
// what users type into them.
#include "app/services/http/HttpClient.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tolvek::app {
using namespace std::string_literals;

namespace {

// Writes its port to argv[1], answers one POST with 201, and prints each part of the body:
// its name, file name, type and bytes (hex).
const char* formReader = R"(
import sys, json, email.parser, email.policy, http.server
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        head = ('Content-Type: ' + self.headers['Content-Type'] + '\r\n\r\n').encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        parts = [{'name': part.get_param('name', header='content-disposition'), 'file': part.get_filename(),
                  'type': part.get_content_type(), 'hex': part.get_payload(decode=True).hex()}
                 for part in message.iter_parts()]
        print(json.dumps({'multipart': message.is_multipart(), 'parts': parts, 'agent': self.headers['User-Agent']}))
        self.send_response(201)
        self.send_header('Content-Length', '11')
        self.end_headers()
        self.wfile.write(b'{"id":"r1"}')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(sys.argv[1] + '.part', 'w') as out:
    out.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + '.part', sys.argv[1])
server.handle_request()
)";

// Gives two lower-case digits for each byte, high half first, as Python's bytes.hex() does, so the
// strings compare directly: a line feed becomes "0a".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a plain char may be negative from 0x80 up and would then index before the
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The parser runs in a child process that a second thread waits for, while this thread posts the
// form. They meet at two points: the port file says the server is listening, and join makes the
// child's output readable.
TEST(AppHttpClient, AReportFormIsReadByAMultipartParserAsItWasGiven) {
    std::string diagnostics;
    // Three MiB of repeatable binary data. The product wraps modulo 2^32 and the cast keeps the
    // low eight bits: i = 1 gives 7919 >> 3 = 989, stored as 0xDD.
    for (uint32_t i = 0; i < 3u * 1024 * 1024; ++i) diagnostics += static_cast<char>((i * 7919u) >> 3);
    diagnostics += "\r\n--\r\n";
    // The description holds lines that look like boundaries and part headers; taking one for real
    // would split the part or cut it short. The s suffix keeps the text after the embedded NUL,
    // and a fileName of nullopt marks a plain field.
    const std::vector<HttpFormPart> form = {
        {"description",
         "Line one\r\nline two\rlone return\nlone feed\0NUL, naïve 日本 🎉\r\n--\r\n--boundary\r\n------WebKitFormBoundary\r\n"
         "Content-Disposition: form-data; name=\"email\"\r\n\r\ntrailing blanks  \r\n\r\n"s,
         std::nullopt, ""},
        {"email", "first.last+tolvek@bücher.example", std::nullopt, ""},
        {"app_version", "0.5.5", std::nullopt, ""},
        {"macos_version", "Debian GNU/Linux 12 (bookworm)", std::nullopt, ""},
        {"chip", "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz", std::nullopt, ""},
        {"diagnostics", diagnostics, "diagnostics.zip", "application/zip"},
    };
    tolvek::testing::TempDir root;
    const std::string portFile = root.file("port");
    tolvek::testing::ProcessResult served;
    gchar* found = g_find_program_in_path("python3");
    ASSERT_NE(found, nullptr);
    const std::string python = found;
    g_free(found);
    std::thread server([&] {
        tolvek::testing::RunOptions options;
        // handle_request waits for a request without a limit of its own, so this limit is what
        // ends the child, and with it the join below, if the post never arrives.
        options.timeoutSeconds = 120;
        served = tolvek::testing::runProcess(python, {"-c", formReader, portFile}, options);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The script writes the port under another name and renames it, so once the file exists its
    // content is complete.
    while (!std::filesystem::exists(portFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(portFile)) {
        // FAIL returns from the test, and destroying a thread that has not been joined ends the
        // whole program. The join also has to come before served.err is read, since the other
        // thread writes it.
        server.join();
        FAIL() << served.err;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + tolvek::testing::readFile(portFile) + "/api/v1/reports";
    request.headers = {{"User-Agent", "Tolvek"}};
    request.form = form;
    request.timeoutMs = 120000;
    std::atomic<bool> cancelled{false};
    long status = 0;
    try {
        status = performHttp(request, cancelled).status;
    } catch (const std::exception& error) {
        // Records the failure without returning, so that the join below is still reached.
        ADD_FAILURE() << error.what();
    }
    server.join();
    EXPECT_EQ(status, 201);
    ASSERT_EQ(served.exitCode, 0) << served.err;
    const nlohmann::json read = nlohmann::json::parse(served.out);
    EXPECT_TRUE(read["multipart"]);
    EXPECT_EQ(read["agent"], "Tolvek");
    // Fatal, because the loop indexes the parts by the form's size. The output is cut since the
    // diagnostics alone make more than six million hex digits.
    ASSERT_EQ(read["parts"].size(), form.size()) << served.out.substr(0, 2000);
    for (size_t i = 0; i < form.size(); ++i) {
        SCOPED_TRACE(form[i].name);
        const nlohmann::json& part = read["parts"][i];
        EXPECT_EQ(part["name"], form[i].name);
        // A part without a file name is None in Python, which arrives as JSON null.
        EXPECT_EQ(part["file"], form[i].fileName ? nlohmann::json(*form[i].fileName) : nlohmann::json());
        // The parser reports text/plain for a part that names no type.
        EXPECT_EQ(part["type"], form[i].fileName ? form[i].contentType : "text/plain");
        // Compared inside EXPECT_TRUE so that a mismatch prints two byte counts and not megabytes
        // of hex.
        EXPECT_TRUE(part["hex"] == hex(form[i].data))
            << "read " << part["hex"].get<std::string>().size() / 2 << " bytes of " << form[i].data.size();
    }
}

} // namespace
} // namespace tolvek::app
