// GStreamer's MIKEY code (GstMIKEYMessage of gstreamer-sdp-1.0) as the
// independent peer of the unprotected form: it reads our I_MESSAGE with the
// fields we put in, and we take an I_MESSAGE it built
// (the SRTP key carried as a TEK) and read out the key it carries.
#include <gst/gst.h>
#include <gst/sdp/gstmikey.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Corvalent/Security/Mikey.h"
#include "Ostrel/Base64.h"

using namespace Norvi::Corvalent;

// gst_init keeps a 16 KiB GLib allocation for the life of the process; the
// leak checker of the sanitizer build is told so (a plain build ignores it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

using Bytes = std::vector<uint8_t>;

// The extra byte keeps the buffer from being empty even for empty text; the resize then drops what
// the decoder did not fill.
Bytes decode(const std::string& text) {
    Bytes out(size_t(Norvi::Utils::base64DecodeLenEx2(text.data(), static_cast<int>(text.size()))) + 1);
    out.resize(size_t(Norvi::Utils::base64DecodeEx2(out.data(), static_cast<int>(out.size()), text.data(),
                                                    static_cast<int>(text.size()))));
    return out;
}

// The caller owns the returned message and has to unref it. On a parse error the test is marked as
// failed here, but the function goes on, so the caller must still check the pointer before using
// it.
GstMIKEYMessage* gstParse(const Bytes& bytes) {
    GError* error = nullptr;
    // Stays null because the unprotected form has nothing to decrypt.
    GstMIKEYDecryptInfo* info = nullptr;
    GstMIKEYMessage* msg = gst_mikey_message_new_from_data(bytes.data(), bytes.size(), info, &error);
    if (error) {
        ADD_FAILURE() << "GStreamer refused the message: " << error->message;
        // The error belongs to us once it is set; its text was copied into the failure message
        // above.
        g_error_free(error);
    }
    return msg;
}

class MikeyGst : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so GStreamer is initialised before any MIKEY
    // message is created or parsed.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

} // namespace

