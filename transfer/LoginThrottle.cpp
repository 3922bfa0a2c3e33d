/*
 * Keeps for each address a count of failed logins and the time its latest answer is due, and works
 * out the next wait from both. Nothing sleeps here: the caller gets the seconds to wait, so the
 * mutex is held only briefly.
 */
#include "transfer/LoginThrottle.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

// Addresses remembered at most; beyond it the oldest go first.
constexpr size_t maxRecords = 4096;

double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

double LoginThrottle::failed(const std::string& address, double baseSeconds) {
    return failedAt(address, baseSeconds, steadyNow());
}

double LoginThrottle::failedAt(const std::string& address, double baseSeconds, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetOld(now);
    Record& record = records_[address];
    ++record.failures;
    double interval =
        baseSeconds * std::min(maxFactor, std::pow(2.0, std::min(record.failures - 1, 30)));
    // Counting on from a pending answer queues parallel guesses: with a base of 1, three failures
    // at once wait 1, 3 and 7 seconds.
    record.nextAnswer = std::max(now, record.nextAnswer) + interval;
    record.lastFailure = now;
    return record.nextAnswer - now;
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(address);
}

// The caller must hold mutex_.
void LoginThrottle::forgetOld(double now) {
    for (auto it = records_.begin(); it != records_.end();) {
        // Queued waits can outlast forgetSeconds, so a record with an answer still due stays.
        bool old = now - it->second.lastFailure > forgetSeconds && now >= it->second.nextAnswer;
        it = old ? records_.erase(it) : std::next(it);
    }
    // Stops at 4095 records, leaving room for the one failedAt may add.
    while (records_.size() >= maxRecords) {
        auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        records_.erase(oldest);
    }
}

} // namespace kestrel
