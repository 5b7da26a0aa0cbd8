/*
 * Protects and unprotects RTP and RTCP packets as SRTP and SRTCP, with one context of session
 * keys, cipher and HMAC for each of the two. A stream has to be keyed through set_crypto, or
 * copied from a keyed one, before srtp_encrypt and srtp_decrypt do any work; these check the
 * arguments and choose the RTP or RTCP path from the packet's second byte. A received packet
 * passes the replay check, the MKI comparison and the tag check before it is decrypted, and index
 * state moves only after the last step has succeeded. Sending and receiving RTP advance the same
 * m_roc but keep separate sequence numbers. Nothing here locks, so callers must serialize calls on
 * one stream.
 */
#include "Corvalent/Security/SrtpStream.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Protocol/Srtp/SrtpCipher.h"
#include "Protocol/Srtp/SrtpIndex.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr unsigned int kMasterLen = 30;  // master key (16) and master salt (14), both suites
constexpr unsigned int kSrtcpTagLen = 10;
// Upper bound on the tag lengths checked before receiving; it keeps a computed tag inside the
// 20-byte mac buffers of the unprotect methods.
constexpr unsigned int kMaxTagLen = 10;
// The top bit of the SRTCP index word says that the packet is encrypted; the other 31 bits carry
// the index.
constexpr uint32_t kSrtcpEFlag = 0x80000000u;
constexpr uint32_t kSrtcpIndexMask = 0x7FFFFFFFu;

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char* p) {
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted left by 24 as
    // a signed int would not fit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void putBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// RTCP packet types 192..195 and 200..210 in the second byte; all else is RTP.
bool isRtcp(const unsigned char* packet) {
    // Reads byte 1, so callers must have checked the length first. An RTP packet with the marker
    // bit set and payload type 64..67 or 72..82 has the same byte value and takes the RTCP path.
    const unsigned int pt = packet[1];
    return (pt >= 192 && pt <= 195) || (pt >= 200 && pt <= 210);
}

// Length of the RTP header (fixed part, CSRCs, extension) when it fits in
// len bytes, else 0.
unsigned int rtpHeaderLength(const unsigned char* p, unsigned int len) {
    if (len < 12) return 0;
    // The low four bits of byte 0 count the CSRCs and bit 0x10 announces an extension, whose
    // length field counts 32-bit words after its own 4-byte header. For a first byte of 0x92, the
    // length starts at 12 + 8 = 20; an extension length of 3 at bytes 22..23 adds 4 + 12, giving
    // 36.
    unsigned int headerLen = 12 + 4u * (p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (len < headerLen + 4) return 0;
        headerLen += 4 + 4u * be16(p + headerLen + 2);
    }
    return headerLen <= len ? headerLen : 0;
}

// SRTP IV: SSRC in bytes 4..7, ROC in 8..11, sequence number in 12..13.
void srtpIv(unsigned char iv[16], const unsigned char* packet, uint32_t roc) {
    // Bytes 14..15 must stay zero, since counter mode counts the blocks of the packet there. The
    // SSRC and sequence number are read from the packet passed in, so it must already hold the
    // values that go on the wire.
    std::memset(iv, 0, 16);
    std::memcpy(iv + 4, packet + 8, 4);
    putBe32(iv + 8, roc);
    std::memcpy(iv + 12, packet + 2, 2);
}

// SRTCP IV: SSRC in bytes 4..7, the 31-bit index in bytes 10..13.
void srtcpIv(unsigned char iv[16], const unsigned char* packet, uint32_t index) {
    std::memset(iv, 0, 16);
    std::memcpy(iv + 4, packet + 4, 4);
    // The shifts place the index across the two words: 0x00012345 gives 00 00 00 01 in bytes 8..11
    // and 23 45 00 00 in 12..15, which leaves the last two bytes free for the block counter.
    putBe32(iv + 8, index >> 16);
    putBe32(iv + 12, index << 16);
}

} // namespace

CSrtpStream::CryptoContext::CryptoContext() {
    std::memset(sessionKey, 0, sizeof(sessionKey));
    std::memset(authKey, 0, sizeof(authKey));
}

