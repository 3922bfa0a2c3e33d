/*
 * Turns a format and its typed arguments into one line and delivers it. klog calls formatLog, and
 * emit passes the result first to the shared log and then to the listeners, LogCapture among them.
 * Each LogArg converts itself to what the conversion letter asks for, so a mismatched letter
 * prints a converted value instead of misreading memory. The listener table, StderrLog and
 * LogCapture each have their own mutex; emit holds the table's while it calls listeners.
 */
#include "platform/Log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

namespace platform {

long long LogArg::asSigned() const {
    switch (kind_) {
    case Kind::Signed:
        return s_;
    case Kind::Unsigned:
        // Values above the signed maximum wrap: the largest 64-bit value becomes -1.
        return static_cast<long long>(u_);
    case Kind::Floating:
        return static_cast<long long>(d_);
    case Kind::Pointer:
        return static_cast<long long>(reinterpret_cast<std::uintptr_t>(p_));
    case Kind::Text:
        break;
    }
    return 0;
}

unsigned long long LogArg::asUnsigned() const {
    switch (kind_) {
    case Kind::Signed:
        // Negative numbers wrap to 64 bits whatever their first type, so an int of -1 under %x
        // prints sixteen f's.
        return static_cast<unsigned long long>(s_);
    case Kind::Unsigned:
        return u_;
    case Kind::Floating:
        return static_cast<unsigned long long>(d_);
    case Kind::Pointer:
        return reinterpret_cast<std::uintptr_t>(p_);
    case Kind::Text:
        break;
    }
    return 0;
}

double LogArg::asDouble() const {
    switch (kind_) {
    case Kind::Signed:
        return static_cast<double>(s_);
    case Kind::Unsigned:
        return static_cast<double>(u_);
    case Kind::Floating:
        return d_;
    case Kind::Pointer:
    case Kind::Text:
        break;
    }
    return 0;
}

// Lets %@ and %s take any kind of argument. Numbers print in std::to_string's form, so 0.5 gives
// "0.500000" and the char 'A', kept as an integer, gives "65".
std::string LogArg::asText() const {
    switch (kind_) {
    case Kind::Text:
        return text_;
    case Kind::Signed:
        return std::to_string(s_);
    case Kind::Unsigned:
        return std::to_string(u_);
    case Kind::Floating:
        return std::to_string(d_);
    case Kind::Pointer: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", p_);
        return buf;
    }
    }
    return {};
}

namespace {

bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}
bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'q' || c == 'L' || c == 'z' || c == 'j' || c == 't';
}

template <class T> std::string printfOne(const std::string& spec, T value) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    if (n < 0)
        return {};
    // snprintf returns the full length without the terminator, so 255 characters still fit in the
    // buffer and 256 need the second pass.
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    // One extra byte for the terminator snprintf writes, cut off again by the resize.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

// Walks the format once and takes one argument per conversion. The spec is rebuilt for the widened
// value: "%5ld" with 42 keeps "5", drops "l" and prints through "%5lld". Arguments left over at
// the end are ignored.
std::string formatLog(std::string_view format, std::initializer_list<LogArg> args) {
    std::string out;
    auto next = args.begin();
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // flags, width and precision are kept; "*" is not supported and printed as is
        std::string flags;
        // The cast matters: isdigit is undefined for a negative char, such as a UTF-8 byte where
        // char is signed.
        while (i < format.size() &&
               (isFlag(format[i]) || std::isdigit(static_cast<unsigned char>(format[i])) ||
                format[i] == '.'))
            flags += format[i++];
        while (i < format.size() && isLength(format[i]))
            ++i; // the argument's own kind decides its width
        // The format ended inside a conversion, so "50%" prints its percent sign as it stands.
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        char conv = format[i++];
        if (next == args.end()) {
            out += "(missing)";
            continue;
        }
        // The argument is used up before the letter is looked at, so an unknown conversion
        // consumes one too.
        const LogArg& arg = *next++;
        switch (conv) {
        case '@':
        case 's':
            out += printfOne("%" + flags + "s", arg.asText().c_str());
            break;
        case 'd':
        case 'i':
            out += printfOne("%" + flags + "lld", arg.asSigned());
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            out += printfOne("%" + flags + "ll" + conv, arg.asUnsigned());
            break;
        case 'c':
            out += static_cast<char>(arg.asSigned());
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
            out += printfOne("%" + flags + conv, arg.asDouble());
            break;
        case 'p':
            // Flags are dropped here. An argument of another kind, C strings included, has a null
            // pointer and prints as one.
            out += printfOne("%p", arg.asPointer());
            break;
        default:
            // For "%*d" the star is taken as the letter: "%*" is copied here and the "d" follows
            // as plain text.
            out.append(format.substr(start, i - start));
            break;
        }
    }
    return out;
}