TEST_F(MikeyGst, GstreamerReadsOurUnprotectedOffer) {
    CMikey ini, res;
    ini.setUnprotectedMode(true);
    res.setUnprotectedMode(true);
    // The two senders differ in SSRC and counter, so the check of entry 1 below would notice
    // swapped or repeated entries.
    ini.addSender(0x11223344, 5);
    ini.addSender(0x55667788, 9);
    res.addSender(0xCAFE, 0);
    std::vector<char> text(8192);
    int len = static_cast<int>(text.size());
    ASSERT_EQ(0, ini.initiatorCreateMessage(text.data(), len));
    const std::string offerText(text.data(), size_t(len));
    ASSERT_TRUE(res.responderAuthenticate(offerText.data(), len));
    // len held the length of the offer, so the capacity goes back in before the answer is written
    // to the same buffer. The offer was copied to its own string first.
    len = static_cast<int>(text.size());
    ASSERT_EQ(0, res.responderCreateMessage(text.data(), len));
    const std::string answerText(text.data(), size_t(len));
    uint8_t tek[64];
    int tekLen = sizeof(tek);
    // The key and the SPI are read through our own interface here and compared with what GStreamer
    // finds in the message further down.
    ASSERT_EQ(0, ini.getSrtpInputKey(tek, tekLen));
    uint8_t spi[16];
    int spiLen = sizeof(spi);
    ASSERT_EQ(0, ini.getKvDataInfo(spi, spiLen));

    const Bytes offer = decode(offerText);
    GstMIKEYMessage* msg = gstParse(offer);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->version, 1);
    EXPECT_EQ(msg->type, GST_MIKEY_TYPE_PSK_INIT);
    EXPECT_TRUE(msg->V);
    EXPECT_EQ(msg->prf_func, GST_MIKEY_PRF_MIKEY_1);
    // The identifier sits in bytes 4 to 7 with the highest byte first: 0B AD CA FE would read as
    // 0x0BADCAFE.
    const uint32_t csb = (uint32_t(offer[4]) << 24) | (uint32_t(offer[5]) << 16) | (uint32_t(offer[6]) << 8) | offer[7];
    EXPECT_EQ(msg->CSB_id, csb);
    EXPECT_EQ(msg->map_type, GST_MIKEY_MAP_TYPE_SRTP);
    ASSERT_EQ(gst_mikey_message_get_n_cs(msg), 2u);
    // Index 1 is the second sender added. Its policy number 1 refers to the second of the two
    // security policy payloads checked below.
    const GstMIKEYMapSRTP* cs = gst_mikey_message_get_cs_srtp(msg, 1);
    EXPECT_EQ(cs->policy, 1);
    EXPECT_EQ(cs->ssrc, 0x55667788u);
    EXPECT_EQ(cs->roc, 9u);

    const GstMIKEYPayload* t = gst_mikey_message_find_payload(msg, GST_MIKEY_PT_T, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<const GstMIKEYPayloadT*>(t)->type, GST_MIKEY_TS_TYPE_NTP_UTC);
    // One policy payload per sender, numbered 0 and 1 like the policy fields in the map.
    for (unsigned i = 0; i < 2; ++i) {
        const GstMIKEYPayload* sp = gst_mikey_message_find_payload(msg, GST_MIKEY_PT_SP, i);
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(reinterpret_cast<const GstMIKEYPayloadSP*>(sp)->policy, i);
        EXPECT_EQ(gst_mikey_payload_sp_get_n_params(sp), 13u);
        // Index and type are both 11, the authentication tag length, so the parameters are
        // expected in type order. The value 10 means a tag of 80 bits.
        const GstMIKEYPayloadSPParam* tag = gst_mikey_payload_sp_get_param(sp, 11);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->type, 11);
        EXPECT_EQ(tag->val[0], 10);
    }
    const GstMIKEYPayload* rand = gst_mikey_message_find_payload(msg, GST_MIKEY_PT_RAND, 0);
    ASSERT_NE(rand, nullptr);
    EXPECT_EQ(reinterpret_cast<const GstMIKEYPayloadRAND*>(rand)->len, 16);
    const GstMIKEYPayload* kemac = gst_mikey_message_find_payload(msg, GST_MIKEY_PT_KEMAC, 0);
    ASSERT_NE(kemac, nullptr);
    const auto* k = reinterpret_cast<const GstMIKEYPayloadKEMAC*>(kemac);
    EXPECT_EQ(k->enc_alg, GST_MIKEY_ENC_NULL);
    EXPECT_EQ(k->mac_alg, GST_MIKEY_MAC_NULL);
    ASSERT_EQ(gst_mikey_payload_kemac_get_n_sub(kemac), 1u);
    const auto* kd = reinterpret_cast<const GstMIKEYPayloadKeyData*>(gst_mikey_payload_kemac_get_sub(kemac, 0));
    ASSERT_NE(kd, nullptr);
    EXPECT_EQ(kd->key_type, GST_MIKEY_KD_TEK);
    // ASSERT and not EXPECT, because the next line reads 30 bytes from key_data. The SPI length is
    // guarded in the same way.
    ASSERT_EQ(kd->key_len, 30);
    EXPECT_EQ(Bytes(kd->key_data, kd->key_data + 30), Bytes(tek, tek + 30));
    EXPECT_EQ(kd->kv_type, GST_MIKEY_KV_SPI);
    ASSERT_EQ(kd->kv_len[0], 4);
    EXPECT_EQ(Bytes(kd->kv_data[0], kd->kv_data[0] + 4), Bytes(spi, spi + spiLen));
    // Comes last because cs, t, kemac and kd point into the message and are gone with it.
    gst_mikey_message_unref(msg);

    // Our R_MESSAGE is not handed to GStreamer: its parser (1.22) does not
    // return from a V payload with the NULL MAC (no verification bytes), a
    // form RFC 3830 section 6.9 allows. tshark reads it (test_mikey_wire).
    (void)answerText;
}

