/*
 * Runs child processes for the application's windows on GLib's event loop. A spawn or execute
 * hands its program to one launcher thread, which forks and execs it and posts the result back as
 * a main-loop callback. A spawned child then moves from the launching list to the children map,
 * and chains of asynchronous reads, writes and a wait carry it from there. Both streams must have
 * ended and the exit been seen before the child leaves the map and its closing event goes out. The
 * shared state is touched on the main thread alone, apart from the launcher's locked queue, and
 * callbacks hold it weakly because they may outlive the service.
 */
#include "app/services/shell/ChildProcesses.h"

#include "platform/text/Utf8.h"

#include <gio/gio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvek::app {

using nlohmann::json;

// Kept alive by shared pointers in the children map and in each pending GLib call and timer, so a
// late callback still finds valid memory after the map entry or the whole service has gone.
struct ChildProcesses::Child {
    int pid = 0;
    std::string window;
    std::string event;
    bool recorder = false;
    GSubprocess* process = nullptr;
    GCancellable* cancel = nullptr;
    tolvek::text::Utf8Decoder text[2]; // standard output, standard error
    // Drops by one when a stream ends or fails. The closing event waits for zero, so output still
    // in the pipe after the exit is delivered first.
    int openStreams = 2;
    bool exited = false;
    // Both stay JSON null until the exit is seen, and then at most one is set: exit status 0 gives
    // code 0 and signal null, a SIGKILL gives code null and signal 9.
    json code;
    json signal;
    struct Write {
        std::string data;
        std::function<void(const std::optional<std::string>&)> done;
    };
    // The front element is the one being written while `writing` is true. It must stay in place
    // until onWritten removes it, since GLib reads straight from its buffer.
    std::deque<Write> writes;
    bool writing = false;
    // Run and emptied by onExited; whenExited adds here only while `exited` is still false.
    std::vector<std::function<void()>> onExit;

    ~Child() {
        g_clear_object(&process);
        g_clear_object(&cancel);
    }
};

namespace {

// The thread that forks and execs, so that the event loop never waits for it. It lives as
// long as the service: a child's death signal follows the thread that started it, not the
// process, so a thread that came and went would take its children with it.
class Launcher {
public:
    // The thread may enter run() before this constructor returns, which is why every member it
    // uses has to be built by then.
    Launcher() : thread_([this] { run(); }) {}

