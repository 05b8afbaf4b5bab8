// The strict JSON reader: nlohmann's lexer and parser drive our own value
// builder through the SAX interface, so the tree keeps entry order and repeated
// keys, and every error is worded here without quoting the input.

#include <nlohmann/json.hpp>

#include <string>

#include "vantoro/util/json_value.hpp"

namespace vantoro::json {
namespace {

// Our wording for what the lexer or parser refused. The library's own message
// quotes the text last read, which may be part of a secret, so only its fixed
// phrases are looked at.
std::string describe_syntax_error(const std::string& what, int id) {
    if (id == 406) return "number out of range";
    struct Phrase {
        const char* library;
        const char* ours;
    };
    static const Phrase phrases[] = {
        {"missing closing quote", "unterminated string"},
        {"control character", "unescaped control character in string"},
        {"ill-formed UTF-8", "invalid UTF-8"},
        {"surrogate", "invalid unicode escape in string"},
        {"'\\u' must be followed", "invalid unicode escape in string"},
        {"forbidden character after backslash", "invalid escape in string"},
        {"invalid number", "invalid number"},
        {"invalid literal", "invalid literal"},
        {"invalid BOM", "invalid byte order mark"},
        {"unexpected end of input", "unexpected end of input"},
    };
    for (const auto& p : phrases)
        if (what.find(p.library) != std::string::npos) return p.ours;
    return "unexpected token";
}

std::string at_position(std::string_view text, size_t position) {
    // The library counts the offending byte as read.
    size_t end = position == 0 ? 0 : std::min(position - 1, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_integer_literal(const std::string& s) {
    return s.find_first_of(".eE") == std::string::npos;
}

class Builder : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit Builder(std::string_view text) : text_(text) {}

    bool null() override { return add(Value()); }
    bool boolean(bool b) override { return add(Value::boolean(b)); }
    // Only negative literals (and "-0", which reads as 0) arrive here.
    bool number_integer(number_integer_t i) override { return add(Value::integer(i)); }
    bool number_unsigned(number_unsigned_t u) override { return add(Value::unsigned_integer(u)); }
    bool number_float(number_float_t d, const string_t& literal) override {
        // An integer literal beyond u64 (or below i64) reaches us as a double.
        return add(is_integer_literal(literal) ? Value::big_integer(d) : Value::floating(d));
    }
    bool string(string_t& s) override { return add(Value::string(std::move(s))); }
    bool binary(binary_t&) override { return fail_with("unexpected token"); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::json::exception& ex) override {
        if (done_) {
            trailing_ = true;  // the value is whole; what follows is not whitespace
            return false;
        }
        error_ = describe_syntax_error(ex.what(), ex.id) + at_position(text_, position);
        return false;
    }

    Value root_;
    bool done_ = false;
    bool trailing_ = false;
    std::string error_;

  private:
    // A container being read. Its children wait on the shared pending lists
    // and move into a vector of exactly their number when it closes: growing
    // each container's own vector one child at a time cost most of a large
    // document's parse in reallocation and copying.
    struct Open {
        bool object;
        size_t first;     // its first child's index in the pending list
        std::string key;  // its own key when its parent is an object
    };

    bool fail_with(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            done_ = true;
        } else if (stack_.back().object) {
            members_.push_back(Member{std::move(key_), std::move(v)});
            key_.clear();
        } else {
            items_.push_back(std::move(v));
        }
        return true;
    }

    bool open(bool object) {
        if (stack_.size() >= kMaxDepth)
            return fail_with("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        stack_.push_back(Open{object, object ? members_.size() : items_.size(), std::move(key_)});
        key_.clear();
        return true;
    }

    template <typename T>
    static std::vector<T> take_from(std::vector<T>& pending, size_t first) {
        std::vector<T> out(std::make_move_iterator(pending.begin() + first),
                           std::make_move_iterator(pending.end()));
        pending.erase(pending.begin() + first, pending.end());
        return out;
    }

    bool close() {
        Open done = std::move(stack_.back());
        stack_.pop_back();
        Value v = done.object ? Value::object(take_from(members_, done.first))
                              : Value::array(take_from(items_, done.first));
        key_ = std::move(done.key);
        return add(std::move(v));
    }

    std::string_view text_;
    std::vector<Open> stack_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    std::string key_;
};

}  // namespace

Result<Document> parse_document(std::string_view text) {
    Builder b(text);
    nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    // The library's lexer takes a NUL byte for the end of the input. Outside a
    // string (where it is refused as a control character) a NUL is neither
    // white space nor part of a value, so it is refused like any other byte.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        if (b.error_.empty() && b.done_) return Document{std::move(b.root_), true};
        if (b.error_.empty() || b.error_.starts_with("unexpected end of input"))
            return fail("unexpected token" + at_position(text, nul + 1));
    }
    if (!b.error_.empty()) return fail(std::move(b.error_));
    if (!b.done_) return fail("unexpected end of input" + at_position(text, text.size() + 1));
    return Document{std::move(b.root_), b.trailing_};
}

Result<Value> parse(std::string_view text) {
    auto doc = VT_TRY(parse_document(text));
    if (doc.trailing) return fail("trailing characters");
    return std::move(doc.root);
}

}  // namespace vantoro::json