TEST_F(MikeyGst, WeTakeAnOfferGstreamerBuilt) {
    // The usual GStreamer offer: HDR, T (NTP-UTC now), RAND, SP, KEMAC with
    // NULL protection and the 30-byte SRTP key as a TEK with an SPI.
    uint8_t srtpKey[30];
    // Bytes 0xA0 to 0xBD, all different, so a key and salt split at the wrong place would show.
    for (int i = 0; i < 30; ++i) srtpKey[i] = static_cast<uint8_t>(0xA0 + i);
    const uint8_t mki[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The same 30 bytes travel once as a single key and once as key plus salt. Both layouts must
    // give the same read-outs.
    for (int withSalt : {0, 1}) {
        GstMIKEYMessage* msg = gst_mikey_message_new();
        ASSERT_TRUE(gst_mikey_message_set_info(msg, GST_MIKEY_VERSION, GST_MIKEY_TYPE_PSK_INIT, TRUE,
                                               GST_MIKEY_PRF_MIKEY_1, 0x0BADCAFEu + unsigned(withSalt), GST_MIKEY_MAP_TYPE_SRTP));
        // Policy 0 refers to the security policy payload added below under the same number. The
        // counter 7 is read back from the responder at the end.
        ASSERT_TRUE(gst_mikey_message_add_cs_srtp(msg, 0, 0x01020304, 7));
        ASSERT_TRUE(gst_mikey_message_add_t_now_ntp_utc(msg));
        ASSERT_TRUE(gst_mikey_message_add_rand_len(msg, 16));
        // The payloads created here are not freed in the test: adding one to a message or to a
        // KEMAC hands it over, and the final unref releases them all.
        GstMIKEYPayload* sp = gst_mikey_payload_new(GST_MIKEY_PT_SP);
        gst_mikey_payload_sp_set(sp, 0, GST_MIKEY_SEC_PROTO_SRTP);
        // Each parameter is one byte long, which is why the calls below pass a length of 1 with
        // the address of the variable.
        const uint8_t enc = 1, keyLen = 16, auth = 1, tag = 10;
        gst_mikey_payload_sp_add_param(sp, GST_MIKEY_SP_SRTP_ENC_ALG, 1, &enc);
        gst_mikey_payload_sp_add_param(sp, GST_MIKEY_SP_SRTP_ENC_KEY_LEN, 1, &keyLen);
        gst_mikey_payload_sp_add_param(sp, GST_MIKEY_SP_SRTP_AUTH_ALG, 1, &auth);
        gst_mikey_payload_sp_add_param(sp, GST_MIKEY_SP_SRTP_AUTH_TAG_LEN, 1, &tag);
        gst_mikey_message_add_payload(msg, sp);
        GstMIKEYPayload* kemac = gst_mikey_payload_new(GST_MIKEY_PT_KEMAC);
        gst_mikey_payload_kemac_set(kemac, GST_MIKEY_ENC_NULL, GST_MIKEY_MAC_NULL);
        GstMIKEYPayload* kd = gst_mikey_payload_new(GST_MIKEY_PT_KEY_DATA);
        if (withSalt) {
            // Key and salt apart: TEK+SALT.
            gst_mikey_payload_key_data_set_key(kd, GST_MIKEY_KD_TEK, 16, srtpKey);
            gst_mikey_payload_key_data_set_salt(kd, 14, srtpKey + 16);
        } else {
            gst_mikey_payload_key_data_set_key(kd, GST_MIKEY_KD_TEK, 30, srtpKey);
        }
        gst_mikey_payload_key_data_set_spi(kd, 4, mki);
        // The key data becomes part of the KEMAC and not a payload of the message itself, so it is
        // completed with key and SPI before it is added.
        gst_mikey_payload_kemac_add_sub(kemac, kd);
        gst_mikey_message_add_payload(msg, kemac);
        gchar* b64 = gst_mikey_message_base64_encode(msg);
        ASSERT_NE(b64, nullptr);
        // Copied so that the GLib string can be released at once with g_free, the counterpart of
        // its allocator.
        const std::string text(b64);
        g_free(b64);
        gst_mikey_message_unref(msg);

        CMikey res;
        res.setUnprotectedMode(true);
        res.addSender(0x0A0A0A0A, 0);
        ASSERT_TRUE(res.responderAuthenticate(text.data(), static_cast<int>(text.size()))) << withSalt;
        uint8_t key[16], salt[14], kv[8];
        // The key and salt buffers have exactly the sizes needed, 16 and 14, while kv has spare
        // room and vl is expected to come back as 4.
        int kl = sizeof(key), sl = sizeof(salt), vl = sizeof(kv);
        ASSERT_EQ(0, res.generateTEK(0x01020304, key, kl));
        ASSERT_EQ(0, res.generateSalt(0x01020304, salt, sl));
        // These comparisons do not depend on withSalt: bytes 0 to 15 must be the key and bytes 16
        // to 29 the salt in both layouts.
        EXPECT_EQ(Bytes(key, key + 16), Bytes(srtpKey, srtpKey + 16));
        EXPECT_EQ(Bytes(salt, salt + 14), Bytes(srtpKey + 16, srtpKey + 30));
        ASSERT_EQ(0, res.getKvDataInfo(kv, vl));
        EXPECT_EQ(Bytes(kv, kv + vl), Bytes(mki, mki + 4));
        uint32_t roc = 0;
        // The SSRC was never added to res, so its counter can have come from the map in the offer
        // alone.
        ASSERT_EQ(0, res.getSender(0x01020304, roc));
        EXPECT_EQ(roc, 7u);
        // The offer asked for an answer; it is built once.
        std::vector<char> out(4096);
        int len = static_cast<int>(out.size());
        EXPECT_EQ(0, res.responderCreateMessage(out.data(), len));

        // A responder holding a key refuses the unprotected offer.
        CMikey keyed;
        keyed.setMikeyConfig(0, "key", 3);
        keyed.addSender(1, 0);
        EXPECT_FALSE(keyed.responderAuthenticate(text.data(), static_cast<int>(text.size())));
    }
}
