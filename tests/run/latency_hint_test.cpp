// The hint for an FTDI adapter whose latency timer slows the flash: none at 2 ms or less; above,
// what it costs, the registry value to set and its key in full on a line of its own, and the
// replug.
#include "run/port_open.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\"
                        "VID_0403+PID_6001+A1B2C3D4A\\0000\\Device Parameters";

TEST(LatencyHint, NoneForAQuickTimer) {
    for (std::uint32_t ms : {0u, 1u, 2u}) {
        EXPECT_EQ(run::latency_hint("COM4", ms, key), "") << ms << " ms";
    }
}

TEST(LatencyHint, SaysTheCostTheKeyAndTheReplug) {
    EXPECT_EQ(run::latency_hint("COM4", 16, key),
              "COM4: the FTDI adapter holds received bytes for 16 ms (its latency timer);\n"
              "the flash may take up to 2.5 times as long as at 1 ms. To set 1 ms, set the\n"
              "registry value LatencyTimer (REG_DWORD) to 1 under the key\n" +
                  key +
                  "\n(vantrel --set-latency -c COM4 does it from an administrator prompt),\n"
                  "then unplug the adapter and plug it in again.\n");
    EXPECT_NE(run::latency_hint("COM4", 3, key), "") << "above 2 ms";
}

} // namespace
