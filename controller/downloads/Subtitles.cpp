// The controller's subtitle search: the chosen video is identified by its subtitle hash,
// the database names the languages it holds, and the one chosen is stored beside the video.
#include <cctype>
#include <filesystem>
#include <vector>

#include "controller/BrowseriPadViewController.h"
#include "core/Config.h"
#include "core/Utilities.h"
#include "downloads/Curli.h"
#include "downloads/Filing.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/ui/Alert.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

// A language code as the database writes them ("en", "pt", "pt-br"); anything else in an
// answer is not one.
bool isLanguageCode(const std::string& code) {
    // The length check also drops the empty pieces that the splitting in subtitleLanguages
    // produces, as between the commas of "en,,fr"; "pt-br", five characters, passes.
    if (code.empty() || code.size() > 8)
        return false;
    // The cast matters because isalpha is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    for (char c : code)
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

std::string subtitleAgent() {
    return "SubDB/1.0 (" + Config::shared().subtitleClient + ")";
}

} // namespace

// Splits the answer at its commas, trims each piece and keeps those that look like codes, in
// order: "en, fr,404,pt-br" gives en, fr and pt-br. It runs once to build the buttons and again on
// the same text to resolve the choice, so equal input must give an equal list, or a button would
// fetch another language.
std::vector<std::string> BrowseriPadViewController::subtitleLanguages(const std::string& answer) {
    std::vector<std::string> codes;
    std::string text = platform::text::trim(answer);
    size_t start = 0;
    // A start equal to the size is still valid for substr: after "en," it is 3, the last piece is
    // empty and dropped, and the loop ends. The limit of 32 counts accepted codes only.
    while (start <= text.size() && codes.size() < 32) {
        size_t comma = text.find(',', start);
        std::string code = platform::text::trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (isLanguageCode(code))
            codes.push_back(code);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return codes;
}

void BrowseriPadViewController::subsearch() {
    klog("searching for subtitles");
    const std::string video = playback.vidUrl.get();
    const std::string hash = Utilities::getSubtitleHash(video);
    std::string answer;
    // Without a hash or an endpoint no request is made; the answer stays empty and ends in the
    // same prompt as a search that found nothing.
    if (!hash.empty() && !Config::shared().subtitleEndpoint.empty())
        answer = Curli::curlGetWithAgent(Config::shared().subtitleEndpoint +
                                             "?action=search&hash=" + hash + "&language=en",
                                         subtitleAgent());
    const std::vector<std::string> codes = subtitleLanguages(answer);
    if (codes.empty()) {
        showPrompt(PromptTag::None, "", "No subtitles available", {"Close"});
        return;
    }
    klog("Languages: %@", answer);
    std::vector<std::string> buttons;
    // One button per code, in the same order, so that a button's index is also its code's index.
    // Only the label is upper-cased.
    for (const auto& code : codes) {
        std::string label = code;
        for (char& c : label)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        buttons.push_back(label);
    }
    // Its index equals the number of codes, for example 2 after EN and FR, which the range check
    // in subtitleLanguageChosen turns away.
    buttons.push_back("Cancel");
    // The buttons stacked, "Cancel" last; the codes travel with the prompt.
    auto alert = ui::AlertView::create("Select Language:", "", "", buttons);
    alert->setTag(static_cast<int>(PromptTag::SelectLanguage));
    alert->setText(answer);
    alert->setDismissal([this](ui::AlertView& a, int i) { subtitleLanguageChosen(a, i); });
    alert->show();
}

void BrowseriPadViewController::subtitleLanguageChosen(const ui::AlertView& alert, int index) {
    klog("%d languages %@", index, alert.text());
    const std::vector<std::string> codes = subtitleLanguages(alert.text());
    if (index < 0 || static_cast<size_t>(index) >= codes.size())
        return; // "Cancel"
    // The hash and the path below both come from this one copy, so the text is stored beside the
    // video it was requested for.
    const std::string video = playback.vidUrl.get();
    const std::string hash = Utilities::getSubtitleHash(video);
    const std::string& code = codes[static_cast<size_t>(index)];
    std::string text;
    if (!hash.empty())
        text = Curli::curlGetWithAgent(Config::shared().subtitleEndpoint +
                                           "?action=download&hash=" + hash +
                                           "&language=" + platform::text::percentEncode(code),
                                       subtitleAgent());
    // Only the last extension is replaced: "show.s01.mkv" becomes "show.s01.srt".
    const std::string path = fs::path(video).replace_extension(".srt").string();
    // Nothing came: subtitles the video already has stay as they are.
    if (platform::text::trim(text).empty()) {
        klog("no subtitles came for %@", path);
        showPrompt(PromptTag::None, "", "The subtitles could not be downloaded.", {"Close"});
        return;
    }
    if (!filing::writeAtomically(path, text)) {
        klog("could write to %@", path);
        return;
    }
    // Set only after the write succeeded, so a failed one leaves the previous subtitle path in
    // place.
    playback.subUrl = path;
    showPrompt(PromptTag::None, "Subtitles Downloaded!", "", {"OK"});
}

} // namespace kestrel