    // Jobs not yet begun are dropped: nothing new starts while the service goes away.
    ~Launcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        wake_.notify_one();
        // Waits for a job already under way, so a fork and exec in progress is finished before the
        // members it uses are destroyed.
        thread_.join();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Checked before the queue, with the lock held, so a stop wins over jobs that are
            // waiting.
            if (stopping_) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // Released while the job runs; otherwise post() would hold the main thread for as long
            // as a fork and exec takes.
            lock.unlock();
            job();
            job = nullptr; // what it holds goes on this thread, outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_; // last: it starts once the rest exists
};

// Always queued, never run on the calling thread: g_main_context_invoke would run the
// job on a worker that happened to acquire the idle default context.
void onMainContext(std::function<void()> job) {
    // The default priority puts the job level with this service's reads and timers, where the
    // usual idle priority would let them go first. GLib calls the last argument once the source is
    // removed, which frees the copy of the job.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

// Owned by the service through a shared pointer and referred to weakly by whatever waits in the
// main loop. Callbacks lock it only for the length of a call.
struct ChildProcesses::State {
    std::string sidecarDirectory;
    Notify notify;
    StopTimes times;
    // Keyed by process id. An entry outlives the exit until both output streams have ended, so
    // code that needs a live process must also look at `exited`.
    std::map<int, std::shared_ptr<Child>> children;
    // A spawn on its way: what `end` asks of it once it has started (a null child when it
    // could not start).
    struct Launch {
        std::string window;
        std::vector<std::function<void(const std::shared_ptr<State>&, const std::shared_ptr<Child>&)>> onStart;
    };
    // Entered by spawn before the job is posted and removed when its result reaches the main
    // thread. A shared pointer lets end() add to a launch that spawn's callback holds too.
    std::list<std::shared_ptr<Launch>> launching;
    Launcher launcher; // last: its thread is joined before the rest goes
};

namespace {

using Child = ChildProcesses::Child;
using State = ChildProcesses::State;

// What an asynchronous GLib call carries back: the service may be gone by then.
struct Pending {
    // Weak, so that an unfinished read or write does not keep the service alive; the child is held
    // strongly because its buffers, decoder and process are still in use.
    std::weak_ptr<State> state;
    std::shared_ptr<Child> child;
    int stream = 0;
};

// Frees the error, so the caller must not touch its pointer afterwards. A null error gives a fixed
// text.
std::string failure(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// Called after the exit and after each stream's end, which can come in any order; only the last of
// the three passes the first check. The erase doubles as a guard that the closing event is sent
// once.
void settle(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child) {
    if (!child->exited || child->openStreams > 0) return;
    if (state->children.erase(child->pid) == 0) return;
    state->notify(child->window, child->event, {{"kind", "terminated"}, {"code", child->code}, {"signal", child->signal}});
}

void readNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child, int stream);

// One step of a stream's read loop. Data is passed on and the next read begun; an empty result
// means end of stream or an error, and closes the stream's account. The unique_ptr takes back the
// Pending that readNext allocated.
void onRead(GObject* source, GAsyncResult* result, gpointer data) {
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
        // The text is empty when the piece held only part of a character, for instance the first
        // byte of a two-byte one; an empty event would tell the page nothing.
        if (!text.empty()) state->notify(child.window, child.event, {{"kind", kind}, {"data", text}});
        return readNext(state, pending->child, pending->stream);
    }
    if (bytes) g_bytes_unref(bytes);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string message = error ? failure(error) : "";
    // Cancellation comes from the service's destructor, so there is nobody left to tell.
    if (!state || cancelled) return;
    // Gives out what the decoder still held back, as no further bytes can complete it.
    std::string rest = child.text[pending->stream].finish();
    if (!rest.empty()) state->notify(child.window, child.event, {{"kind", kind}, {"data", rest}});
    if (!message.empty()) state->notify(child.window, child.event, {{"kind", "error"}, {"data", message}});
    // A failed read counts as closed just as a normal end does; without that the child would stay
    // in the map and its closing event would never come.
    --child.openStreams;
    settle(state, pending->child);
}

// Exactly one read per stream is under way at a time, because the next begins only in onRead. That
// keeps the pieces in order and the decoder's state consistent.
void readNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child, int stream) {
    GInputStream* input = stream == 0 ? g_subprocess_get_stdout_pipe(child->process) : g_subprocess_get_stderr_pipe(child->process);
    g_input_stream_read_bytes_async(input, 65536, G_PRIORITY_DEFAULT, child->cancel, onRead, new Pending{state, child, stream});
}

void onExited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    if (error) {
        g_error_free(error);
        return; // cancelled: the service is going away
    }
    Child& child = *pending->child;
    // Set before the waiting callbacks run, so that whenExited called from one of them runs its
    // function at once instead of adding to a list already taken.
    child.exited = true;
    if (g_subprocess_get_if_exited(child.process)) child.code = g_subprocess_get_exit_status(child.process);
    else if (g_subprocess_get_if_signaled(child.process)) child.signal = g_subprocess_get_term_sig(child.process);
    std::vector<std::function<void()>> waiting;
    waiting.swap(child.onExit);
    for (auto& done : waiting) done();
    // Locked only after the callbacks, since one of them may have let the service go. It also
    // means that the `done` of end() can run before the window gets its closing event.
    if (std::shared_ptr<State> state = pending->state.lock()) settle(state, pending->child);
}

void writeNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child);

