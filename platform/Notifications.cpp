/*
 * Keeps one process-wide table of callbacks under increasing tokens, so a post reaches the
 * matching ones in the order they were added.
 */
#include "platform/Notifications.h"

namespace platform {

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter center;
    return center;
}

int NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard lock(mutex_);
    int token = next_++;
    observers_.emplace(token, Entry{name, std::move(observer)});
    return token;
}

void NotificationCenter::removeObserver(int token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name) {
    // Observers run without the lock so they may add or remove observers.
    std::vector<Observer> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto& [token, entry] : observers_)
            if (entry.name == name)
                matching.push_back(entry.observer);
    }
    // These are copies: an observer removed once the lock is released still gets this call, and
    // one added meanwhile waits for the next post.
    for (auto& observer : matching)
        observer(name);
}

} // namespace platform
