#include "app/services/shell/ChildProcesses.h"

#include "app/services/Utf8Text.h"

#include <gio/gio.h>
#include <sys/prctl.h>

#include <csignal>
#include <deque>
#include <map>
#include <stdexcept>

namespace tolvek::app {

using nlohmann::json;

struct ChildProcesses::Child {
    int pid = 0;
    std::string window;
    std::string event;
    bool recorder = false;
    GSubprocess* process = nullptr;
    GCancellable* cancel = nullptr;
    Utf8Text::Decoder text[2];  // standard output, standard error
    int openStreams = 2;
    bool exited = false;
    json code;
    json signal;
    struct Write {
        std::string data;
        std::function<void(const std::optional<std::string>&)> done;
    };
    std::deque<Write> writes;
    bool writing = false;
    std::vector<std::function<void()>> onExit;

    ~Child()
    {
        g_clear_object(&process);
        g_clear_object(&cancel);
    }
};

struct ChildProcesses::State {
    std::string sidecarDirectory;
    Notify notify;
    StopTimes times;
    std::map<int, std::shared_ptr<Child>> children;
};

namespace {

using Child = ChildProcesses::Child;
using State = ChildProcesses::State;

// What an asynchronous GLib call carries back: the service may be gone by then.
struct Pending {
    std::weak_ptr<State> state;
    std::shared_ptr<Child> child;
    int stream = 0;
};

std::string failure(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

void settle(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child)
{
    if (!child->exited || child->openStreams > 0)
        return;
    if (state->children.erase(child->pid) == 0)
        return;
    state->notify(child->window, child->event, {{"kind", "terminated"}, {"code", child->code}, {"signal", child->signal}});
}

void readNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child, int stream);

void onRead(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    std::shared_ptr<State> state = pending->state.lock();
    Child& child = *pending->child;
    const char* kind = pending->stream == 0 ? "stdout" : "stderr";
    gsize size = 0;
    const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    if (state && size > 0) {
        std::string text = child.text[pending->stream].push(std::string_view(chunk, size));
        g_bytes_unref(bytes);
        if (!text.empty())
            state->notify(child.window, child.event, {{"kind", kind}, {"data", text}});
        return readNext(state, pending->child, pending->stream);
    }
    if (bytes)
        g_bytes_unref(bytes);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string message = error ? failure(error) : "";
    if (!state || cancelled)
        return;
    std::string rest = child.text[pending->stream].finish();
    if (!rest.empty())
        state->notify(child.window, child.event, {{"kind", kind}, {"data", rest}});
    if (!message.empty())
        state->notify(child.window, child.event, {{"kind", "error"}, {"data", message}});
    --child.openStreams;
    settle(state, pending->child);
}

void readNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child, int stream)
{
    GInputStream* input = stream == 0 ? g_subprocess_get_stdout_pipe(child->process)
                                      : g_subprocess_get_stderr_pipe(child->process);
    g_input_stream_read_bytes_async(input, 65536, G_PRIORITY_DEFAULT, child->cancel, onRead,
                                    new Pending{state, child, stream});
}

void onExited(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    if (error) {
        g_error_free(error);
        return;  // cancelled: the service is going away
    }
    Child& child = *pending->child;
    child.exited = true;
    if (g_subprocess_get_if_exited(child.process))
        child.code = g_subprocess_get_exit_status(child.process);
    else if (g_subprocess_get_if_signaled(child.process))
        child.signal = g_subprocess_get_term_sig(child.process);
    std::vector<std::function<void()>> waiting;
    waiting.swap(child.onExit);
    for (auto& done : waiting)
        done();
    if (std::shared_ptr<State> state = pending->state.lock())
        settle(state, pending->child);
}

void writeNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child);

void onWritten(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
    Child& child = *pending->child;
    Child::Write write = std::move(child.writes.front());
    child.writes.pop_front();
    child.writing = false;
    std::optional<std::string> problem;
    if (error)
        problem = failure(error);
    write.done(problem);
    if (std::shared_ptr<State> state = pending->state.lock())
        writeNext(state, pending->child);
}

void writeNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child)
{
    if (child->writing || child->writes.empty())
        return;
    child->writing = true;
    const std::string& data = child->writes.front().data;
    g_output_stream_write_all_async(g_subprocess_get_stdin_pipe(child->process), data.data(), data.size(),
                                    G_PRIORITY_DEFAULT, child->cancel, onWritten, new Pending{state, child, 0});
}

// The child dies with the application, even when the application is killed.
void childSetup(gpointer)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

GSubprocess* start(const std::string& program, const std::vector<std::string>& args, GSubprocessFlags flags)
{
    std::vector<const gchar*> argv{program.c_str()};
    for (const std::string& argument : args)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    g_subprocess_launcher_set_child_setup(launcher, childSetup, nullptr, nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!process)
        throw std::runtime_error(failure(error));
    return process;
}

// Runs `then` once the child has exited (at once when it already has).
void whenExited(Child& child, std::function<void()> then)
{
    if (child.exited)
        then();
    else
        child.onExit.push_back(std::move(then));
}