void onWritten(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
    Child& child = *pending->child;
    Child::Write write = std::move(child.writes.front());
    child.writes.pop_front();
    // Cleared before `done` runs, so that `done` may queue and start another write. The writeNext
    // below then finds one under way and returns.
    child.writing = false;
    std::optional<std::string> problem;
    // A failure goes to this write's own callback; the writes behind it are still attempted and
    // report for themselves.
    if (error) problem = failure(error);
    write.done(problem);
    if (std::shared_ptr<State> state = pending->state.lock()) writeNext(state, pending->child);
}

// Starts the front write unless one is under way, so it may be called after every push. The data
// is not copied by GLib; appending to a deque leaves references to its elements valid, so new
// writes can be queued meanwhile.
void writeNext(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child) {
    if (child->writing || child->writes.empty()) return;
    child->writing = true;
    const std::string& data = child->writes.front().data;
    g_output_stream_write_all_async(g_subprocess_get_stdin_pipe(child->process), data.data(), data.size(), G_PRIORITY_DEFAULT,
                                    child->cancel, onWritten, new Pending{state, child, 0});
}

// The child dies with the application, even when the application is killed. It also
// writes its own id into memory shared with us: GSubprocess forgets the id once the child
// is reaped, which for a quick program can happen before the main thread asks for it.
void childSetup(gpointer slot) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    *static_cast<pid_t*>(slot) = ::getpid();
}

// Runs on the launcher thread; `then` gets the process (or null and the system's text)
// on the main thread, or never when the service has gone by then.
using Launched = std::function<void(const std::shared_ptr<State>&, GSubprocess*, int pid, const std::string& error)>;

void start(const std::shared_ptr<State>& state, std::string program, std::vector<std::string> args, Launched then) {
    // Weak because the job sits in a queue the state itself owns. A strong reference held by the
    // job could also make the launcher thread the last owner, and it would then have to join
    // itself.
    std::weak_ptr<State> service = state;
    state->launcher.post([service, program = std::move(program), args = std::move(args), then = std::move(then)] {
        // The pointers refer to strings the job captured, which live until the job is destroyed,
        // after the spawn. GLib expects the closing null.
        std::vector<const gchar*> argv{program.c_str()};
        for (const std::string& argument : args) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
        // Shared memory, because after the fork a write to ordinary memory would change only the
        // child's copy and the id read here would stay 0.
        void* slot = ::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        GError* error = nullptr;
        GSubprocess* process = nullptr;
        int pid = 0;
        if (slot == MAP_FAILED) {
            g_set_error_literal(&error, G_IO_ERROR, g_io_error_from_errno(errno), g_strerror(errno));
        } else {
            g_subprocess_launcher_set_child_setup(launcher, childSetup, slot, nullptr);
            process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
            // The spawn returns once the child has run its setup and exec'd.
            pid = process ? *static_cast<pid_t*>(slot) : 0;
            ::munmap(slot, sizeof(pid_t));
        }
        g_object_unref(launcher);
        std::string message = process ? "" : failure(error);
        onMainContext([service, process, pid, message, then] {
            std::shared_ptr<State> state = service.lock();
            if (state) return then(state, process, pid, message);
            // The service went away during the spawn, so no map entry will ever own this process;
            // it is killed and the reference released here.
            if (process) {
                g_subprocess_force_exit(process);
                g_object_unref(process);
            }
        });
    });
}

// Runs `then` once the child has exited (at once when it already has).
void whenExited(Child& child, std::function<void()> then) {
    if (child.exited) then();
    else child.onExit.push_back(std::move(then));
}

// The timer cannot be cancelled by its caller, so `then` has to check for itself whether there is
// still something to do.
void afterMs(unsigned ms, std::function<void()> then) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(then)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

ChildProcesses::ChildProcesses(std::string sidecarDirectory, Notify notify, StopTimes times) : state_(std::make_shared<State>()) {
    // A write to a child that has gone fails with an error instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    state_->sidecarDirectory = std::move(sidecarDirectory);
    state_->notify = std::move(notify);
    state_->times = times;
}

