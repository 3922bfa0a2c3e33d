/*
 * Keeps settings as JSON values in memory and saves them to a file on request. The typed setters
 * and getters of UserDefaults all pass through the virtual setObject and objectForKey, so a store
 * supplies only raw access and the base class does the type conversion. JsonUserDefaults fills its
 * values once, at construction, and guards later access with a mutex; changes reach the disk only
 * through synchronize(). On the way out escapeBytes makes each key and string valid for JSON, and
 * on the way in unescapeBytes restores the original bytes. writeFileAtomically then replaces the
 * file as a whole.
 */
#include "platform/UserDefaults.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Base64.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Data values are kept as a one-key object so that they stay apart from strings.
constexpr const char* kDataKey = "$data";

// A borrowed pointer: nothing here deletes it, and while it is null, standard() hands out its
// in-memory fallback.
std::atomic<UserDefaults*> standardDefaults{nullptr};

// JSON text holds UTF-8 only, while keys and values are byte strings (a path in Latin-1, an
// address with a stray byte). A string that is not UTF-8, or that begins with the marker
// itself, is written as the marker followed by its bytes with every byte outside valid UTF-8
// and every '%' as "%XX"; reading undoes exactly that.
constexpr std::string_view kBytesMarker = "$bytes:";

// Length of the valid UTF-8 sequence at `i`, 0 when the byte there does not start one.
size_t utf8SequenceAt(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return 1;
    // `n` is the sequence length the lead byte announces, and `lowest` the smallest code point
    // that needs that length. C0, C1 and bytes above F4 cannot begin a valid sequence and fall to
    // the last branch.
    size_t n;
    unsigned lowest;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, lowest = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, lowest = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, lowest = 0x10000;
    else
        return 0;
    if (i + n > s.size())
        return 0;
    // The mask keeps the payload bits of the lead byte, four of them for n = 3. E2 82 AC thus
    // builds 0x2, then 0x82, then 0x20AC, the euro sign.
    unsigned cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 AF would give 0x2F, below 0x800), values past the end of
    // Unicode and surrogates. JSON's writer throws on such bytes, so accepting them here would
    // make synchronize() fail.
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8SequenceAt(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Plain text stays readable in the file; the rest is marked, so "caf" followed by byte E9 is
// written as "$bytes:caf%E9". Text that already begins with the marker gets a second one, or
// reading would strip its own.
std::string escapeBytes(const std::string& s) {
    if (isValidUtf8(s) && !s.starts_with(kBytesMarker))
        return s;
    static const char* hex = "0123456789ABCDEF";
    std::string out(kBytesMarker);
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8SequenceAt(s, i);
        // A literal "%" is escaped as "%25"; otherwise text such as "%41" inside a marked string
        // would come back as "A".
        if (n == 0 || s[i] == '%') {
            auto c = static_cast<unsigned char>(s[i]);
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string unescapeBytes(const std::string& s) {
    // Without the marker a "%" has no special meaning, so an ordinary "%41" is returned untouched.
    if (!s.starts_with(kBytesMarker))
        return s;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = kBytesMarker.size(); i < s.size(); ++i) {
        // escapeBytes always writes two digits after "%", so a "%" without them can only come from
        // a file edited by other means; it is kept as it is.
        if (s[i] == '%' && i + 2 < s.size() && digit(s[i + 1]) >= 0 && digit(s[i + 2]) >= 0) {
            out += static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The same value with every key and string escaped (toStorage) or unescaped (fromStorage).
nlohmann::ordered_json convertStrings(const nlohmann::ordered_json& value,
                                      std::string (*convert)(const std::string&)) {
    // synchronize() passes escapeBytes here and load() unescapeBytes. Keys need the same treatment
    // as values, since they can be arbitrary bytes too.
    if (value.is_string())
        return convert(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // An ordered object keeps the keys in the order they were inserted, so saving does not
        // shuffle the file.
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[convert(it.key())] = convertStrings(it.value(), convert);
        return out;
    }
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : value)
            out.push_back(convertStrings(item, convert));
        return out;
    }
    // Numbers, booleans and null hold no text and are copied as they are.
    return value;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped, and it
        // tries again when a signal interrupts the call.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, int mode) {
    namespace fs = std::filesystem;
    fs::path target(path);
    fs::path dir = target.parent_path();
    // The temporary file lies in the target's folder because rename cannot cross file systems; the
    // process id keeps two processes from sharing one.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        klog("cannot write %@: %@", tmp, std::strerror(errno));
        return false;
    }
    // The data must be on disk before the rename, or a crash could leave the new name pointing at
    // incomplete contents.
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write; it can also report a
    // write error of its own.
    ok = (::close(fd) == 0) && ok;
    // A failed write short-circuits the rename, so the old file stays in place; a successful
    // rename replaces it in one step.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        klog("cannot write %@: %@", path, std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A bare file name has no parent path,
    // hence ".". A failure here does not change the result, since the new file is already in
    // place.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Callers get a reference either way. The fallback has an empty path, so it neither reads nor
// writes a file, and its synchronize() reports success.
UserDefaults& UserDefaults::standard() {
    if (UserDefaults* d = standardDefaults.load())
        return *d;
    // Without a host (a unit test that forgot) the store lives in memory only.
    static JsonUserDefaults fallback("");
    return fallback;
}

// Ownership stays with the caller, so the store must outlive its use through standard(). Passing
// null brings the fallback back.
void UserDefaults::setStandard(UserDefaults* defaults) {
    standardDefaults.store(defaults);
}

// This and the setters below rely on the implicit conversion to JSON, which records the type: an
// integer, a double and a boolean stay distinct in the store.
void UserDefaults::setString(const std::string& key, const std::string& value) {
    setObject(key, value);
}
void UserDefaults::setInteger(const std::string& key, std::int64_t value) {
    setObject(key, value);
}
void UserDefaults::setDouble(const std::string& key, double value) {
    setObject(key, value);
}
void UserDefaults::setBool(const std::string& key, bool value) {
    setObject(key, value);
}
void UserDefaults::setDictionary(const std::string& key, const Dictionary& value) {
    setObject(key, value);
}

// JSON has no type for raw bytes, so they are stored as Base64 under the single key that
// dataForKey looks for.
void UserDefaults::setData(const std::string& key, const Data& value) {
    nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
    wrapped[kDataKey] = base64Encode(std::string(value.begin(), value.end()));
    setObject(key, wrapped);
}

// Only a stored string counts; a number is not turned into text and gives nullopt.
std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->is_string())
        return v->get<std::string>();
    return std::nullopt;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v)
        return 0;
    if (v->is_number_integer() || v->is_number_unsigned())
        return v->get<std::int64_t>();
    // The fraction is dropped towards zero: 2.9 reads as 2 and -2.9 as -2.
    if (v->is_number_float())
        return static_cast<std::int64_t>(v->get<double>());
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    // The whole string must be a number: "12abc" gives 0 here, while doubleForKey reads its
    // leading 12.
    if (v->is_string())
        return text::parseInteger(v->get<std::string>()).value_or(0);
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v)
        return 0;
    if (v->is_number())
        return v->get<double>();
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    // strtod uses the longest numeric start and gives 0 when there is none: "1.5x" reads as 1.5
    // and "abc" as 0.
    if (v->is_string())
        return std::strtod(v->get<std::string>().c_str(), nullptr);
    return 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0;
    if (v->is_string()) {
        std::string s = v->get<std::string>();
        // Besides the three exact words, a string counts as true when it starts with a nonzero
        // integer: "1" is true, "0" and "True" are false.
        return s == "YES" || s == "yes" || s == "true" || std::strtol(s.c_str(), nullptr, 10) != 0;
    }
    return false;
}