CSrtpStream::CryptoContext::~CryptoContext() {
    // A plain memset just before the object's memory goes away may be optimized out;
    // OPENSSL_cleanse is not. This also wipes the temporary contexts of set_crypto on each of its
    // return paths after derivation starts.
    OPENSSL_cleanse(sessionKey, sizeof(sessionKey));
    OPENSSL_cleanse(authKey, sizeof(authKey));
}

// Gives null when memory runs out. The object is released with destroy(), which deletes it.
ISrtpStream* CSrtpStream::create() { return new (std::nothrow) CSrtpStream; }

CSrtpStream::CSrtpStream() { CV_LOG(LOG_DEBUG, "[%p], CSrtpStream Construct\n", static_cast<void*>(this)); }

CSrtpStream::CSrtpStream(const CSrtpStream& other) : ISrtpStream() { copyFrom(other); }

CSrtpStream& CSrtpStream::operator=(const CSrtpStream& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

// Copies keys, configuration, send position and receive position, but no cipher objects. The
// target's own ciphers are dropped because they hold its former keys; readyContexts builds new
// ones from the copied keys when the next packet needs them. The error log counters start again at
// 0.
void CSrtpStream::copyFrom(const CSrtpStream& other) {
    for (auto pair : {std::make_pair(&m_rtp, &other.m_rtp), std::make_pair(&m_rtcp, &other.m_rtcp)}) {
        CryptoContext& to = *pair.first;
        const CryptoContext& from = *pair.second;
        std::memcpy(to.sessionKey, from.sessionKey, sizeof(to.sessionKey));
        std::memcpy(to.authKey, from.authKey, sizeof(to.authKey));
        to.tagLen = from.tagLen;
        to.masterLen = from.masterLen;
        to.authKeyLen = from.authKeyLen;
        to.aes.reset();
        to.hmac.reset();
    }
    m_kdf.reset();
    m_config = other.m_config;
    m_keyed = other.m_keyed;
    m_roc = other.m_roc;
    m_ssrc = other.m_ssrc;
    std::memcpy(m_kv, other.m_kv, sizeof(m_kv));
    m_kvLen = other.m_kvLen;
    m_payloadType = other.m_payloadType;
    m_sendStarted = other.m_sendStarted;
    m_sendSeq = other.m_sendSeq;
    m_srtcpIndex = other.m_srtcpIndex;
    m_firstPacket = other.m_firstPacket;
    m_highestSeq = other.m_highestSeq;
    m_window = other.m_window;
    m_rtcpFirst = other.m_rtcpFirst;
    m_rtcpHighest = other.m_rtcpHighest;
    m_rtcpWindow = other.m_rtcpWindow;
    m_protectErrLog = 0;
    m_unprotectErrLog = 0;
}

CSrtpStream::~CSrtpStream() {
    // Only the master key needs wiping here; the derived keys are wiped by the destructors of the
    // two contexts.
    OPENSSL_cleanse(m_config.key, sizeof(m_config.key));
    CV_LOG(LOG_INFO, "[%p], CSrtpStream Destruct\n", static_cast<void*>(this));
}

void CSrtpStream::destroy() { delete this; }

Ostrel::CVersion CSrtpStream::getVersion() { return Ostrel::CVersion("SrtpStream", 1, 0, 0, "$Rev: 0 $", __DATE__); }

int CSrtpStream::set_crypto(const SrtpEncryptConfig& config) {
    void* self = static_cast<void*>(this);
    if (config.encType == 0 || config.keyLen == 0) {
        CV_LOG(LOG_ERR, "[%p], srtp set_crypto fail enctype:%d, keylen:%u !\n", self, config.encType, config.keyLen);
        return -1;
    }
    unsigned int rtpTag = 0;
    // The suite decides only the length of the RTP tag, 10 or 4 bytes. SRTCP uses 10 bytes with
    // both.
    switch (config.encType) {
        case 1: rtpTag = 10; break;
        case 2: rtpTag = 4; break;
        default:
            CV_LOG(LOG_ERR, "[%p], srtp set_crypto fail,unknown enctype:%d \n", self, config.encType);
            return -1;
    }
    // Both suites take exactly a 16-byte key and a 14-byte salt; anything else
    // would silently key the stream with zero-filled or cut material.
    if (config.keyLen != kMasterLen) {
        CV_LOG(LOG_ERR, "[%p], srtp set_crypto fail enctype:%d, keylen:%u !\n", self, config.encType, config.keyLen);
        return -1;
    }
    // Derive into fresh contexts; the stream changes only when all succeed.
    CryptoContext rtp, rtcp;
    rtp.tagLen = rtpTag;
    rtcp.tagLen = kSrtcpTagLen;
    // The order matters: readyContexts keys the ciphers from the session keys that init_key has
    // just written. Called earlier, it would build them on zeroed keys, and later calls would keep
    // them because it fills only empty pointers.
    if (init_key(config.key, config.keyLen, rtp, rtcp) != 0 || !readyContexts(rtp) || !readyContexts(rtcp)) {
        CV_LOG(LOG_ERR, "[%p], srtp set_crypto fail enctype:%d, keylen:%u !\n", self, config.encType, config.keyLen);
        return -1;
    }
    for (auto pair : {std::make_pair(&m_rtp, &rtp), std::make_pair(&m_rtcp, &rtcp)}) {
        CryptoContext& to = *pair.first;
        CryptoContext& from = *pair.second;
        std::memcpy(to.sessionKey, from.sessionKey, sizeof(to.sessionKey));
        std::memcpy(to.authKey, from.authKey, sizeof(to.authKey));
        to.tagLen = from.tagLen;
        to.masterLen = from.masterLen;
        to.authKeyLen = from.authKeyLen;
        // The ciphers move together with the keys they were built from. An old cipher left in
        // place would be non-null, so readyContexts would go on using it with the former key.
        to.aes = std::move(from.aes);
        to.hmac = std::move(from.hmac);
    }
    m_config = config;
    m_keyed = true;
    CV_LOG(LOG_DEBUG, "[%p], srtp set_crypto success\n", self);
    return 0;
}

// Derives six values from one master key: cipher key, salt and authentication key for RTP, then
// the same for RTCP. A failure can leave the contexts partly filled, so the caller has to discard
// them, as set_crypto does with its local ones.
int CSrtpStream::init_key(const unsigned char* key, unsigned int len, CryptoContext& rtp, CryptoContext& rtcp) {
    void* self = static_cast<void*>(this);
    if (!key || len == 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid key:%p, len:%u \n", self, static_cast<const void*>(key), len);
        return -1;
    }
    if (!srtp_kdf_init(key, len)) return -1;
    // The session salt follows the 16-byte cipher key inside sessionKey, so a masterLen of 30
    // leaves 14 bytes for it.
    const unsigned int saltLen = rtp.masterLen - 16;
    struct Step {
        SrtpProfileLabel label;
        unsigned char* out;
        unsigned int len;
        const char* failure;
    };
    const Step steps[] = {
        {srtpEncryptionLabel, rtp.sessionKey, 16, "[%p], srtp_kdf_init rtp base key fail!\n"},
        {srtpSaltLabel, rtp.sessionKey + 16, saltLen, "[%p], srtp_kdf_init rtp salt key fail!\n"},
        {srtpAuthenticationLabel, rtp.authKey, rtp.authKeyLen, "[%p], srtp_kdf_init rtp auth fail!\n"},
        {srtcpEncryptionLabel, rtcp.sessionKey, 16, "[%p], srtp_kdf_init rtcp base key fail!\n"},
        {srtcpSaltLabel, rtcp.sessionKey + 16, saltLen, "[%p], srtp_kdf_init rtcp salt key fail!\n"},
        {srtcpAuthenticationLabel, rtcp.authKey, rtcp.authKeyLen, "[%p], srtp_kdf_init rtcp auth fail!\n"},
    };
    for (const Step& s : steps) {
        if (!srtp_kdf_generate(s.label, s.out, s.len)) {
            // The step's text is used as the format string, so each entry in the table needs
            // exactly one %p.
            CV_LOG(LOG_ERR, s.failure, self);
            return -1;
        }
    }
    return 0;
}

bool CSrtpStream::srtp_kdf_init(const unsigned char* key, unsigned int len) {
    // Master key in bytes 0..15, master salt in 16..29; the derivation cipher
    // takes 30..31 as the zero block counter.
    unsigned char buf[32] = {};
    std::memcpy(buf, key, len < sizeof(buf) ? len : sizeof(buf));
    // The derivation cipher is allocated once and then keyed again by each call, so a derivation
    // that failed earlier leaves nothing the next one depends on.
    if (!m_kdf) m_kdf.reset(new (std::nothrow) CAesIcm);
    const bool ok = m_kdf && m_kdf->Init(buf, sizeof(buf)) == 0;
    OPENSSL_cleanse(buf, sizeof(buf));
    return ok;
}

bool CSrtpStream::srtp_kdf_generate(SrtpProfileLabel label, unsigned char* out, unsigned int len) {
    void* self = static_cast<void*>(this);
    if (!m_kdf) {
        CV_LOG(LOG_ERR, "[%p], Key Icm is null.\n", self);
        return false;
    }
    unsigned char iv[16] = {};
    // Byte 7 is where RFC 3711 puts the label when it is combined with the master salt. Bytes
    // 8..13 would carry the packet index divided by the key derivation rate; left at zero, they
    // mean the session keys are derived once and serve for all packets under this master key.
    iv[7] = static_cast<unsigned char>(label);
    m_kdf->setIv(iv);
    // Encrypting zeros yields the bare key stream, and that key stream is the derived key.
    std::memset(out, 0, len);
    if (m_kdf->encrypt(out, len) != 0) {
        CV_LOG(LOG_ERR, "[%p], srtp_kdf_generate fail!\n", self);
        return false;
    }
    return true;
}

// Builds whichever of the two ciphers is missing and leaves existing ones alone, so it costs
// little for each packet. A new object is stored only after its Init has returned 0; a non-null
// pointer therefore means a keyed cipher, and a failed attempt is simply tried again at the next
// call.
bool CSrtpStream::readyContexts(CryptoContext& ctx) {
    if (!ctx.aes) {
        std::unique_ptr<CAesIcm> aes(new (std::nothrow) CAesIcm);
        if (!aes || aes->Init(ctx.sessionKey, static_cast<int>(ctx.masterLen)) != 0) return false;
        ctx.aes = std::move(aes);
    }
    if (!ctx.hmac) {
        std::unique_ptr<CHmac> hmac(new (std::nothrow) CHmac);
        if (!hmac || hmac->Init(ctx.authKey, static_cast<int>(ctx.authKeyLen)) != 0) return false;
        ctx.hmac = std::move(hmac);
    }
    return true;
}

// With no MKI configured the answer is yes, and no byte is read. Otherwise m_kvLen bytes must be
// readable at the pointer; both callers pass the position right after the authenticated part,
// having checked the packet's length against the trailer.
bool CSrtpStream::ourMki(const unsigned char* at) const {
    return m_kvLen == 0 || std::memcmp(at, m_kv, static_cast<size_t>(m_kvLen)) == 0;
}

int CSrtpStream::srtp_encrypt(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) {
    const unsigned int kvLen = static_cast<unsigned int>(m_kvLen);
    // outLen holds the capacity on entry and the packet length on success. The sum is taken in 64
    // bits so that a huge inLen cannot wrap. A 172-byte RTP packet with a 4-byte MKI and a 10-byte
    // tag needs 186; RTCP needs more, which protectRtcp checks itself. The minimum of 8 bytes
    // covers the RTCP header and SSRC that stay in clear.
    if (!in || inLen < 8 || !out || static_cast<uint64_t>(outLen) < uint64_t(inLen) + m_rtp.tagLen + kvLen) {
        if (can_log_error(m_protectErrLog))
            CV_LOG(LOG_ERR, "[%p], args invalid in:%p,len:%d,out:%p,outlen:%d \n", static_cast<void*>(this),
                   static_cast<const void*>(in), static_cast<int>(inLen), static_cast<void*>(out),
                   static_cast<int>(outLen));
        return -1;
    }
    if (!m_keyed) return -1;
    return isRtcp(in) ? protectRtcp(in, inLen, out, outLen) : protectRtp(in, inLen, out, outLen);
}

int CSrtpStream::protectRtp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) {
    void* self = static_cast<void*>(this);
    const unsigned int headerLen = rtpHeaderLength(in, inLen);
    if (headerLen == 0) {
        if (can_log_error(m_protectErrLog)) CV_LOG(LOG_ERR, "[%p], srtp encrypt fail!len:%u \n", self, inLen);
        return -1;
    }
    const uint16_t seq = be16(in + 2);
    // The first packet takes the configured ROC, as there is no earlier sequence number to compare
    // with. Later ones are placed by their distance: after 65535 under ROC 0, sequence number 0
    // belongs to ROC 1, while a late 65535 arriving after 2 under ROC 1 still belongs to ROC 0.
    const int64_t guessed = m_sendStarted ? guessRollCount(seq, m_sendSeq, m_roc) : int64_t(m_roc);
    // Past the last ROC the index would start over and repeat key stream;
    // before ROC 0 there is nothing to belong to.
    if (guessed < 0 || guessed > int64_t(UINT32_MAX)) {
        if (can_log_error(m_protectErrLog))
            CV_LOG(LOG_ERR, "[%p], srtp encrypt fail, seq:%u outside the index space, roc:%u\n", self, seq, m_roc);
        return -1;
    }
    const uint32_t roc = static_cast<uint32_t>(guessed);
    if (!readyContexts(m_rtp)) return -1;

    // The caller may encrypt in place or between overlapping buffers, hence memmove.
    if (out != in) std::memmove(out, in, inLen);
    // The SSRC and payload type are replaced before the IV and tag are computed, because both are
    // taken from out and must match what the receiver sees. A negative m_payloadType keeps the
    // packet's own; the top bit, the marker, survives either way.
    putBe32(out + 8, m_ssrc);
    if (m_payloadType >= 0) out[1] = static_cast<unsigned char>((out[1] & 0x80) | (m_payloadType & 0x7F));

    unsigned char iv[16];
    srtpIv(iv, out, roc);
    m_rtp.aes->setIv(iv);
    if (inLen > headerLen && m_rtp.aes->encrypt(out + headerLen, inLen - headerLen) != 0) {
        // Never hand on a packet that is not wholly encrypted.
        std::memset(out, 0, inLen);
        if (can_log_error(m_protectErrLog)) CV_LOG(LOG_ERR, "[%p], srtp encrypt fail!len:%u \n", self, inLen);
        return -1;
    }
    unsigned char* trailer = out + inLen;
    // The MKI goes between the payload and the tag and is not covered by the tag.
    std::memcpy(trailer, m_kv, static_cast<size_t>(m_kvLen));

    unsigned char rocBytes[4];
    putBe32(rocBytes, roc);
    // The ROC enters the tag but is not sent, so a receiver that assumes another ROC finds a
    // different tag and refuses the packet.
    m_rtp.hmac->Update(out, inLen);
    m_rtp.hmac->Update(rocBytes, sizeof(rocBytes));
    m_rtp.hmac->Compute(trailer + m_kvLen, static_cast<int>(m_rtp.tagLen));

    // Moves the send position forward only. A late packet from the previous ROC, or one with a
    // lower sequence number, is protected under its own index but leaves m_roc and m_sendSeq
    // alone; otherwise the next packet would be measured from the wrong place.
    if (!m_sendStarted) {
        m_sendStarted = true;
        m_sendSeq = seq;
    } else if (roc == m_roc + 1) {
        m_roc = roc;
        m_sendSeq = seq;
    } else if (roc == m_roc && seq > m_sendSeq) {
        m_sendSeq = seq;
    }
    outLen = inLen + static_cast<unsigned int>(m_kvLen) + m_rtp.tagLen;
    return 0;
}

