/*
 * Parses a command's JSON arguments once and then hands out typed values by key. parse keeps the
 * root object, and each typed getter goes through get, which finds the key and leaves the type
 * check to json::Decode. A failure comes back as a finished sentence naming the command, and the
 * key where one is at fault, so a caller can pass it on unchanged.
 */
#include "vantoro/desktop/app/command_args.hpp"

#include "vantoro/util/json_record.hpp"

namespace vantoro::desktop {

namespace {
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(why);
    return text;
}
}  // namespace

ArgResult<CommandArgs> CommandArgs::parse(std::string_view command, std::string_view json) {
    auto root = json::parse(json);
    // A text that does not parse has an error to quote; valid JSON that is no object, such as [1],
    // has none and gets a fixed sentence.
    if (!root || !root->is_object()) {
        std::string text = "invalid args for command `";
        text.append(command).append("`: ");
        text.append(root ? "the arguments are not a JSON object" : root.error().to_string());
        return std::unexpected(std::move(text));
    }
    CommandArgs args;
    args.command_ = command;
    args.root_ = std::move(*root);
    return args;
}

template <typename T>
ArgResult<T> CommandArgs::get(std::string_view key) const {
    // A missing "job" for "pause" ends in: command pause missing required key job. A value of the
    // wrong type ends in the decoder's own error.
    const json::Value* value = root_.find(key);
    if (!value) {
        std::string why = "command ";
        why.append(command_).append(" missing required key ").append(key);
        return std::unexpected(invalid_args(command_, key, why));
    }
    auto read = json::Decode<T>::read(*value);
    if (!read) return std::unexpected(invalid_args(command_, key, read.error().to_string()));
    return std::move(*read);
}

ArgResult<uint64_t> CommandArgs::id(std::string_view key) const {
    return get<uint64_t>(key);
}
ArgResult<uint8_t> CommandArgs::small(std::string_view key) const {
    return get<uint8_t>(key);
}
ArgResult<uint32_t> CommandArgs::limit(std::string_view key) const {
    return get<uint32_t>(key);
}
ArgResult<bool> CommandArgs::flag(std::string_view key) const {
    return get<bool>(key);
}
ArgResult<std::string> CommandArgs::text(std::string_view key) const {
    return get<std::string>(key);
}
ArgResult<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
    return get<std::vector<std::string>>(key);
}
ArgResult<std::vector<uint64_t>> CommandArgs::ids(std::string_view key) const {
    return get<std::vector<uint64_t>>(key);
}

}  // namespace vantoro::desktop
