#pragma once
// What the demo converter's tests share: a fixture that runs ffmpeg and the
// built corvalent-convert under a time limit in a work folder of its own
// (kept when the test failed), and the NAL units of an Annex-B stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/EncodedSource.h"
#include "support/Tools.h"

namespace corvalent_test {

// NAL units of an Annex-B stream without access-unit delimiters (the
// multiplexers write their own), start codes of 3 or 4 bytes alike.
inline std::vector<std::vector<uint8_t>> annexBUnits(const std::vector<uint8_t>& b, bool h265) {
    std::vector<std::vector<uint8_t>> out;
    size_t start = 0;
    bool open = false;
    auto close = [&](size_t end) {
        while (end > start && b[end - 1] == 0) --end;
        if (end <= start) return;
        const int type = h265 ? (b[start] >> 1) & 0x3F : b[start] & 0x1F;
        if (type != (h265 ? 35 : 9)) out.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
    };
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        if (open) close(i);
        start = i + 3;
        open = true;
        i += 2;
    }
    if (open) close(b.size());
    return out;
}

// Skips without ffmpeg; work files go to testWorkDir(workName).
class DemoConvertTest : public ::testing::Test {
protected:
    explicit DemoConvertTest(std::string workName) : m_workName(std::move(workName)) {}
    void SetUp() override {
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        demo = builtProgram("corvalent-convert");
        dir = testWorkDir(m_workName);
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) run("rm -rf '" + dir + "'");
    }
    std::string ffmpeg(const std::string& args) {
        int rc = -1;
        const std::string out = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y " + args + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << args << "\n" << out;
        return out;
    }
    std::string convert(const std::string& args, int want = 0) {
        int rc = -1;
        const std::string out = runExit("timeout -k 5 120 '" + demo + "' " + args + " 2>&1", &rc);
        EXPECT_EQ(rc, want) << args << "\n" << out;
        return out;
    }
    std::vector<std::string> hashes(const std::string& args) {
        return frameHashes(run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error " + args + " -f framemd5 - 2>/dev/null"));
    }
    std::string demo, dir;

private:
    std::string m_workName;
};

} // namespace corvalent_test