// Lays out the packet, the index word, the MKI and the tag. Unlike protectRtp, it leaves the SSRC
// as the caller wrote it.
int CSrtpStream::protectRtcp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) {
    void* self = static_cast<void*>(this);
    // With a 4-byte MKI and a 10-byte tag, 100 bytes grow to 118. The comparison with outLen also
    // guarantees that the value fits when it is narrowed at the end.
    const uint64_t need = uint64_t(inLen) + 4 + static_cast<unsigned int>(m_kvLen) + m_rtcp.tagLen;
    if (outLen < need) {
        if (can_log_error(m_protectErrLog))
            CV_LOG(LOG_ERR,
                   "[%p], srtp encrypt fail! rtcp:%d len:%u outlen:%u rtcp_hmac_size:%u rtp_hmac_size:%u \n", self,
                   1, inLen, outLen, m_rtcp.tagLen, m_rtp.tagLen);
        return -1;
    }
    // A 31-bit index that starts over would repeat key stream: re-key first.
    if (m_srtcpIndex > kSrtcpIndexMask) {
        if (can_log_error(m_protectErrLog)) CV_LOG(LOG_ERR, "[%p], srtcp index used up, re-key the stream\n", self);
        return -1;
    }
    if (!readyContexts(m_rtcp)) return -1;
    const uint32_t index = m_srtcpIndex & kSrtcpIndexMask;
    if (out != in) std::memmove(out, in, inLen);
    unsigned char iv[16];
    srtcpIv(iv, out, index);
    m_rtcp.aes->setIv(iv);
    // The first 8 bytes stay in clear, since the receiver needs the SSRC from them to build the
    // IV. A packet of exactly 8 bytes has nothing to encrypt but still gets an index and a tag.
    if (inLen > 8 && m_rtcp.aes->encrypt(out + 8, inLen - 8) != 0) {
        std::memset(out, 0, inLen);
        if (can_log_error(m_protectErrLog)) CV_LOG(LOG_ERR, "[%p], srtp encrypt fail!len:%u \n", self, inLen);
        return -1;
    }
    // The index travels with the packet and lies inside the authenticated length, so the receiver
    // need not guess it as it does the ROC.
    putBe32(out + inLen, index | kSrtcpEFlag);
    std::memcpy(out + inLen + 4, m_kv, static_cast<size_t>(m_kvLen));
    m_rtcp.hmac->Update(out, inLen + 4);
    m_rtcp.hmac->Compute(out + inLen + 4 + m_kvLen, static_cast<int>(m_rtcp.tagLen));
    // Advanced only here, so a packet that failed does not use up an index.
    ++m_srtcpIndex;
    outLen = static_cast<unsigned int>(need);
    return 0;
}

