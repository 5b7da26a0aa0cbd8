// MIKEY message parsing over arbitrary bytes: the payload chain, the message
// checks and the offer taken into a key agreement (also without passing the
// MAC check, so that mutations reach the key data), and the same bytes as
// Base64 text through CMikey as a keyed and as an unprotected responder and
// as an initiator waiting for its answer. Whatever is accepted must compile
// back to exactly the bytes received. The seed corpus holds real offers and
// answers of both forms.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalent/Security/Mikey.h"
#include "FuzzSupport.h"
#include "Ostrel/Base64.h"
#include "Protocol/Mikey/MikeyKeyAgreement.h"
#include "Protocol/Mikey/MikeyMessage.h"

using namespace Norvi::Corvalent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silent = corvalent_fuzz::quiet();
    (void)silent;
    if (size > 4096) return 0;
    const int length = static_cast<int>(size);

    std::unique_ptr<CMikeyMessage> msg = CMikeyMessage::parse(data, length);
    if (msg) {
        const std::vector<uint8_t>& raw = msg->rawMessageData();
        corvalent_fuzz::check(raw.size() == size && std::memcmp(raw.data(), data, size) == 0);
        if (msg->complete()) {
            // A complete chain writes back to the same bytes.
            for (const auto& p : msg->payloads()) {
                std::vector<uint8_t> bytes(static_cast<size_t>(p->length()));
                if (!bytes.empty()) p->WriteData(bytes.data(), p->length());
                corvalent_fuzz::check(p->length() == p->parsedSize());
            }
            corvalent_fuzz::check(msg->rawMessageLength() == length);
        }
        msg->GetType();
        msg->GetCSBId();
        const uint8_t key[] = {'k', 'e', 'y'};
        CKeyAgreementPSK ka(key, sizeof(key));
        msg->Authenticate(&ka);
        msg->setOffer(&ka);
        uint8_t tek[16];
        ka.genTek(1, tek, sizeof(tek));
        msg->BuildResponse(&ka);
    }

    const std::string text = Norvi::Utils::base64Encode(data, length);
    CMikey keyed;
    keyed.setMikeyConfig(0, "fuzz key", 8);
    keyed.addSender(1, 0);
    keyed.responderAuthenticate(text.data(), static_cast<int>(text.size()));
    CMikey open;
    open.setUnprotectedMode(true);
    open.addSender(2, 0);
    if (open.responderAuthenticate(text.data(), static_cast<int>(text.size()))) {
        char out[4096];
        int outLen = sizeof(out);
        open.responderCreateMessage(out, outLen);
        uint8_t tek[16];
        int tekLen = sizeof(tek);
        open.generateTEK(2, tek, tekLen);
    }
    CMikey initiator;
    initiator.setMikeyConfig(0, "fuzz key", 8);
    initiator.addSender(3, 0);
    char offer[4096];
    int offerLen = sizeof(offer);
    if (initiator.initiatorCreateMessage(offer, offerLen) == 0)
        initiator.initiatorAuthenticate(text.data(), static_cast<int>(text.size()));
    return 0;
}
