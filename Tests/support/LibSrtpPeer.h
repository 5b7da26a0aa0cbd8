#pragma once
// Debian's libsrtp2 as the independent SRTP peer: one session for one SSRC
// (AES-CM 128, HMAC-SHA1 80 or 32 on RTP, 80 on RTCP), optionally one
// master key with an MKI, and a start ROC. Only for tests linked to libsrtp2.
#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalent_test {

struct LibSrtpPolicy {
    bool rtpTag80 = true;  // false: the _32 RTP tag
    uint32_t ssrc = 0;
    std::vector<unsigned char> key;  // 30 bytes of master key and salt
    std::vector<unsigned char> mki;  // empty: no MKI
    unsigned long window = 128;
    uint32_t roc = 0;
};

class LibSrtpPeer {
public:
    explicit LibSrtpPeer(const LibSrtpPolicy& c) : m_key(c.key), m_mkiId(c.mki), m_mki(c.mki.empty() ? 0 : 1) {
        static const bool inited = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(inited);
        srtp_policy_t p;
        std::memset(&p, 0, sizeof(p));
        if (c.rtpTag80)
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
        else
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        p.ssrc.type = ssrc_specific;
        p.ssrc.value = c.ssrc;
        if (m_mki) {
            m_master.key = m_key.data();
            m_master.mki_id = m_mkiId.data();
            m_master.mki_size = static_cast<unsigned int>(m_mkiId.size());
            m_keys[0] = &m_master;
            p.keys = m_keys;
            p.num_master_keys = 1;
        } else {
            p.key = m_key.data();
        }
        p.window_size = c.window;
        EXPECT_EQ(srtp_create(&m_session, &p), srtp_err_status_ok);
        if (c.roc) {
            EXPECT_EQ(srtp_set_stream_roc(m_session, c.ssrc, c.roc), srtp_err_status_ok);
        }
    }
    ~LibSrtpPeer() {
        if (m_session) srtp_dealloc(m_session);
    }
    LibSrtpPeer(const LibSrtpPeer&) = delete;
    LibSrtpPeer& operator=(const LibSrtpPeer&) = delete;

    // In place; packet emptied on failure.
    bool protect(std::vector<unsigned char>& packet, bool rtcp) {
        int len = static_cast<int>(packet.size());
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 16);
        const srtp_err_status_t st = rtcp ? srtp_protect_rtcp_mki(m_session, packet.data(), &len, m_mki, 0)
                                          : srtp_protect_mki(m_session, packet.data(), &len, m_mki, 0);
        packet.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : 0);
        return st == srtp_err_status_ok;
    }
    // In place; packet left as it was on failure.
    bool unprotect(std::vector<unsigned char>& packet, bool rtcp) {
        int len = static_cast<int>(packet.size());
        const srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp_mki(m_session, packet.data(), &len, m_mki)
                                          : srtp_unprotect_mki(m_session, packet.data(), &len, m_mki);
        if (st != srtp_err_status_ok) return false;
        packet.resize(static_cast<size_t>(len));
        return true;
    }

private:
    srtp_t m_session = nullptr;
    std::vector<unsigned char> m_key, m_mkiId;
    srtp_master_key_t m_master{};
    srtp_master_key_t* m_keys[1] = {};
    unsigned int m_mki = 0;
};

} // namespace corvalent_test
