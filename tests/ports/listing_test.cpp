// The lines of the port list: the fields the system gave, and text from devices and other
// programs kept printable.
#include "ports/listing.h"

#include <gtest/gtest.h>

namespace {

using platform::port_info;

TEST(PortLine, FieldsThatAreMissingAreLeftOutAndForeignTextStaysPrintable) {
    port_info windows;
    windows.name = "COM3";
    windows.description = "USB Serial Port (COM3)";
    windows.driver = "FTDIBUS";
    EXPECT_EQ(ports::format_port(windows), "COM3: USB Serial Port (COM3), driver FTDIBUS");

    port_info bare;
    bare.name = "/dev/ttyAMA0";
    EXPECT_EQ(ports::format_port(bare), "/dev/ttyAMA0");

    // A device's descriptors are its own: no terminal control reaches the console through them.
    port_info hostile;
    hostile.name = "/dev/ttyUSB3";
    hostile.usb = true;
    hostile.vendor_id = 0x1a86;
    hostile.product_id = 0x7523;
    hostile.product = "\x1b]0;owned\x07\x1b"
                      "c";
    hostile.holders = {{9, "a\x0e"}};
    EXPECT_EQ(ports::format_port(hostile),
              "/dev/ttyUSB3: USB 1a86:7523 ?]0;owned??c, held by process 9 (a?)");
}

} // namespace
