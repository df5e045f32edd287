// What a run has reached, told to a program that watches it (the events stream of vantrel
// --events) and to the console's progress display. The protocol steps tell their link's watcher as
// they go; a watcher only takes notice and never changes what a step does. The base class ignores
// everything, so a link without a watcher costs nothing.
#pragma once

#include <cstdint>

namespace serial {

class progress {
  public:
    virtual ~progress() = default;

    // The YMODEM batch begins: total data blocks to go.
    virtual void loader_begins(std::uint32_t /*total*/) {}
    // The YMODEM receiver acknowledged data block `acknowledged` of `total`.
    virtual void loader_block(std::uint32_t /*acknowledged*/, std::uint32_t /*total*/) {}
    // The loader sent its ready byte (or asked for its first offset at once).
    virtual void loader_ready() {}
    // The loader took an image's offset and size and gave its start signal.
    virtual void image_begins(std::uint32_t /*offset*/, std::uint32_t /*size*/) {}
    // Image bytes in acknowledged packets so far; told after every packet.
    virtual void image_bytes(std::uint64_t /*acknowledged*/) {}
    // The loader reported an erase (its count in this image so far).
    virtual void erase(std::uint32_t /*erases*/) {}
    // The end marker of the image went out; acknowledged or not.
    virtual void end_marker(bool /*acknowledged*/) {}
    // The image's exchange is over: complete when every packet and its end marker were
    // acknowledged.
    virtual void image_ends(bool /*complete*/) {}
};

} // namespace serial