int CSrtpStream::srtp_decrypt(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) {
    // The output must have room for the whole input, although the result is shorter by the
    // trailer.
    if (!in || inLen < 8 || !out || outLen < inLen) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR, "[%p], args invalid in:%p,len:%d,out:%p,outlen:%d \n", static_cast<void*>(this),
                   static_cast<const void*>(in), static_cast<int>(inLen), static_cast<void*>(out),
                   static_cast<int>(outLen));
        return -1;
    }
    if (!m_keyed) return -1;
    return isRtcp(in) ? unprotectRtcp(in, inLen, out, outLen) : unprotectRtp(in, inLen, out, outLen);
}

int CSrtpStream::unprotectRtp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) {
    void* self = static_cast<void*>(this);
    const unsigned int trailerLen = static_cast<unsigned int>(m_kvLen) + m_rtp.tagLen;
    if (m_rtp.tagLen > kMaxTagLen) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], rtp_hmac_size: %d invalid\n", self, m_rtp.tagLen);
        return -1;
    }
    // The header must lie inside the authenticated part, before MKI and tag.
    const unsigned int authLen = inLen > trailerLen ? inLen - trailerLen : 0;
    const unsigned int headerLen = rtpHeaderLength(in, authLen);
    if (headerLen == 0) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR, "[%p], len is too small, len: %d, rtp_hmac_size: %d \n", self, static_cast<int>(inLen),
                   static_cast<int>(m_rtp.tagLen));
        return -1;
    }
    const uint16_t seq = be16(in + 2);
    // The first packet takes the configured ROC; the state it would set is
    // only taken once its tag has verified.
    const int64_t guessed = m_firstPacket ? guessRollCount(seq, m_highestSeq, m_roc) : int64_t(m_roc);
    const int64_t index = guessed * 65536 + seq;
    // Both positions are widened to ROC * 65536 + sequence number, so their difference stays right
    // across a roll. With 65534 the highest under ROC 0, sequence number 1 is placed in ROC 1:
    // 65537 - 65534 = 3, three ahead.
    const int64_t delta = index - (int64_t(m_roc) * 65536 + m_highestSeq);
    // This check only reads the window. Marking the packet waits until its tag has verified, so a
    // packet that fails authentication cannot shift the window or block a genuine one with the
    // same index.
    if (guessed < 0 || guessed > int64_t(UINT32_MAX) || (m_firstPacket && !check_replay(m_window, delta))) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], check replay failed, seq: %d\n", self, seq);
        return -1;
    }
    if (!ourMki(in + authLen)) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], rtp: %d unknown key-validity data\n", self, seq);
        return -1;
    }
    if (!readyContexts(m_rtp)) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], m_hmac_rtp is null\n", self);
        return -1;
    }
    const uint32_t roc = static_cast<uint32_t>(guessed);
    unsigned char rocBytes[4];
    putBe32(rocBytes, roc);
    unsigned char mac[20];
    // The tag covers the encrypted bytes, so it must be computed before decryption, which
    // overwrites them when out and in are the same buffer.
    m_rtp.hmac->Update(in, authLen);
    m_rtp.hmac->Update(rocBytes, sizeof(rocBytes));
    m_rtp.hmac->Compute(mac, static_cast<int>(m_rtp.tagLen));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, which memcmp does not
    // promise.
    const bool authentic = CRYPTO_memcmp(mac, in + inLen - m_rtp.tagLen, m_rtp.tagLen) == 0;
    OPENSSL_cleanse(mac, sizeof(mac));
    if (!authentic) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR,
                   "[%p], rtp: %d authentication failed, cur highest seq: %d, cur rollCount: %u, guessedRollCount: "
                   "%u\n",
                   self, seq, m_highestSeq, m_roc, roc);
        return -1;
    }
    if (out != in) std::memmove(out, in, authLen);
    unsigned char iv[16];
    srtpIv(iv, out, roc);
    m_rtp.aes->setIv(iv);
    if (authLen > headerLen && m_rtp.aes->decrypt(out + headerLen, authLen - headerLen) != 0) {
        std::memset(out, 0, authLen);
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], m_aes_rtp invalid \n", self);
        return -1;
    }
    if (!m_firstPacket) {
        m_firstPacket = true;
        m_highestSeq = seq;
        m_window = SrtpReplayWindow();
        m_window.low = 1;  // the window starts at this packet
    } else {
        // delta was measured from the old highest index, and update moves bit 0 to the new one.
        // The fields below advance in exactly the cases where delta is positive, which keeps bit 0
        // and the pair of m_roc and m_highestSeq on the same packet.
        update(m_window, delta);
        if (roc == m_roc + 1) {
            m_roc = roc;
            m_highestSeq = seq;
        } else if (roc == m_roc && seq > m_highestSeq) {
            m_highestSeq = seq;
        }
    }
    outLen = authLen;
    return 0;
}

