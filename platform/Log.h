// The system log: one line per call, printf-style formats where "%@" takes a string.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// One argument of a log format, kept by kind so that formatting never reads the wrong type.
class LogArg {
public:
    enum class Kind { Signed, Unsigned, Floating, Text, Pointer };

    template <class T>
    requires std::is_integral_v<T> LogArg(T v) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Signed;
            s_ = v;
        } else {
            kind_ = Kind::Unsigned;
            u_ = v;
        }
    }
    template <class T>
    requires std::is_enum_v<T> LogArg(T v) : LogArg(static_cast<std::underlying_type_t<T>>(v)) {}
    LogArg(double v) : kind_(Kind::Floating), d_(v) {}
    LogArg(float v) : kind_(Kind::Floating), d_(v) {}
    LogArg(const char* v) : kind_(Kind::Text), text_(v ? v : "(null)") {}
    LogArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
    LogArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
    LogArg(const void* v) : kind_(Kind::Pointer), p_(v) {}

    Kind kind() const { return kind_; }
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    double asDouble() const;
    std::string asText() const;
    const void* asPointer() const { return p_; }

private:
    Kind kind_;
    long long s_ = 0;
    unsigned long long u_ = 0;
    double d_ = 0;
    std::string text_;
    const void* p_ = nullptr;
};

// Formats like printf with one addition: "%@" prints a string argument.
std::string formatLog(std::string_view format, std::initializer_list<LogArg> args);

// Where log lines go. The default writes to stderr and, when set, appends to a file.
class Log {
public:
    virtual ~Log() = default;
    virtual void write(std::string_view line) = 0;

    // The process-wide log. Never null.
    static Log& shared();
    static void setShared(Log* log);

    // Listeners see every line after it was written (tests capture with them).
    using Listener = std::function<void(const std::string&)>;
    static int addListener(Listener listener);
    static void removeListener(int id);
    static void emit(const std::string& line);
};

class StderrLog : public Log {
public:
    explicit StderrLog(std::string filePath = {}, bool toStderr = true);
    ~StderrLog() override;
    void write(std::string_view line) override;
    void setFile(const std::string& filePath);
    void setToStderr(bool on) { toStderr_ = on; }
    // Each line starts with the local date and time ("2024-05-01 13:04:05.123 ").
    void setTimestamps(bool on) { timestamps_ = on; }
    // False when the file named could not be opened.
    bool hasFile() const { return file_ != nullptr; }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool toStderr_;
    bool timestamps_ = false;
};

// Collects the lines logged while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    size_t count(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int id_;
};

template <class... Args> void klog(std::string_view format, const Args&... args) {
    Log::emit(formatLog(format, {LogArg(args)...}));
}

} // namespace platform
