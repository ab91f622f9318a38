#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

// A private PulseAudio server for one test, never the user's: started headless in a fresh
// folder under /tmp (the socket path must stay under 108 bytes) with
//   "test_sink"  a null sink, the default output ("speakers"; its monitor is what the
//                machine plays),
//   "mic_feed"   a null sink: what is played into it comes out of
//   "test_mic"   a remap of mic_feed's monitor, the default input ("microphone").
// While it runs, PULSE_SERVER, PULSE_COOKIE and PULSE_CLIENTCONFIG in this process's
// environment point at it, so this process's clients and the programs it starts use it.
// Destruction stops it, restores the environment and removes the folder.
class PulseServer {
public:
    // Throws std::runtime_error with the server's log when its devices do not appear.
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Stops the server and starts it again on the same address, as a session's sound
    // service restarts.
    void restart();

    const std::string& address() const { return address_; } // "unix:<folder>/native"
    const std::string& folder() const { return folder_; }
    // The variables a client of this server needs (for programs started with another
    // environment).
    std::map<std::string, std::optional<std::string>> clientEnvironment() const;

    // Runs pactl against this server; throws std::runtime_error when it fails.
    std::string pactl(const std::vector<std::string>& arguments) const;
    // Loads a module; returns its index.
    std::string loadModule(const std::string& name, const std::vector<std::string>& arguments) const;
    // Unloads the module that made the named sink, or source.
    void unloadSinkModule(const std::string& sink) const;
    void unloadSourceModule(const std::string& source) const;

    // A file played into a sink by paplay until stop() or destruction.
    class Player {
    public:
        Player() = default;
        explicit Player(pid_t pid) : pid_(pid) {}
        Player(Player&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
        Player& operator=(Player&& other) noexcept;
        ~Player() { stop(); }
        void stop();
        pid_t pid() const { return pid_; }

    private:
        pid_t pid_ = -1;
    };
    // `properties` are "key=value" stream properties (application.id=..., for instance).
    // `channelMap` names the positions of the file's channels ("aux3", "front-center");
    // empty: the usual ones for their count.
    Player play(const std::string& file, const std::string& sink, const std::vector<std::string>& properties = {},
                const std::string& channelMap = {}) const;
    // As play(), by another program: a copy of paplay under a name of its own, which the
    // server then shows as the stream's executable.
    Player playWith(const std::string& program, const std::string& file, const std::string& sink) const;
    // A recording of a source into `file` by parecord until stop() or destruction.
    // `clientProperties` ("key=value key=value") replace what the client says of itself
    // (its pid, executable, application id), as any client may.
    Player record(const std::string& source, const std::string& file, const std::string& clientProperties = "") const;

private:
    void launch();
    void unloadDeviceModule(const std::string& kind, const std::string& name) const;
    void shutdown();

    std::string folder_;
    std::string address_;
    pid_t pid_ = -1;
    std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

// Writes a 16-bit PCM WAV file of a sine: `seconds` long, `channels` alike.
void writeSineWav(const std::string& path, double frequency, double seconds, double amplitude = 0.5, int channels = 2,
                  int rate = 48000);

// The full path of a program found on PATH; empty when there is none.
std::string findProgram(const std::string& name);

} // namespace tolvek::testing