void afterMs(unsigned ms, std::function<void()> then)
{
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(then)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

ChildProcesses::ChildProcesses(std::string sidecarDirectory, Notify notify, StopTimes times)
    : state_(std::make_shared<State>())
{
    // A write to a child that has gone fails with an error instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    state_->sidecarDirectory = std::move(sidecarDirectory);
    state_->notify = std::move(notify);
    state_->times = times;
}

ChildProcesses::~ChildProcesses()
{
    for (auto& [pid, child] : state_->children) {
        g_cancellable_cancel(child->cancel);
        g_subprocess_force_exit(child->process);
    }
}

std::string ChildProcesses::sidecarPath(const std::string& name) const
{
    return state_->sidecarDirectory + "/" + name.substr(name.rfind('/') + 1);
}

int ChildProcesses::spawn(const std::string& window, const std::string& program, const std::vector<std::string>& args,
                          const std::string& event)
{
    auto child = std::make_shared<Child>();
    child->process = start(program, args,
                           GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                            | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    child->pid = std::stoi(g_subprocess_get_identifier(child->process));
    child->window = window;
    child->event = event;
    child->recorder = !args.empty() && args.front() == "record";
    child->cancel = g_cancellable_new();
    state_->children[child->pid] = child;
    readNext(state_, child, 0);
    readNext(state_, child, 1);
    g_subprocess_wait_async(child->process, child->cancel, onExited, new Pending{state_, child, 0});
    return child->pid;
}

namespace {
std::shared_ptr<Child> own(State& state, const std::string& window, int pid)
{
    auto it = state.children.find(pid);
    if (it == state.children.end() || it->second->window != window || it->second->exited)
        throw std::runtime_error("no child process " + std::to_string(pid));
    return it->second;
}
} // namespace

void ChildProcesses::write(const std::string& window, int pid, std::string data,
                           std::function<void(const std::optional<std::string>&)> done)
{
    std::shared_ptr<Child> child = own(*state_, window, pid);
    child->writes.push_back({std::move(data), std::move(done)});
    writeNext(state_, child);
}

void ChildProcesses::kill(const std::string& window, int pid)
{
    g_subprocess_force_exit(own(*state_, window, pid)->process);
}

void ChildProcesses::interrupt(const std::string& window, int pid)
{
    g_subprocess_send_signal(own(*state_, window, pid)->process, SIGINT);
}

void ChildProcesses::end(const std::optional<std::string>& window, std::function<void()> done)
{
    std::vector<std::shared_ptr<Child>> targets;
    for (const auto& [pid, child] : state_->children) {
        if ((!window || child->window == *window) && !child->exited)
            targets.push_back(child);
    }
    if (targets.empty())
        return done();
    auto remaining = std::make_shared<size_t>(targets.size());
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    for (const std::shared_ptr<Child>& child : targets) {
        whenExited(*child, [remaining, finished] {
            if (--*remaining == 0)
                (*finished)();
        });
        if (!child->recorder) {
            g_subprocess_force_exit(child->process);
            continue;
        }
        StopTimes times = state_->times;
        auto interruptThenKill = [child, times] {
            if (child->exited)
                return;
            g_subprocess_send_signal(child->process, SIGINT);
            afterMs(times.interruptMs, [child] {
                if (!child->exited)
                    g_subprocess_force_exit(child->process);
            });
        };
        child->writes.push_back({"stop\n", [child, interruptThenKill](const std::optional<std::string>& error) {
                                     if (error)
                                         interruptThenKill();
                                 }});
        writeNext(state_, child);
        afterMs(times.graceMs, interruptThenKill);
    }
}

void ChildProcesses::execute(const std::string& program, const std::vector<std::string>& args, Finished finished)
{
    GSubprocess* process = nullptr;
    try {
        process = start(program, args,
                        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                         | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    } catch (const std::exception& error) {
        return finished(nullptr, error.what());
    }
    g_subprocess_communicate_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Finished> finished(static_cast<Finished*>(data));
            GSubprocess* process = G_SUBPROCESS(source);
            GBytes* out = nullptr;
            GBytes* err = nullptr;
            GError* error = nullptr;
            bool ok = g_subprocess_communicate_finish(process, result, &out, &err, &error);
            if (ok)
                ok = g_subprocess_wait(process, nullptr, &error);
            if (!ok) {
                (*finished)(nullptr, failure(error));
            } else {
                auto text = [](GBytes* bytes) {
                    gsize size = 0;
                    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
                    return Utf8Text::sanitize(std::string_view(data, size));
                };
                json code, signal;
                if (g_subprocess_get_if_exited(process))
                    code = g_subprocess_get_exit_status(process);
                else
                    signal = g_subprocess_get_term_sig(process);
                (*finished)({{"code", code}, {"signal", signal}, {"stdout", text(out)}, {"stderr", text(err)}}, "");
            }
            if (out)
                g_bytes_unref(out);
            if (err)
                g_bytes_unref(err);
            g_object_unref(process);
        },
        new Finished(std::move(finished)));
}

size_t ChildProcesses::running() const { return state_->children.size(); }

} // namespace tolvek::app
