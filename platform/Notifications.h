// A small notification centre: observers by name, called on the posting thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;

    static NotificationCenter& shared();

    int addObserver(const std::string& name, Observer observer);
    void removeObserver(int token);
    void post(const std::string& name);

private:
    struct Entry {
        std::string name;
        Observer observer;
    };
    std::mutex mutex_;
    std::map<int, Entry> observers_;
    int next_ = 1;
};

} // namespace platform