// Cancelling makes the pending reads, writes and waits return through the main loop, where they
// find the state gone. Children still being launched are not in the map; the callback in start()
// kills those.
ChildProcesses::~ChildProcesses() {
    for (auto& [pid, child] : state_->children) {
        g_cancellable_cancel(child->cancel);
        g_subprocess_force_exit(child->process);
    }
}

// Keeps only what follows the last slash: in "binaries/tolvek-core" the slash is at 8, so the name
// starts at 9. Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole
// name.
std::string ChildProcesses::sidecarPath(const std::string& name) const {
    return state_->sidecarDirectory + "/" + name.substr(name.rfind('/') + 1);
}

void ChildProcesses::spawn(const std::string& window, const std::string& program, const std::vector<std::string>& args,
                           const std::string& event, Started started) {
    auto launch = std::make_shared<State::Launch>();
    launch->window = window;
    // Entered before the job is posted, so that running() and end() count the child from this
    // moment on.
    state_->launching.push_back(launch);
    bool recorder = !args.empty() && args.front() == "record";
    start(state_, program, args,
          [launch, window, event, recorder, started = std::move(started)](const std::shared_ptr<State>& state, GSubprocess* process,
                                                                          int pid, const std::string& error) {
              state->launching.remove(launch);
              std::shared_ptr<Child> child;
              if (!process) {
                  started(0, error);
              } else {
                  child = std::make_shared<Child>();
                  child->process = process;
                  child->pid = pid;
                  child->window = window;
                  child->event = event;
                  child->recorder = recorder;
                  child->cancel = g_cancellable_new();
                  // In the map before `started` runs, so a caller may write to or signal the child
                  // as soon as it learns the id.
                  state->children[child->pid] = child;
                  // The answer first: the output is read only once the page knows the pid.
                  started(child->pid, "");
                  readNext(state, child, 0);
                  readNext(state, child, 1);
                  g_subprocess_wait_async(process, child->cancel, onExited, new Pending{state, child, 0});
              }
              // Requests that end() left during the launch. They run after a failed start too,
              // with a null child, or end() would wait forever for it.
              for (auto& then : launch->onStart) then(state, child);
          });
}

namespace {
// Finds a live child of this window. An unknown id, another window's child and one that has exited
// but still has open output all give the same error.
std::shared_ptr<Child> own(State& state, const std::string& window, int pid) {
    auto it = state.children.find(pid);
    if (it == state.children.end() || it->second->window != window || it->second->exited)
        throw std::runtime_error("no child process " + std::to_string(pid));
    return it->second;
}
} // namespace

// When own() throws, `done` is dropped without being called; the exception is the answer.
void ChildProcesses::write(const std::string& window, int pid, std::string data,
                           std::function<void(const std::optional<std::string>&)> done) {
    std::shared_ptr<Child> child = own(*state_, window, pid);
    child->writes.push_back({std::move(data), std::move(done)});
    writeNext(state_, child);
}

void ChildProcesses::kill(const std::string& window, int pid) { g_subprocess_force_exit(own(*state_, window, pid)->process); }

void ChildProcesses::interrupt(const std::string& window, int pid) {
    g_subprocess_send_signal(own(*state_, window, pid)->process, SIGINT);
}

namespace {

// A recorder is stopped so its tracks are finalised; every other child is killed.
void stop(const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child, std::function<void()> exited) {
    whenExited(*child, std::move(exited));
    if (!child->recorder) {
        g_subprocess_force_exit(child->process);
        return;
    }
    // Copied, because the timers below may fire after the service has gone.
    ChildStopTimes times = state->times;
    // Can run twice, from a failed "stop" write and from the grace timer, hence the check for an
    // exit first. With the default times a recorder that ignores everything gets "stop" at 0 ms,
    // SIGINT at 5000 ms and the kill at 10000 ms.
    auto interruptThenKill = [child, times] {
        if (child->exited) return;
        g_subprocess_send_signal(child->process, SIGINT);
        afterMs(times.interruptMs, [child] {
            if (!child->exited) g_subprocess_force_exit(child->process);
        });
    };
    // Goes behind writes already queued. If one of those is stuck, the grace timer still moves
    // things on; if the pipe is broken, there is no point in waiting for it.
    child->writes.push_back({"stop\n", [child, interruptThenKill](const std::optional<std::string>& error) {
                                 if (error) interruptThenKill();
                             }});
    writeNext(state, child);
    afterMs(times.graceMs, interruptThenKill);
}

} // namespace