std::optional<UserDefaults::Dictionary>
UserDefaults::dictionaryForKey(const std::string& key) const {
    auto v = objectForKey(key);
    // An object holding the data key is wrapped bytes, not a dictionary, so a dictionary that uses
    // this key itself cannot be read back here.
    if (v && v->is_object() && !v->contains(kDataKey))
        return *v;
    return std::nullopt;
}

std::optional<UserDefaults::Data> UserDefaults::dataForKey(const std::string& key) const {
    auto v = objectForKey(key);
    // The shape must be exactly what setData writes: one key with a string value. Text that does
    // not decode counts as absent.
    if (v && v->is_object() && v->size() == 1 && v->contains(kDataKey) &&
        (*v)[kDataKey].is_string()) {
        auto bytes = base64Decode((*v)[kDataKey].get<std::string>());
        if (bytes)
            return Data(bytes->begin(), bytes->end());
    }
    return std::nullopt;
}

JsonUserDefaults::JsonUserDefaults(std::string path) : path_(std::move(path)) {
    load();
}

// Takes no lock: it is called only from the constructor, before another thread can hold the
// object.
void JsonUserDefaults::load() {
    namespace fs = std::filesystem;
    if (path_.empty() || !fs::exists(path_))
        return;
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // Valid JSON whose top level is not an object is rejected below as well.
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        values_ = convertStrings(parsed, unescapeBytes);
        return;
    }
    auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::string aside = path_ + ".corrupt-" + std::to_string(stamp);
    std::error_code ec;
    // Moving the file keeps the next synchronize() from overwriting it. The error_code form does
    // not throw, and values_ is still the empty object it was initialised with.
    fs::rename(path_, aside, ec);
    klog("settings file %@ is corrupt, moved aside to %@; starting with empty settings", path_,
         aside);
}

bool JsonUserDefaults::hasKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

// Changes memory only; the key remains in the file until synchronize() succeeds. An absent key is
// no error.
void JsonUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::vector<std::string> JsonUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = values_.begin(); it != values_.end(); ++it)
        out.push_back(it.key());
    return out;
}

std::optional<nlohmann::ordered_json> JsonUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    // The value is copied while the lock is held, so the caller can use it freely while other
    // threads change the store.
    return *it;
}

void JsonUserDefaults::setObject(const std::string& key, nlohmann::ordered_json value) {
    std::lock_guard lock(mutex_);
    // Storing null removes the key, so hasKey() is false afterwards. For other values an existing
    // key keeps its position in the order.
    if (value.is_null())
        values_.erase(key);
    else
        values_[key] = std::move(value);
}

bool JsonUserDefaults::synchronize() {
    std::string text;
    try {
        // The lock covers only the making of the text; the slow disk write below runs without it,
        // so readers and setters are not held up by fsync.
        std::lock_guard lock(mutex_);
        text = convertStrings(values_, escapeBytes).dump(2);
    } catch (const std::exception& e) {
        // Escaping leaves nothing the writer refuses; should it still refuse, the values
        // stay in memory and the caller hears of it like of any failed write.
        klog("cannot write the settings %@: %@", path_, e.what());
        return false;
    }
    // A store without a path lives in memory only, so there is nothing to write and nothing has
    // failed.
    if (path_.empty())
        return true;
    std::error_code ec;
    // An error here is not examined: if the folder is still missing, opening the temporary file
    // fails and writeFileAtomically returns false.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // Settings hold what the user did (addresses, files played): theirs alone to read.
    return writeFileAtomically(path_, text, 0600);
}

} // namespace platform
