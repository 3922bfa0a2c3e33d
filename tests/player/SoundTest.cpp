// Real sound: `kestrel play` through PulseAudio into a null sink, recorded from the sink's
// monitor with parec. Runs where the test script started the sound server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "EngineTestSupport.h"

namespace {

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
        module = commandOutput("pactl load-module module-null-sink sink_name=" + name +
                               " rate=44100 2>/dev/null");
    }
    ~PrivateSink() {
        if (!module.empty())
            std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
    }
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& out,
            const std::string& sink = {}) {
    pid_t pid = fork();
    if (pid == 0) {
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
        _exit(127);
    }
    return pid;
}

std::vector<int16_t> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2))
        samples.push_back(s);
    return samples;
}

// Looks at `done` every 20 ms until it holds, for at most 10 s.
template <class Done> bool waitFor(Done done) {
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The server lists the recording stream once it is connected to the monitor.
bool streamListed(const std::string& name) {
    return commandOutput("pactl list source-outputs 2>/dev/null").find('"' + name + '"') !=
           std::string::npos;
}

// The recording ends in 0.1 s of quiet after something loud: the tone is in it to its end.
bool endsInQuietAfterSound(const std::string& path, int rate) {
    std::vector<int16_t> samples = readSamples(path);
    const size_t tail = static_cast<size_t>(rate) / 10;
    if (samples.size() <= tail)
        return false;
    auto loud = [](int16_t v) { return v > 1000 || v < -1000; };
    return std::none_of(samples.end() - static_cast<long>(tail), samples.end(), loud) &&
           std::any_of(samples.begin(), samples.end() - static_cast<long>(tail), loud);
}

} // namespace

TEST(Sound, AToneFilePlayedByKestrelIsHeardWithItsFrequencyAndLength) {
    const char* sink = std::getenv("KESTREL_PULSE_SINK");
    if (!sink || !*sink)
        GTEST_SKIP() << "no sound server (KESTREL_PULSE_SINK is not set)";
    PrivateSink own;
    ASSERT_FALSE(own.module.empty()) << "pactl could not load a null sink";
    const int rate = 44100;
    std::string dir = std::string(KESTREL_BINARY_DIR);
    std::string recording = dir + "/tone-recording.raw";
    std::remove(recording.c_str()); // a recording of an earlier run
    std::string stream = own.name + "_recording";
    pid_t rec = spawn({"parec", "-d", own.name + ".monitor", "--format=s16le",
                       "--rate=" + std::to_string(rate), "--channels=1", "--raw",
                       "--latency-msec=20", "--stream-name=" + stream, recording},
                      dir + "/parec.log");
    ASSERT_GT(rec, 0);
    bool started = waitFor([&] { return streamListed(stream); });
    if (!started)
        kill(rec, SIGINT);
    ASSERT_TRUE(started) << "parec never connected to the monitor";
    pid_t play = spawn({KESTREL_PROGRAM, "play", "--audio", "pulse", fixture("tone.mkv")},
                       dir + "/tone-play.log", own.name);
    int status = 0;
    waitpid(play, &status, 0);
    // The sound reaches the recording a little after the player has ended.
    bool tail = waitFor([&] { return endsInQuietAfterSound(recording, rate); });
    kill(rec, SIGINT);
    waitpid(rec, nullptr, 0);
    EXPECT_TRUE(tail) << "the end of the tone never reached the recording";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "kestrel play failed";

    std::vector<int16_t> samples = readSamples(recording);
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
            last = w + win;
        }
    }
    ASSERT_NE(first, SIZE_MAX) << "silence only";
    double seconds = double(last - first) / rate;
    EXPECT_NEAR(seconds, 3.0, 0.3);
    // Frequency from the rising zero crossings of the middle of the tone.
    size_t a = first + rate / 4, b = last - rate / 4;
    int crossings = 0;
    for (size_t i = a + 1; i < b; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++crossings;
    double hz = crossings / (double(b - a) / rate);
    EXPECT_NEAR(hz, 1000, 15);
}
