// The transfer's plan for a data file written by a test, made as the file checks make it: a
// ".bin" file's images as the container check finds them, any other file as one raw image at
// the given offset, each with the SHA-256 of its bytes in the file; and its transfer.
#pragma once

#include "container/container_check.h"
#include "container/container_name.h"
#include "flash/image_transfer.h"
#include "platform/file.h"
#include "record/sha256.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test {

inline std::string sha256_of(const std::vector<std::uint8_t>& data) {
    digest::sha256 hash;
    hash.add(data.data(), data.size());
    return hash.hex_digest();
}

inline flash::transfer_plan plan_of(const std::string& path, std::uint32_t raw_offset) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in), {}};
    flash::transfer_plan plan{path, {}, {}};
    if (!container::is_container_name(path.c_str())) {
        plan.images.push_back(
            {raw_offset, static_cast<std::uint32_t>(content.size()), 0, sha256_of(content)});
        return plan;
    }
    const platform::file_ptr file = platform::open_for_reading(path.c_str());
    if (!file) {
        return plan;
    }
    const container::container_report judged =
        container::judge_container(file.get(), path.c_str(), raw_offset);
    for (const container::image_location& image : judged.images) {
        const auto from =
            static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(image.data_at, content.size()));
        const auto to = static_cast<std::ptrdiff_t>(
            std::min<std::uint64_t>(image.data_at + image.size, content.size()));
        plan.images.push_back(
            {image.offset, image.size, image.data_at,
             sha256_of(std::vector<std::uint8_t>(content.begin() + from, content.begin() + to))});
    }
    return plan;
}

// The plan's transfer of the file at path, opened for it.
inline flash::transfer_report send_file(serial::link& line, const flash::transfer_plan& plan) {
    const platform::file_ptr data = platform::open_for_reading(plan.data_path.c_str());
    return flash::sp_send_file(line, plan, data.get());
}

// The transfer of a file written by a test, planned as the file checks plan it.
inline flash::transfer_report send_file(serial::link& line, const std::string& path,
                                        std::uint32_t raw_offset) {
    return send_file(line, plan_of(path, raw_offset));
}

} // namespace test
