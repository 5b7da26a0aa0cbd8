// SRTP and SRTCP unprotect over arbitrary bytes. The first input byte picks
// the suite and whether an MKI is in use; the rest is the packet. Whatever is
// accepted must come out no longer than it went in; a refused packet leaves
// the stream as it was. The seed corpus holds
// real protected packets, so mutations reach the tag check and beyond.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Corvalent/Security/SrtpStream.h"
#include "FuzzSupport.h"

using namespace Norvi::Corvalent;

namespace {

SrtpKeyConfig config(int suite, bool mki) {
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = suite;
    for (unsigned i = 0; i < 30; ++i) cfg.encryptConfig.key[i] = static_cast<unsigned char>(0x31 + i * 7);
    cfg.encryptConfig.keyLen = 30;
    cfg.ssrc = 0x11223344;
    cfg.roc = 3;
    if (mki) {
        const unsigned char kv[] = {0xDE, 0xAD, 0xBE, 0xEF};
        std::memcpy(cfg.kv, kv, sizeof(kv));
        cfg.kvLen = sizeof(kv);
    }
    return cfg;
}

struct Streams {
    ISrtpStream* tx[4];
    ISrtpStream* rx[4];
    uint16_t seq[4] = {};
    Streams() {
        for (int i = 0; i < 4; ++i) {
            tx[i] = CSrtpStream::create();
            rx[i] = CSrtpStream::create();
            tx[i]->setSrtpKeyConfig(config(1 + (i & 1), i & 2));
            rx[i]->setSrtpKeyConfig(config(1 + (i & 1), i & 2));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = corvalent_fuzz::quiet();
    (void)quiet;
    static Streams streams;
    if (size < 1) return 0;
    const int which = data[0] & 3;
    const unsigned char* packet = data + 1;
    const unsigned int len = static_cast<unsigned int>(size - 1);
    ISrtpStream& rx = *streams.rx[which];

    CSrtpStream before(*static_cast<CSrtpStream*>(&rx));
    std::vector<unsigned char> out(len + 1);
    unsigned int outLen = len;
    const int rc = rx.srtp_decrypt(packet, len, out.data(), outLen);
    if (rc == 0) corvalent_fuzz::check(outLen <= len);
    corvalent_fuzz::check(out[len] == 0);  // nothing written past the capacity given
    if (rc == 0) return 0;

    // A refused packet changed nothing: the stream and its copy from before
    // answer its sender's next packet alike.
    unsigned char plain[40] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};  // the configured SSRC
    const uint16_t seq = ++streams.seq[which];
    plain[2] = static_cast<unsigned char>(seq >> 8);
    plain[3] = static_cast<unsigned char>(seq);
    unsigned char wire[80], a[80], b[80];
    unsigned int wireLen = sizeof(wire);
    corvalent_fuzz::check(streams.tx[which]->srtp_encrypt(plain, sizeof(plain), wire, wireLen) == 0);
    unsigned int aLen = sizeof(a), bLen = sizeof(b);
    const int ra = rx.srtp_decrypt(wire, wireLen, a, aLen);
    const int rb = before.srtp_decrypt(wire, wireLen, b, bLen);
    corvalent_fuzz::check(ra == rb);
    if (ra == 0) corvalent_fuzz::check(aLen == bLen && std::memcmp(a, b, aLen) == 0 && std::memcmp(a, plain, aLen) == 0);
    return 0;
}