int CSrtpStream::unprotectRtcp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) {
    void* self = static_cast<void*>(this);
    if (inLen <= 8) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], len is small,len: %u\n", self, inLen);
        return -1;
    }
    if (m_rtcp.tagLen > kMaxTagLen) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR, "[%p], rtcp_hmac_size: %d invalid\n", self, m_rtcp.tagLen);
        return -1;
    }
    // First header and sender SSRC (8 bytes) in clear, then the index word,
    // MKI and tag.
    const unsigned int trailerLen = 4 + static_cast<unsigned int>(m_kvLen) + m_rtcp.tagLen;
    // Without an MKI and with a 10-byte tag, the shortest packet accepted is 8 + 4 + 10 = 22
    // bytes. The subtractions below rely on this check.
    if (inLen < 8 + trailerLen) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR, "[%p], len is too small, len: %d, rtcp_hmac_size: %d \n", self, static_cast<int>(inLen),
                   static_cast<int>(m_rtcp.tagLen));
        return -1;
    }
    // The authenticated part includes the index word, the plain part does not: 118 bytes with a
    // 4-byte MKI and a 10-byte tag give 104 and 100.
    const unsigned int authLen = inLen - static_cast<unsigned int>(m_kvLen) - m_rtcp.tagLen;
    const unsigned int plainLen = authLen - 4;
    const uint32_t word = be32(in + plainLen);
    const uint32_t index = word & kSrtcpIndexMask;
    // The index is explicit and never rolls over, so a plain signed difference is enough. If the
    // highest is 500, an index that starts again at 0 lies 500 behind, outside the 128-entry
    // window, and is refused.
    const int64_t delta = int64_t(index) - int64_t(m_rtcpHighest);
    if (m_rtcpFirst && !check_replay(m_rtcpWindow, delta)) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR, "[%p], srtcp check replay failed, index: %u\n", self, index);
        return -1;
    }
    if (!ourMki(in + authLen)) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], srtcp unknown key-validity data\n", self);
        return -1;
    }
    if (!readyContexts(m_rtcp)) {
        if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], hmac_rtcp malloc failed\n", self);
        return -1;
    }
    unsigned char mac[20];
    m_rtcp.hmac->Update(in, authLen);
    m_rtcp.hmac->Compute(mac, static_cast<int>(m_rtcp.tagLen));
    const bool authentic = CRYPTO_memcmp(mac, in + inLen - m_rtcp.tagLen, m_rtcp.tagLen) == 0;
    OPENSSL_cleanse(mac, sizeof(mac));
    if (!authentic) {
        if (can_log_error(m_unprotectErrLog))
            CV_LOG(LOG_ERR, "[%p], srtcp authentication failed, index: %u\n", self, index);
        return -1;
    }
    if (out != in) std::memmove(out, in, plainLen);
    // A packet with the flag clear was sent unencrypted; its tag has been verified all the same,
    // and its content is passed on as it came.
    if ((word & kSrtcpEFlag) && plainLen > 8) {
        unsigned char iv[16];
        srtcpIv(iv, out, index);
        m_rtcp.aes->setIv(iv);
        if (m_rtcp.aes->decrypt(out + 8, plainLen - 8) != 0) {
            std::memset(out, 0, plainLen);
            if (can_log_error(m_unprotectErrLog)) CV_LOG(LOG_ERR, "[%p], m_aes_rtcp invalid \n", self);
            return -1;
        }
    }
    if (!m_rtcpFirst) {
        m_rtcpFirst = true;
        m_rtcpHighest = index;
        m_rtcpWindow = SrtpReplayWindow();
        m_rtcpWindow.low = 1;
    } else {
        update(m_rtcpWindow, delta);
        if (delta > 0) m_rtcpHighest = index;
    }
    outLen = plainLen;
    return 0;
}

