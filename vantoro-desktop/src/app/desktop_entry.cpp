#include "vantoro/desktop/app/desktop_entry.hpp"

#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

std::optional<std::string> desktop_exec_line(const fs::path& exe) {
    const std::string& path = exe.native();
    if (!valid_utf8(path)) return std::nullopt;
    // Inside the quotes '"', '`', '$' and '\' take a backslash; the value as a
    // whole is a string in which each backslash is written twice, and '%'
    // is written twice so it is no field code.
    std::string line = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$') line += "\\\\";
        if (c == '\\') line += "\\\\\\";
        if (c == '%') line += '%';
        line += c;
    }
    line += "\" %u";
    return line;
}

std::string desktop_entry_text(std::string_view exec_line) {
    std::string text = "[Desktop Entry]\nType=Application\n";
    text.append("Name=").append(kProductName).append("\n");
    text.append("Comment=").append(kAppDescription).append("\n");
    text.append("Exec=").append(exec_line).append("\n");
    text.append("Icon=").append(kAppId).append("\n");
    text.append("Terminal=false\nNoDisplay=false\nCategories=Network;FileTransfer;\n");
    text.append("MimeType=").append(kLinkMimeType).append(";\n");
    return text;
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime,
                                 std::string_view desktop_id) {
    constexpr std::string_view kSection = "[Default Applications]";
    const std::string entry = std::string(mime) + "=" + std::string(desktop_id);
    std::string out;
    bool in_section = false, section_seen = false, written = false;
    auto finish_section = [&] {
        if (in_section && !written) {
            out += entry + "\n";
            written = true;
        }
    };
    size_t pos = 0;
    while (pos < mimeapps.size()) {
        size_t end = mimeapps.find('\n', pos);
        std::string_view line =
            mimeapps.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? mimeapps.size() : end + 1;
        if (line.starts_with('[')) {
            finish_section();
            in_section = line == kSection;
            section_seen = section_seen || in_section;
        } else if (in_section && line.starts_with(mime) && line.substr(mime.size()).starts_with('=')) {
            if (!written) out += entry + "\n";
            written = true;
            continue;
        }
        out.append(line).append("\n");
    }
    finish_section();
    if (!section_seen) {
        if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
        out.append(kSection).append("\n").append(entry).append("\n");
    }
    return out;
}

Result<void> register_link_handler(const fs::path& exe, const fs::path& data_home,
                                   const fs::path& config_home, std::string_view icon_png) {
    auto exec = desktop_exec_line(exe);
    if (!exec) return fail("the program's path cannot be written into a desktop entry");
    const std::string desktop_id = std::string(kAppId) + ".desktop";
    VT_TRY(replace_file(data_home / "applications", desktop_id, desktop_entry_text(*exec), false));
    VT_TRY(replace_file(data_home / "icons" / "hicolor" / "128x128" / "apps",
                        std::string(kAppId) + ".png", icon_png, false));
    std::string current = read_settings_file(config_home, "mimeapps.list").value_or("");
    VT_TRY(replace_file(config_home, "mimeapps.list",
                        with_default_handler(current, kLinkMimeType, desktop_id), false));
    return {};
}

}  // namespace vantoro::desktop
