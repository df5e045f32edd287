// Builds image containers byte by byte in memory, one record at a time, for the reader's tests
// and for the fuzzer's seed corpus, through the container writer. Fields the reader must not
// interpret are given bytes with distinct values, so that a reader that takes them for
// something else goes wrong visibly.
#pragma once

#include "container/record_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace container_test {

using bytes = std::vector<std::uint8_t>;

// A record as the writer writes it, with distinct bytes in the fields the reader does not
// interpret (the other fields of record_fields: magic, the length fields as written, and
// whether the closing bytes are left out).
struct record : container::record_fields {
    std::uint8_t type = 0;
    bytes data;
    bytes extension;
    record() {
        reserved = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}; // bytes 4..9
        gap = {0xB0, 0xB1};                              // between extension and data length
        closing = {0xC0, 0xC1};                          // after the data
    }
};

inline record rec(std::uint8_t type, bytes data, bytes extension = {}) {
    record r;
    r.type = type;
    r.data = std::move(data);
    r.extension = std::move(extension);
    return r;
}

// r with a data length field that differs from the data it holds.
inline record claiming(record r, std::uint32_t data_length) {
    r.data_length = data_length;
    return r;
}

// r without its closing bytes.
inline record unclosed(record r) {
    r.closed = false;
    return r;
}

inline void append_bytes(bytes& out, const bytes& raw) {
    out.insert(out.end(), raw.begin(), raw.end());
}

inline void append_le32(bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

inline void append_record(bytes& out, const record& r) {
    container::append_record(out, r.type, r.data, r.extension, r);
}

inline bytes records(const std::vector<record>& list) {
    bytes out;
    for (const record& r : list) {
        append_record(out, r);
    }
    return out;
}

// count bytes that differ from their neighbours, starting at first.
inline bytes pattern(std::size_t count, std::uint8_t first) {
    bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(first + 7 * i);
    }
    return out;
}

// The first count bytes of b.
inline bytes cut(bytes b, std::size_t count) {
    b.resize(std::min(count, b.size()));
    return b;
}

} // namespace container_test