// Works on a snapshot: children spawned after this call are not ended by it. With nothing to end,
// `done` runs before this returns.
void ChildProcesses::end(const std::optional<std::string>& window, std::function<void()> done) {
    std::vector<std::shared_ptr<Child>> targets;
    for (const auto& [pid, child] : state_->children) {
        if ((!window || child->window == *window) && !child->exited) targets.push_back(child);
    }
    std::vector<std::shared_ptr<State::Launch>> launches;
    for (const auto& launch : state_->launching) {
        if (!window || launch->window == *window) launches.push_back(launch);
    }
    if (targets.empty() && launches.empty()) return done();
    // The full count is fixed before anything is stopped, so an early exit cannot bring it to zero
    // too soon. Two children and one launch start it at 3. It is shared because each callback
    // holds its own copy of oneExited.
    auto remaining = std::make_shared<size_t>(targets.size() + launches.size());
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    auto oneExited = [remaining, finished] {
        if (--*remaining == 0) (*finished)();
    };
    for (const std::shared_ptr<Child>& child : targets) stop(state_, child, oneExited);
    for (const auto& launch : launches) {
        launch->onStart.push_back([oneExited](const std::shared_ptr<State>& state, const std::shared_ptr<Child>& child) {
            if (child) stop(state, child, oneExited);
            else oneExited();
        });
    }
}

namespace {

// The program's output and status once it has ended.
void collect(GSubprocess* process, const ChildProcesses::Finished& finished) {
    g_subprocess_communicate_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ChildProcesses::Finished> finished(static_cast<ChildProcesses::Finished*>(data));
            GSubprocess* process = G_SUBPROCESS(source);
            GBytes* out = nullptr;
            GBytes* err = nullptr;
            GError* error = nullptr;
            bool ok = g_subprocess_communicate_finish(process, result, &out, &err, &error);
            // The exit status below may be asked for only after a wait has succeeded.
            if (ok) ok = g_subprocess_wait(process, nullptr, &error);
            if (!ok) {
                (*finished)(nullptr, failure(error));
            } else {
                auto text = [](GBytes* bytes) {
                    gsize size = 0;
                    // A missing buffer becomes empty text, with the size left at 0.
                    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
                    return tolvek::text::sanitizeUtf8(std::string_view(data, size));
                };
                json code, signal;
                if (g_subprocess_get_if_exited(process)) code = g_subprocess_get_exit_status(process);
                else signal = g_subprocess_get_term_sig(process);
                (*finished)({{"code", code}, {"signal", signal}, {"stdout", text(out)}, {"stderr", text(err)}}, "");
            }
            if (out) g_bytes_unref(out);
            if (err) g_bytes_unref(err);
            // Releases the reference the spawn returned, which collect() took over from start().
            g_object_unref(process);
        },
        new ChildProcesses::Finished(finished));
}

} // namespace

// The process is not entered in the children map, so end(), running() and the calls that take a
// process id do not know it.
void ChildProcesses::execute(const std::string& program, const std::vector<std::string>& args, Finished finished) {
    start(state_, program, args,
          [finished = std::move(finished)](const std::shared_ptr<State>&, GSubprocess* process, int, const std::string& error) {
              if (process) collect(process, finished);
              else finished(nullptr, error);
          });
}

// Includes children that have exited but whose output is still open, as their entries stay until
// settle() removes them.
size_t ChildProcesses::running() const { return state_->children.size() + state_->launching.size(); }

} // namespace tolvek::app
