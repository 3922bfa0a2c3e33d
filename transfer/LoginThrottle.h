// Slows password guessing down per client address, however many connections the guesses
// come on: the answers to one address's failed logins are given one after another, each
// later than the last, up to a limit. A right password is answered at once.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kestrel {

class LoginThrottle {
public:
    // Waits grow by doubling up to this many times the first.
    static constexpr double maxFactor = 16;
    // An address that made no failure for this long starts again.
    static constexpr double forgetSeconds = 300;

    // A login from `address` failed: the seconds its answer must wait, `baseSeconds` after a
    // first failure, twice as long after each further one. Thread-safe.
    double failed(const std::string& address, double baseSeconds);
    // The same at time `now` (seconds of a steady clock).
    double failedAt(const std::string& address, double baseSeconds, double now);
    // A login from `address` succeeded: its failures are forgotten.
    void succeeded(const std::string& address);

private:
    struct Record {
        int failures = 0;
        // When the answer to the last failure goes out; the next one comes after it.
        double nextAnswer = 0;
        double lastFailure = 0;
    };
    void forgetOld(double now);

    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

} // namespace kestrel
