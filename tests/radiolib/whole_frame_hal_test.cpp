/*
 * Checks that the hal passes a whole SPI command to the chip in one transfer. FrameRecorder is
 * installed behind SPI, keeps a copy of every frame and answers each byte plus one, which tells
 * received bytes from sent ones. It is a local object, so the test detaches it before the first
 * ASSERT can return early.
 */
#include <vector>

#include <gtest/gtest.h>

#include <SPI.h>

#include "WholeFrameHal.h"

namespace {

class FrameRecorder : public SPIChip {
  public:
    int transfer(const uint8_t *out, uint8_t *in, size_t len, bool) override {
        // The frame is copied before the reply is written, because out and in may be the same
        // buffer.
        frames.emplace_back(out, out + len);
        same_buffer.push_back(out == in);
        for (size_t i = 0; i < len; i++) in[i] = uint8_t(out[i] + 1);
        return 0;
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> same_buffer;
};

TEST(WholeFrameHal, OneCommandIsOneTransfer) {
    FrameRecorder chip;
    SpiAccess::install(SPI, &chip);
    WholeFrameHal hal(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));

    uint8_t out[4] = {0x1D, 0x07, 0x40, 0x00};
    uint8_t in[4] = {};
    hal.spiTransfer(out, sizeof(out), in);
    uint8_t both[2] = {0xC0, 0x00};
    hal.spiTransfer(both, sizeof(both), both);
    SpiAccess::install(SPI, nullptr);

    ASSERT_EQ(chip.frames.size(), 2u) << "a frame per call, not a call per byte";
    EXPECT_EQ(chip.frames[0], (std::vector<uint8_t>{0x1D, 0x07, 0x40, 0x00}));
    EXPECT_EQ(in[0], 0x1E);
    EXPECT_EQ(out[0], 0x1D) << "the out buffer is left as it was";
    EXPECT_EQ(chip.frames[1], (std::vector<uint8_t>{0xC0, 0x00}));
    EXPECT_EQ(both[0], 0xC1) << "the same buffer for out and in works in place";
    EXPECT_EQ(chip.same_buffer, (std::vector<bool>{true, true}));
}

}  // namespace
