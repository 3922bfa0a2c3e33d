/*
 * Turns a sidecar's JSON text into the strings shown for a video, folding season and episode into
 * the title.
 */
#include "library/Sidecar.h"

#include "platform/Json.h"
#include "platform/Log.h"

namespace kestrel {

std::optional<SidecarText> sidecarFromText(std::string_view text) {
    const nlohmann::json doc = platform::parseJson(text);
    if (!doc.is_object())
        return std::nullopt;
    using platform::jsonString;
    SidecarText s;
    s.title = jsonString(doc, "title");
    // Season "2" and episode "5" add " S2 E5"; an episode without a season is left out.
    if (std::string season = jsonString(doc, "season"); !season.empty())
        s.title += platform::formatLog(" S%@ E%@", {season, jsonString(doc, "episode")});
    s.image = jsonString(doc, "image");
    s.text = jsonString(doc, "text");
    s.detail = jsonString(doc, "detail");
    s.link = jsonString(doc, "link");
    return s;
}

} // namespace kestrel
