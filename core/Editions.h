// The edition profile: which edition runs is decided from the application identifier
// alone, compared with the identifier prefix plus "." plus an edition key.
#pragma once

#include <string>

#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

class Edition {
public:
    // `usenet`: the configuration's switch that offers Usenet downloads in any edition.
    Edition(std::string identifier, std::string prefix, bool usenet = false);

    // The running application's identifier (read afresh) with the configured prefix.
    static Edition current();

    const std::string& identifier() const { return identifier_; }

    bool isMarlin() const;
    bool isVexmoor() const;
    bool isZNPLAY() const;
    bool isMp3() const;
    bool isWavora() const;
    bool isZADezo() const;
    bool isKestrel() const;
    bool isUKBrowse() const;
    bool isUSBrowse() const;
    bool isHideBrowse() const;
    bool isKindleBrowse() const;
    bool isProxyBrowse() const;
    bool isUnblock() const;
    bool isSocial() const;
    // No edition offers Usenet downloads of its own; the configuration's "usenet" switch
    // turns them on for whichever edition runs.
    bool isNzb() const { return usenet_; }
    bool playMkv() const { return true; }

    // The process entry's own list of editions that browse through the proxy protocol
    // from the first request: the unblocking family, and the UK, US and private browsers
    // matched by equality.
    bool registersProxyProtocolAtEntry() const;

    // The edition keys, in the order they are documented.
    static const std::vector<std::string>& keys();
    // True when the identifier selects an edition: the prefix, a dot, and a key (or, where
    // a predicate matches by beginning, a continuation of one).
    bool isKnown() const;

    // Every predicate with its answer, in the order they are documented.
    std::vector<std::pair<std::string, bool>> predicates() const;

    // The edition key: the identifier without the prefix and its dot; empty when the
    // identifier does not carry the prefix.
    std::string key() const;
    // What the edition is called where a person sees it (the window's title): "Marlin",
    // "Kestrel UK"; the key itself for an identifier of no known edition.
    std::string name() const;

private:
    bool equals(std::string_view key) const;
    bool beginsWith(std::string_view key) const;
    bool endsWith(std::string_view suffix) const;

    std::string identifier_;
    std::string p_; // prefix + "."
    bool usenet_ = false;
};

} // namespace kestrel