// The MKI length must lie in 0..sizeof(m_kv), because it later sizes the copies into and out of
// m_kv and the packet trailers. The keying result is held until the end, so the other values are
// stored even when set_crypto refuses the key.
int CSrtpStream::setSrtpKeyConfig(const SrtpKeyConfig& config) {
    const int keyed = set_crypto(config.encryptConfig);
    m_ssrc = config.ssrc;
    m_roc = config.roc;
    m_payloadType = config.payloadType;
    if (config.kvLen < 0 || config.kvLen > static_cast<int>(sizeof(m_kv))) {
        CV_LOG(LOG_ERR, "[%p], invalid kvlen: %d\n", static_cast<void*>(this), config.kvLen);
        return -1;
    }
    m_kvLen = config.kvLen;
    std::memcpy(m_kv, config.kv, static_cast<size_t>(m_kvLen));
    return keyed == 0 ? 0 : -1;
}

int CSrtpStream::getSrtpKeyConfig(SrtpKeyConfig& config) {
    if (m_kvLen < 0 || m_kvLen > static_cast<int>(sizeof(m_kv))) {
        CV_LOG(LOG_ERR, "[%p], invalid kvlen: %d\n", static_cast<void*>(this), m_kvLen);
        return -1;
    }
    config.encryptConfig = m_config;
    // The ROC returned is the current one, advanced by the packets handled so far, not the value
    // first configured. The configuration also carries the master key, so the caller holds a
    // secret afterwards.
    config.ssrc = m_ssrc;
    config.roc = m_roc;
    config.kvLen = m_kvLen;
    config.payloadType = m_payloadType;
    std::memcpy(config.kv, m_kv, static_cast<size_t>(m_kvLen));
    return 0;
}

namespace {

// Registers itself for as long as it lives. Copying is disabled because the destruction of a copy
// would unregister the shared interface name while the original still exists.
class CSrtpStreamFactory final : public ISrtpStream::IFactory {
public:
    CSrtpStreamFactory() { registerFactory(ISrtpStream::interfaceName()); }
    ~CSrtpStreamFactory() override { unregisterFactory(ISrtpStream::interfaceName()); }
    CSrtpStreamFactory(const CSrtpStreamFactory&) = delete;
    CSrtpStreamFactory& operator=(const CSrtpStreamFactory&) = delete;

    const char* serverKind() override { return "Local"; }
    ISrtpStream* create() override { return CSrtpStream::create(); }
};

} // namespace

} // namespace Corvalent
} // namespace Norvi

// The factory does not exist until this has been called, so it must run before a stream is
// requested through the registration.
extern "C" void initCorvalentSrtpComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentSrtpComponent \n");
    // Built on the first call, also when two threads make it; destroyed, and so
    // unregistered, at process exit.
    static Norvi::Corvalent::CSrtpStreamFactory factory;
    (void)factory;
}
