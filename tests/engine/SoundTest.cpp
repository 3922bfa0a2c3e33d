// Real sound: `kestrel play` through PulseAudio into a null sink, recorded from the sink's
// monitor with parec. Runs where the test script started the sound server.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "EngineTestSupport.h"

namespace {

// Runs the command through the shell and gathers its standard output, without trailing newlines
// and spaces. If popen fails, the result is empty, just as for a command that prints nothing.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A null sink of the test's own, so that other tests playing sound at the same time are not
// mixed into the recording.
struct PrivateSink {
    std::string name = "kestrel_tone_" + std::to_string(getpid());
    std::string module;
    PrivateSink() {
        // The output is the module's index, which the destructor needs to unload it. A failed load
        // prints its error to the discarded stream and leaves this empty.
        module = commandOutput("pactl load-module module-null-sink sink_name=" + name +
                               " rate=44100 2>/dev/null");
    }
    ~PrivateSink() {
        if (!module.empty())
            std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
    }
};

// Starts argv[0], looked up in PATH, with output and errors going to the file `out`. Returns the
// child's pid, or -1 when fork fails; the caller must wait for the child.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out,
            const std::string& sink = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child alone, so the test's own environment and the recorder keep their
        // default sink.
        if (!sink.empty())
            setenv("PULSE_SINK", sink.c_str(), 1);
        FILE* f = std::fopen(out.c_str(), "wb");
        if (f) {
            dup2(fileno(f), STDOUT_FILENO);
            dup2(fileno(f), STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit keeps the forked copy from running the test
        // program's exit handlers or flushing its buffers.
        _exit(127);
    }
    return pid;
}

} // namespace

TEST(Sound, AToneFilePlayedByKestrelIsHeardWithItsFrequencyAndLength) {
    // The variable only tells that a server is there; the sound itself goes to the private sink.
    const char* sink = std::getenv("KESTREL_PULSE_SINK");
    if (!sink || !*sink)
        GTEST_SKIP() << "no sound server (KESTREL_PULSE_SINK is not set)";
    PrivateSink own;
    ASSERT_FALSE(own.module.empty()) << "pactl could not load a null sink";
    const int rate = 44100;
    std::string dir = std::string(KESTREL_BINARY_DIR);
    std::string recording = dir + "/tone-recording.raw";
    pid_t rec = spawn({"parec", "-d", own.name + ".monitor", "--format=s16le",
                       "--rate=" + std::to_string(rate), "--channels=1", "--raw",
                       "--latency-msec=20", recording},
                      dir + "/parec.log");
    ASSERT_GT(rec, 0);
    // Gives the recorder time to connect, so the start of the tone is not missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pid_t play = spawn({KESTREL_PROGRAM, "play", "--audio", "pulse", fixture("tone.mkv")},
                       dir + "/tone-play.log", own.name);
    int status = 0;
    waitpid(play, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Stopped only after a pause that lets the tone's end reach the recorder, and waited for so
    // the file is complete before it is read.
    kill(rec, SIGINT);
    waitpid(rec, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "kestrel play failed";

    std::ifstream in(recording, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2))
        samples.push_back(s);
    ASSERT_GT(samples.size(), static_cast<size_t>(rate)) << "nothing recorded";

    // Loud where 10 ms windows carry energy; the tone is the stretch between first and last.
    const size_t win = rate / 100;
    size_t first = SIZE_MAX, last = 0;
    for (size_t w = 0; w + win <= samples.size(); w += win) {
        double sum = 0;
        for (size_t i = w; i < w + win; ++i)
            sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / win) > 1000) {
            first = std::min(first, w);
            // The end of the window, so a tone filling 300 windows of 441 samples measures 132300
            // samples, or 3.0 s. Quiet windows in between do not shorten it.
            last = w + win;
        }
    }
    ASSERT_NE(first, SIZE_MAX) << "silence only";
    double seconds = double(last - first) / rate;
    EXPECT_NEAR(seconds, 3.0, 0.3);
    // Frequency from the rising zero crossings of the middle of the tone.
    size_t a = first + rate / 4, b = last - rate / 4;
    // A quarter second is cut from each end to keep the tone's edges out. A 3 s tone leaves 110250
    // samples, or 2.5 s, and one rising crossing per cycle makes about 2500 crossings at 1000 Hz.
    int crossings = 0;
    for (size_t i = a + 1; i < b; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++crossings;
    double hz = crossings / (double(b - a) / rate);
    EXPECT_NEAR(hz, 1000, 15);
}
