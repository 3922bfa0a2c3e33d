// The tags of the controller's prompts. A prompt carries its own answer; the tag names it for
// the shell and the tests, with the numbers the prompts have always carried.
#pragma once

namespace kestrel {

enum class PromptTag : int {
    // A notice whose answer needs nothing done.
    None = 0,
    // "New video info found!": confirm, drop or search for artwork of a downloaded file.
    NewVideoInfo = 1,
    // "Rename File" and "Delete File" of the chosen library file.
    RenameFile = 2,
    DeleteFile = 3,
    // "Wifi Transfer Enabled": its one button stops the transfer servers.
    WifiTransfer = 4,
    // The browser found a media address: "Video Found" (download or stream) and
    // "HD Video Found" (download).
    VideoFound = 5,
    HdVideoFound = 6,
    // "Optimize Video": a file that plays only once optimised.
    OptimizeVideo = 7,
    // "Disk Space Warning": optimise although the space looks short.
    DiskSpaceWarning = 8,
    // "Media Found": play or download what the page holds.
    MediaFound = 9,
    // Resume playing from the stored position.
    Resume = 10,
    // The file menu of the editions without the info panel: delete or open.
    FileMenu = 14,
    // "Select Language:" of the subtitle download.
    SelectLanguage = 19,
    // The tools tile's menu: Play All, …
    ToolsMenu = 20,
    // "Settings" menu of the player editions, and its "Custom Logo" text prompt.
    SettingsMenu = 22,
    CustomLogo = 23,
    // "MP3" menu of the music edition.
    Mp3Menu = 25,
    // The proxy settings' password: asked, "Incorrect Password", "Clear Settings".
    SettingsPassword = 26,
    IncorrectPassword = 27,
    ClearSettings = 28,
    // "Wi-Fi Transfer Password": the password of the transfer servers, from the settings.
    TransferPassword = 29,
    // "Resume": go on with the Usenet downloads that were waiting.
    NzbResume = 30,
};

} // namespace kestrel