namespace {

struct Listeners {
    std::mutex mutex;
    std::map<int, Log::Listener> byId;
    // Ids are not handed out again after a removal, so a stale id cannot remove someone else's
    // listener.
    int nextId = 1;
};

// Built on first use, so logging during static initialization of other files finds it ready.
Listeners& listeners() {
    static Listeners l;
    return l;
}

std::atomic<Log*> sharedLog{nullptr};

} // namespace

Log& Log::shared() {
    if (Log* l = sharedLog.load())
        return *l;
    static StderrLog fallback;
    return fallback;
}

// The caller keeps ownership, and the log must live as long as it is set; null returns to the
// stderr fallback.
void Log::setShared(Log* log) {
    sharedLog.store(log);
}

int Log::addListener(Listener listener) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    int id = l.nextId++;
    l.byId.emplace(id, std::move(listener));
    return id;
}

void Log::removeListener(int id) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    l.byId.erase(id);
}

void Log::emit(const std::string& text) {
    // A line is one line: embedded newlines would split it for anyone reading the log.
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    // Written before the table is locked, so with several threads the listeners may see lines in
    // another order than the log.
    shared().write(line);
    auto& l = listeners();
    // Held through the callbacks: a listener must not log, add or remove listeners, or it would
    // deadlock on this mutex.
    std::lock_guard lock(l.mutex);
    for (auto& [id, fn] : l.byId)
        fn(line);
}

StderrLog::StderrLog(std::string filePath, bool toStderr) : toStderr_(toStderr) {
    if (!filePath.empty())
        setFile(filePath);
}

StderrLog::~StderrLog() {
    if (file_)
        std::fclose(file_);
}

// Closes the current file first; an empty path just stops file output. If the open fails, file_ is
// null and write skips it.
void StderrLog::setFile(const std::string& filePath) {
    std::lock_guard lock(mutex_);
    if (file_)
        std::fclose(file_);
    file_ = filePath.empty() ? nullptr : std::fopen(filePath.c_str(), "a");
}

void StderrLog::write(std::string_view line) {
    std::string text;
    if (timestamps_) {
        auto now = std::chrono::system_clock::now();
        std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        std::tm local{};
        // localtime_r fills our own struct, where localtime would share a static one between
        // threads.
        localtime_r(&seconds, &local);
        char stamp[40];
        std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        // The date and time take 19 characters and this adds 5, well within the 40.
        std::snprintf(stamp + n, sizeof stamp - n, ".%03d ", static_cast<int>(millis));
        text = stamp;
    }
    text.append(line);
    text += '\n';
    // The line is complete by now, so the lock covers just the output and keeps lines from
    // different threads whole.
    std::lock_guard lock(mutex_);
    if (toStderr_)
        std::fwrite(text.data(), 1, text.size(), stderr);
    if (file_) {
        std::fwrite(text.data(), 1, text.size(), file_);
        // Flushed per line so that the file is current even if the process dies right after.
        std::fflush(file_);
    }
}

LogCapture::LogCapture() {
    // The callback holds this object's address, which is why copying is deleted. It may run on
    // whichever thread logs, hence the lock.
    id_ = Log::addListener([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() {
    // Waits for an emit that is calling listeners, so no callback reaches this object once its
    // members are destroyed.
    Log::removeListener(id_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(std::string_view fragment) const {
    // Takes no lock itself: count locks the same non-recursive mutex.
    return count(fragment) > 0;
}

// Counts lines, not occurrences: a line holding the fragment twice adds one.
size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto& l : lines_)
        if (l.find(fragment) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace platform
