// A strict reader of one JSON text (RFC 8259), for the tests that check the run record: it
// refuses what a JSON reader must refuse (a missing quote, a raw control character, a bad
// escape, a trailing comma, text after the value) and gives the values to look at.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

// One parsed value. Only the fields for its kind are filled in; the others keep their defaults.
struct json {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    double value = 0;
    std::string text; // a string's value, its escapes undone (\u as UTF-8)
    std::vector<json> items;
    std::map<std::string, json> members;

    // A missing key, or any key on a value that is not an object, gives a shared null instead of
    // throwing. That lets lookups chain: r["a"]["b"] is null when a is missing.
    const json& operator[](const std::string& key) const {
        static const json missing;
        const auto found = members.find(key);
        return found != members.end() ? found->second : missing;
    }
    // Goes through items.at, so an index out of range throws std::out_of_range.
    const json& operator[](std::size_t index) const { return items.at(index); }

    // The whole text as one value; none when it is not valid JSON.
    static std::optional<json> parse(const std::string& text) {
        std::size_t at = 0;
        json v;
        if (!read_value(text, at, v, 0)) {
            return std::nullopt;
        }
        // Blanks after the value are allowed, but any other text after it makes the whole parse
        // fail.
        skip_blanks(text, at);
        if (at != text.size()) {
            return std::nullopt;
        }
        return v;
    }

  private:
    // Skips only the four blanks JSON allows: space, tab, newline and carriage return.
    static void skip_blanks(const std::string& t, std::size_t& at) {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) {
            ++at;
        }
    }
    // Matches at the current position and moves past the word; on a mismatch at stays where it
    // was.
    static bool take(const std::string& t, std::size_t& at, const char* word) {
        const std::string w = word;
        if (t.compare(at, w.size(), w) != 0) {
            return false;
        }
        at += w.size();
        return true;
    }
    static void put_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | code >> 6));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | code >> 12));
            out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    static bool read_string(const std::string& t, std::size_t& at, std::string& out) {
        if (at >= t.size() || t[at] != '"') {
            return false;
        }
        for (++at; at < t.size(); ++at) {
            const auto c = static_cast<unsigned char>(t[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            // A raw byte below 0x20, a newline included, makes the string invalid.
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (++at >= t.size()) {
                return false;
            }
            // Each escape letter maps to the byte at the same position in meant, so n gives a
            // newline.
            const std::string simple = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (const auto k = simple.find(t[at]); k != std::string::npos) {
                out.push_back(meant[k]);
            } else if (t[at] == 'u' && at + 4 < t.size()) {
                const std::string digits = t.substr(at + 1, 4);
                if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    return false;
                }
                put_utf8(out, static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 16)));
                // Leaves at on the last digit; the loop's ++at then moves past it.
                at += 4;
            } else {
                return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }
    static bool read_value(const std::string& t, std::size_t& at, json& v, int depth) {
        skip_blanks(t, at);
        // A value nested more than 32 levels below the top is refused, which bounds the recursion.
        if (at >= t.size() || depth > 32) {
            return false;
        }
        const char c = t[at];
        if (c == 'n') {
            // null leaves v as the default null kind.
            return take(t, at, "null");
        }
        if (c == 't' || c == 'f') {
            v.kind = boolean;
            v.flag = c == 't';
            return take(t, at, c == 't' ? "true" : "false");
        }
        if (c == '"') {
            v.kind = string;
            return read_string(t, at, v.text);
        }
        if (c == '[' || c == '{') {
            v.kind = c == '[' ? array : object;
            const char close = c == '[' ? ']' : '}';
            ++at;
            skip_blanks(t, at);
            // An empty array or object closes at once, without reading an item.
            if (at < t.size() && t[at] == close) {
                ++at;
                return true;
            }
            for (;;) {
                json item;
                std::string key;
                if (v.kind == object) {
                    skip_blanks(t, at);
                    if (!read_string(t, at, key)) {
                        return false;
                    }
                    skip_blanks(t, at);
                    if (!take(t, at, ":")) {
                        return false;
                    }
                }
                if (!read_value(t, at, item, depth + 1)) {
                    return false;
                }
                if (v.kind == object) {
                    // A repeated key keeps the last value given for it.
                    v.members[key] = std::move(item);
                } else {
                    v.items.push_back(std::move(item));
                }
                skip_blanks(t, at);
                if (take(t, at, ",")) {
                    continue;
                }
                // After an item only a comma or the closer may follow. A trailing comma fails on
                // the next turn: in [1,] the ] is not a value, and in {"a":1,} the } is not a key
                // string.
                return take(t, at, close == ']' ? "]" : "}");
            }
        }
        // A number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const std::size_t from = at;
        // The minus is optional, so take's result is ignored.
        take(t, at, "-");
        // A leading 0 ends the integer part. In 01 the number read is 0 and the 1 is left over, so
        // parse or the enclosing container then fails.
        if (at < t.size() && t[at] == '0') {
            ++at;
        } else if (at < t.size() && t[at] >= '1' && t[at] <= '9') {
            while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
                ++at;
            }
        } else {
            return false;
        }
        auto digits = [&]() {
            const std::size_t start = at;
            while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
                ++at;
            }
            return at > start;
        };
        // A decimal point must be followed by at least one digit, so 1. is refused.
        if (take(t, at, ".") && !digits()) {
            return false;
        }
        if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
            ++at;
            if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
                ++at;
            }
            if (!digits()) {
                return false;
            }
        }
        v.kind = number;
        // strtod reads exactly the slice the grammar has just matched.
        v.value = std::strtod(t.substr(from, at - from).c_str(), nullptr);
        return true;
    }
};

} // namespace test
