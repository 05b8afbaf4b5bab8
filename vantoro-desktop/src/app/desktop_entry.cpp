/*
 * Registers the program with the desktop as the handler of its link type. The user's mimeapps.list
 * is read first, then the desktop entry and the icon are written under the data home, and last the
 * list is rewritten so that its default section names the entry. A list that cannot be read ends
 * the work before anything is written and comes back as a text, while a failed write comes back as
 * an error. The functions that build the entry and the new list only turn strings into strings and
 * touch no files.
 */
#include "vantoro/desktop/app/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

// Returns the path in double quotes followed by %u, the field code for a single address. A path
// that is not UTF-8 or holds a control character gives nullopt; a newline, for one, would end the
// Exec line early.
std::optional<std::string> desktop_exec_line(const fs::path& exe) {
    const std::string& path = exe.native();
    if (!valid_utf8(path)) return std::nullopt;
    // Inside the quotes '"', '`', '$' and '\' take a backslash; the value as a
    // whole is a string in which each backslash is written twice, and '%'
    // is written twice so it is no field code.
    std::string line = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        // The literal is two backslashes, so a$b is written as a\\$b: reading the string leaves
        // a\$b, and reading the quotes then leaves a$b.
        if (c == '"' || c == '`' || c == '$') line += "\\\\";
        // Three here and the character itself below make four, which the two rounds of reading
        // halve to two and then to one.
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

// Copies the list line by line and changes the default section alone: the first line for this type
// is replaced where it stands and later duplicates are dropped. The same type in another section
// is copied as it is. A last line without a newline gains one.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime,
                                 std::string_view desktop_id) {
    constexpr std::string_view kSection = "[Default Applications]";
    const std::string entry = std::string(mime) + "=" + std::string(desktop_id);
    std::string out;
    bool in_section = false, section_seen = false, written = false;
    // Runs wherever a section can end, at the next header and after the last line, so a missing
    // entry lands at the end of the default section. Because of the written flag, a second section
    // of the same name gets no second entry.
    auto finish_section = [&] {
        if (in_section && !written) {
            out += entry + "\n";
            written = true;
        }
    };
    size_t pos = 0;
    while (pos < mimeapps.size()) {
        size_t end = mimeapps.find('\n', pos);
        std::string_view line = mimeapps.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? mimeapps.size() : end + 1;
        if (line.starts_with('[')) {
            finish_section();
            in_section = line == kSection;
            section_seen = section_seen || in_section;
        } else if (in_section && line.starts_with(mime) &&
                   line.substr(mime.size()).starts_with('=')) {
            // The '=' must follow the type directly, so with a/b the line a/bc=x is another type
            // and is copied.
            if (!written) out += entry + "\n";
            written = true;
            continue;
        }
        out.append(line).append("\n");
    }
    finish_section();
    if (!section_seen) {
        // A blank line sets the new section apart from the text before it, unless one is there
        // already; an empty list starts with the header.
        if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
        out.append(kSection).append("\n").append(entry).append("\n");
    }
    return out;
}

namespace {

// The user's list of default applications as it is: where its content lives
// (the file a link names), the content and its permissions. No file yet
// reads as empty; anything else that does not read is an error.
struct DefaultsList {
    fs::path file;
    std::string text;
    std::optional<mode_t> mode;  // none: there is no file yet
};

std::expected<DefaultsList, std::string> read_defaults_list(const fs::path& path) {
    DefaultsList list{path, {}, std::nullopt};
    struct stat st{};
    // lstat looks at the link itself, so a link whose target is gone does not pass for a missing
    // file: it gets past this test and fails in realpath.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return list;
        return std::unexpected(std::generic_category().message(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        // Edited where the link points, so the link and the file stay the user's.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return std::unexpected(std::generic_category().message(errno));
        list.file = real;
        std::free(real);
    }
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOFOLLOW makes it
    // fail if a link has taken the place of the resolved name.
    const int fd = ::open(list.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    const File file(fd);
    auto opened = file.stat();
    if (!opened) return std::unexpected(opened.error().to_string());
    if (!S_ISREG(opened->st_mode)) return std::unexpected(std::string("it is not a regular file"));
    auto text = read_to_end(file, UINT64_MAX);
    if (!text) return std::unexpected(text.error().to_string());
    list.text = std::move(*text);
    // The mask drops the file type bits: octal 100644 is kept as 0644.
    list.mode = opened->st_mode & 07777;
    return list;
}

}  // namespace

// There are three outcomes: an error, a text saying why the list was not read, or nullopt once
// entry, icon and list are in place.
Result<std::optional<std::string>> register_link_handler(const fs::path& exe,
                                                         const fs::path& data_home,
                                                         const fs::path& config_home,
                                                         std::string_view icon_png) {
    auto exec = desktop_exec_line(exe);
    if (!exec) return fail("the program's path cannot be written into a desktop entry");
    // The list holds the user's other default applications: one that cannot
    // be read is never written over.
    const fs::path list_path = config_home / "mimeapps.list";
    auto list = read_defaults_list(list_path);
    if (!list)
        return "Vantoro Desktop did not make itself the handler of vantoro:// links: it could not "
               "read " +
               lossy_utf8(list_path.native()) + ": " + list.error();
    const std::string desktop_id = std::string(kAppId) + ".desktop";
    // The entry and the icon come before the list, so that the list does not name an entry that
    // has yet to be written.
    VT_TRY(replace_file(data_home / "applications", desktop_id, desktop_entry_text(*exec), false));
    VT_TRY(replace_file(data_home / "icons" / "hicolor" / "128x128" / "apps",
                        std::string(kAppId) + ".png", icon_png, false));
    const std::string wanted = with_default_handler(list->text, kLinkMimeType, desktop_id);
    if (list->mode && wanted == list->text) return std::nullopt;
    if (!list->mode) VT_TRY(create_settings_folder(config_home));
    // A replaced list keeps its permissions, while a new one is readable and writable by its owner
    // alone.
    VT_TRY(engine::platform::replace_file(
        list->file, std::span(reinterpret_cast<const uint8_t*>(wanted.data()), wanted.size()),
        {.durable = true,
         .private_temp = false,
         .hidden_temp = true,
         .mode = list->mode.value_or(0600)}));
    return std::nullopt;
}

}  // namespace vantoro::desktop
